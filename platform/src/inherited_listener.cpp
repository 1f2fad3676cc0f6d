// message_server_adopt_listener: serving on a listening socket the process
// was handed (socket activation by a service manager) instead of binding
// its own.  Only a socket the message server could have made itself is
// taken: AF_UNIX, stream, listening.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "logger_internal.h"
#include "server_listener.h"
#include "tavo.h"

namespace {

// Why fd cannot be the server's listener; null when it can.
const char *unfit_listener(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return "not an open descriptor";
    }
    if (!S_ISSOCK(st.st_mode)) {
        return "not a socket";
    }
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &len) != 0 || value != AF_UNIX) {
        return "not an AF_UNIX socket";
    }
    len = sizeof value;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &len) != 0 || value != SOCK_STREAM) {
        return "not a stream socket";
    }
    len = sizeof value;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &len) != 0 || value == 0) {
        return "not listening";
    }
    return nullptr;
}

} // namespace

extern "C" int tavo_socket_bound_path(int fd, char *path, size_t size) TAVO_NOEXCEPT
{
    if (path == nullptr || size == 0) {
        return -EINVAL;
    }
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        return -errno;
    }
    if (len <= offsetof(sockaddr_un, sun_path) || addr.sun_path[0] == '\0') {
        return -ENOENT;
    }
    const std::size_t n = strnlen(addr.sun_path, len - offsetof(sockaddr_un, sun_path));
    if (n + 1 > size) {
        return -ENAMETOOLONG;
    }
    std::memcpy(path, addr.sun_path, n);
    path[n] = '\0';
    return 0;
}

extern "C" int message_server_adopt_listener(struct message_server *ms, int fd) TAVO_NOEXCEPT
{
    if (ms == nullptr || fd < 0) {
        return -EINVAL;
    }
    if (const char *why = unfit_listener(fd)) {
        tavo::log_line(tavo::LOG_PRIORITY_ERR,
                       "[TAVO] server: inherited descriptor %d is %s, not taken\n", fd, why);
        return -ENOTSOCK;
    }
    char path[sizeof(sockaddr_un{}.sun_path) + 1];
    const bool named = tavo_socket_bound_path(fd, path, sizeof path) == 0;
    // The loop must never block on it, and programs the server starts must
    // not inherit it.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        return -errno;
    }
    if (const int err = tavo::server_take_listener(ms, fd, named ? path : nullptr); err != 0) {
        tavo::log_line(tavo::LOG_PRIORITY_ERR,
                       "[TAVO] server: cannot take inherited descriptor %d as listener: %s\n", fd,
                       std::strerror(-err));
        errno = -err;
        return err;
    }
    return 0;
}
