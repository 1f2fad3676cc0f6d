/*
 * Resolves NOTIFY_SOCKET once into a stored address and an unconnected datagram socket, which send
 * then uses for each message. A descriptor of -1 is the disabled state, so callers may send
 * without asking first.
 */
#include "service_manager/service_notify.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace tools {

ServiceNotifier::ServiceNotifier(std::string *error)
{
    const char *name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || name[0] == '\0') {
        return;
    }
    const size_t len = std::strlen(name);
    // The name must leave room for a terminating NUL, hence >= and not >.
    if ((name[0] != '/' && name[0] != '@') || len >= sizeof addr_.sun_path) {
        *error = std::string("NOTIFY_SOCKET is not a socket path this server can use: '") +
                 name + "'";
        return;
    }
    addr_.sun_family = AF_UNIX;
    std::memcpy(addr_.sun_path, name, len);
    if (name[0] == '@') {
        addr_.sun_path[0] = '\0'; // abstract: the length, not a NUL, ends the name
    }
    // A path counts its NUL and an abstract name does not: "/run/n" adds 7 bytes to the offset,
    // "@n" adds 2.
    addr_len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len +
                                       (name[0] == '@' ? 0 : 1));
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        *error = std::string("cannot make a socket for NOTIFY_SOCKET: ") + std::strerror(errno);
    }
}

ServiceNotifier::~ServiceNotifier()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool ServiceNotifier::send(const std::string &state) const
{
    if (fd_ < 0) {
        return false;
    }
    // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE; it is reported as false.
    const ssize_t n = sendto(fd_, state.data(), state.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr *>(&addr_), addr_len_);
    return n == static_cast<ssize_t>(state.size());
}

} // namespace tools
