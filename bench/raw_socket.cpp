/*
 * Helpers for Unix stream sockets on both sides of a connection. ServerSockets holds a
 * non-blocking listening socket and an eventfd, both watched by one epoll instance, so a single
 * wait covers new clients and the stop signal. Clients get a blocking socket with timeouts from
 * connect_unix and move data of a known length with write_all and read_all. errno_text reads
 * errno, so it must run before another call can change it.
 */
#include "raw_socket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace bench {
namespace {

bool fill_address(const std::string &path, sockaddr_un *addr, std::string *error)
{
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // The terminating zero must fit as well: with Linux's 108-byte sun_path, 107 characters pass
    // and 108 are refused.
    if (path.size() >= sizeof addr->sun_path) {
        *error = "socket path too long: " + path;
        return false;
    }
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A connect interrupted by a signal goes on in the kernel: wait for its
// outcome instead of starting another.
int finish_interrupted_connect(int fd, int timeout_ms)
{
    pollfd p{fd, POLLOUT, 0};
    int n;
    while ((n = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    if (n == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // Writability says only that the connect has ended; SO_ERROR holds its result. Storing that in
    // errno lets connect_unix treat it like a result of connect itself.
    if (n < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
    errno = err;
    return err == 0 ? 0 : -1;
}

} // namespace

std::string errno_text(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

int listen_unix(const std::string &path, std::string *error)
{
    sockaddr_un addr;
    if (!fill_address(path, &addr, error)) return -1;
    // bind fails with EADDRINUSE if the name exists, even when it is a leftover that nobody
    // listens on.
    unlink(path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno_text("socket");
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd, SOMAXCONN) != 0) {
        *error = errno_text(("listen on " + path).c_str());
        close(fd);
        return -1;
    }
    return fd;
}

bool watch_input(int epfd, int fd)
{
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    return epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// On failure one or both descriptors may be open; they stay in the out parameters for the caller
// to close.
bool epoll_with_eventfd(int *epfd, int *event_fd, const char *what, std::string *error)
{
    *epfd = epoll_create1(EPOLL_CLOEXEC);
    *event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (*epfd < 0 || *event_fd < 0 || !watch_input(*epfd, *event_fd)) {
        *error = errno_text(what);
        return false;
    }
    return true;
}

ServerSockets::~ServerSockets()
{
    // Negative descriptors are skipped, such as listen_fd after listen_unix has failed.
    for (int fd : {listen_fd, stop_fd, epfd}) {
        if (fd >= 0) close(fd);
    }
    unlink(path.c_str());
}

bool ServerSockets::open(std::string *error)
{
    listen_fd = listen_unix(path, error);
    if (listen_fd < 0) return false;
    if (!epoll_with_eventfd(&epfd, &stop_fd, "epoll/eventfd", error)) return false;
    return watch_input(epfd, listen_fd);
}

void ServerSockets::signal_stop() const
{
    // An eventfd takes an 8-byte integer and adds it to its counter; a nonzero counter makes
    // stop_fd readable, which wakes a wait on epfd.
    uint64_t one = 1;
    ssize_t r = write(stop_fd, &one, sizeof one);
    (void)r;
}

int connect_unix(const std::string &path, int timeout_ms, std::string *error)
{
    sockaddr_un addr;
    if (!fill_address(path, &addr, error)) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            *error = errno_text("socket");
            return -1;
        }
        // 2500 ms becomes 2 s and 500000 us. On Linux the send timeout also bounds a blocking
        // connect.
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        int rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        if (rc != 0 && errno == EINTR) rc = finish_interrupted_connect(fd, timeout_ms);
        if (rc == 0) return fd;
        // Saved first because close may change errno.
        const int err = errno;
        close(fd);
        // A full listen queue: the server is busy, not gone.
        if (err != EAGAIN || std::chrono::steady_clock::now() + pause >= deadline) {
            errno = err;
            *error = errno_text(("connect to " + path).c_str());
            return -1;
        }
        std::this_thread::sleep_for(pause);
        // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms.
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

bool write_all(int fd, const void *buf, size_t len)
{
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        // A write may take only part: if 60 of 100 bytes go out, p moves on by 60 and 40 remain.
        // After a false return, some bytes may already have been sent.
        const ssize_t w = write(fd, p, len);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        len -= static_cast<size_t>(w);
    }
    return true;
}

bool read_all(int fd, void *buf, size_t len)
{
    char *p = static_cast<char *>(buf);
    while (len > 0) {
        const ssize_t r = read(fd, p, len);
        if (r < 0 && errno == EINTR) continue;
        // End of file leaves errno alone, so it is cleared here to let the caller tell a closed
        // peer from a read error.
        if (r == 0) errno = 0;
        if (r <= 0) return false;
        p += r;
        len -= static_cast<size_t>(r);
    }
    return true;
}

} // namespace bench
