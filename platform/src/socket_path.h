// Taking a filesystem path for a listening Unix socket safely.
#ifndef TAVO_SOCKET_PATH_H
#define TAVO_SOCKET_PATH_H

#include <cstddef>
#include <cstring>

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

namespace tavo {

// Longest socket path the transport takes, terminating NUL excluded.
constexpr unsigned kMaxSocketPath = 255;

// The first n bytes of a socket path, as a string of their own.  No path the
// transport takes exceeds kMaxSocketPath, so a fixed buffer holds every
// prefix and walking a path allocates nothing (and cannot throw); a longer n
// is cut to kMaxSocketPath.
class path_prefix {
public:
    path_prefix(const char *path, std::size_t n) noexcept
    {
        n = n < kMaxSocketPath ? n : kMaxSocketPath;
        std::memcpy(text_, path, n);
        text_[n] = '\0';
    }
    const char *c_str() const noexcept { return text_; }

private:
    char text_[kMaxSocketPath + 1];
};

// The address of a socket path for bind and connect.  A path too long for
// sun_path (108 bytes) is reached through its directory: the directory is
// opened and the address names /proc/self/fd/N/<file>, which the kernel
// resolves like the full path.  The directory stays open while the address
// lives.
class SocketAddress {
public:
    explicit SocketAddress(const char *path);
    ~SocketAddress();
    SocketAddress(const SocketAddress &) = delete;
    SocketAddress &operator=(const SocketAddress &) = delete;

    bool ok() const { return ok_; }
    const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&addr_); }
    socklen_t size() const { return sizeof addr_; }

private:
    sockaddr_un addr_{};
    int dir_fd_ = -1;
    bool ok_ = false;
};

// Creates the missing parent directories of path (owner-only write) and
// checks every existing one.  A negative errno, with a log line, when one
// cannot be made or examined (-EPERM: a component is unsafe).
int prepare_parent_dirs(const char *path);

// Binds and listens on path with the given backlog and file mode.  A stale
// socket nobody listens on is replaced; a live one, or a file that is not a
// socket, is refused (-EADDRINUSE, -EEXIST).  The listening descriptor, or
// a negative errno with a log line.
// dev/ino identify the socket file created, so only it is removed later.
int listen_on_path(const char *path, int backlog, mode_t mode, dev_t *dev, ino_t *ino);

// Removes the socket file if it is still the one identified by dev/ino.
void remove_socket_file(const char *path, dev_t dev, ino_t ino);

} // namespace tavo

#endif
