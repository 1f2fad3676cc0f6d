// Plain descriptor loops for the host test doubles: the behaviour a host's
// readn has on a socket it does not buffer, with a bound on every wait.  A
// test writes what the library will read before the library reads it, so
// the bytes are always there at once; a read that has to wait is a fault,
// and it fails within the bound instead of hanging the test.
#ifndef TESTS_SUPPORT_FD_IO_H
#define TESTS_SUPPORT_FD_IO_H

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace test_io {

// How long a read may wait for bytes that should already be there, and a
// write for room that a test's peer should already have.
constexpr int kReadWaitMs = 200;
constexpr int kWriteWaitMs = 200;

// Reads until nbytes arrived, the stream ended or an error came; the count
// read, or read's own result when nothing was.  Nothing arriving within
// kReadWaitMs counts as an error (ETIMEDOUT).
inline int read_fully(int fd, void *buf, int nbytes)
{
    auto *p = static_cast<char *>(buf);
    int done = 0;
    while (done < nbytes) {
        pollfd ready{fd, POLLIN, 0};
        const int r = ::poll(&ready, 1, kReadWaitMs);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r == 0) {
            errno = ETIMEDOUT;
            return done > 0 ? done : -1;
        }
        const ssize_t n = ::read(fd, p + done, static_cast<size_t>(nbytes - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return done > 0 ? done : static_cast<int>(n);
        }
        done += static_cast<int>(n);
    }
    return done;
}

// Sends until nbytes went out or an error came, never raising SIGPIPE; the
// count sent, or send's own result when nothing was.  No room within
// kWriteWaitMs counts as an error (ETIMEDOUT).
inline int send_fully(int fd, const void *buf, int nbytes)
{
    const auto *p = static_cast<const char *>(buf);
    int done = 0;
    while (done < nbytes) {
        const ssize_t n = ::send(fd, p + done, static_cast<size_t>(nbytes - done),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd room{fd, POLLOUT, 0};
            const int r = ::poll(&room, 1, kWriteWaitMs);
            if (r > 0 || (r < 0 && errno == EINTR)) {
                continue;
            }
            errno = ETIMEDOUT;
            return done > 0 ? done : -1;
        }
        if (n <= 0) {
            return done > 0 ? done : static_cast<int>(n);
        }
        done += static_cast<int>(n);
    }
    return done;
}

} // namespace test_io

#endif
