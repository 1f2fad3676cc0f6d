// Plain descriptor loops for the host test doubles: the behaviour a host's
// readn has on a socket it does not buffer.
#ifndef TESTS_SUPPORT_FD_IO_H
#define TESTS_SUPPORT_FD_IO_H

#include <unistd.h>

#include <cerrno>

namespace test_io {

// Reads until nbytes arrived, the stream ended or an error came; the count
// read, or read's own result when nothing was.
inline int read_fully(int fd, void *buf, int nbytes)
{
    auto *p = static_cast<char *>(buf);
    int done = 0;
    while (done < nbytes) {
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

} // namespace test_io

#endif
