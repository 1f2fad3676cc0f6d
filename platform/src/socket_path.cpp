#include "socket_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "logger_internal.h"

namespace tavo {
namespace {

constexpr mode_t kNewDirMode = 0755; // others may enter, only we may write

// A directory that another user could change under us is unsafe, unless it
// is a root-owned sticky one such as /tmp, where nobody can remove what we
// create.
bool dir_is_safe(const struct stat &st, const char *where)
{
    if (!S_ISDIR(st.st_mode)) {
        log_line(LOG_PRIORITY_ERR, "[TAVO] refusing socket path: %s is not a directory\n",
                 where);
        return false;
    }
    const uid_t me = geteuid();
    if (st.st_uid != 0 && st.st_uid != me) {
        log_line(LOG_PRIORITY_ERR,
                 "[TAVO] refusing socket path: directory %s belongs to uid %u\n", where,
                 static_cast<unsigned>(st.st_uid));
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !((st.st_mode & S_ISVTX) && st.st_uid == 0)) {
        log_line(LOG_PRIORITY_ERR,
                 "[TAVO] refusing socket path: directory %s is writable by others (mode %04o)\n",
                 where, static_cast<unsigned>(st.st_mode & 07777));
        return false;
    }
    return true;
}

// Checks one existing component.  A symbolic link is accepted only when root
// or we own it (nobody else placed it) and it leads to a safe directory.
bool component_is_safe(const char *where)
{
    struct stat st;
    if (lstat(where, &st) != 0) {
        log_line(LOG_PRIORITY_ERR, "[TAVO] refusing socket path: cannot examine %s: %s\n",
                 where, std::strerror(errno));
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        if (st.st_uid != 0 && st.st_uid != geteuid()) {
            log_line(LOG_PRIORITY_ERR,
                     "[TAVO] refusing socket path: %s is a symbolic link owned by uid %u\n",
                     where, static_cast<unsigned>(st.st_uid));
            return false;
        }
        if (stat(where, &st) != 0) {
            log_line(LOG_PRIORITY_ERR, "[TAVO] refusing socket path: link %s is dangling: %s\n",
                     where, std::strerror(errno));
            return false;
        }
    }
    return dir_is_safe(st, where);
}

// True when a server accepts (or queues) connections on addr.
bool someone_listens(const SocketAddress &addr)
{
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return true; // cannot tell: do not take the path
    }
    int r = connect(probe, addr.get(), addr.size());
    int err = errno;
    close(probe);
    return r == 0 || err == EAGAIN || err == EINPROGRESS;
}

} // namespace

SocketAddress::SocketAddress(const char *path)
{
    addr_.sun_family = AF_UNIX;
    const std::size_t len = path != nullptr ? std::strlen(path) : 0;
    if (len == 0 || len > kMaxSocketPath) {
        errno = len == 0 ? EINVAL : ENAMETOOLONG;
        return;
    }
    if (len < sizeof addr_.sun_path) {
        std::memcpy(addr_.sun_path, path, len + 1);
        ok_ = true;
        return;
    }
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr || slash[1] == '\0') {
        errno = EINVAL;
        return;
    }
    const path_prefix dir(path, slash == path ? 1 : static_cast<std::size_t>(slash - path));
    dir_fd_ = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) {
        return;
    }
    const int n = std::snprintf(addr_.sun_path, sizeof addr_.sun_path, "/proc/self/fd/%d/%s",
                                dir_fd_, slash + 1);
    ok_ = n > 0 && static_cast<std::size_t>(n) < sizeof addr_.sun_path;
    if (!ok_) {
        errno = ENAMETOOLONG;
    }
}

SocketAddress::~SocketAddress()
{
    if (dir_fd_ >= 0) {
        close(dir_fd_);
    }
}

int prepare_parent_dirs(const char *path)
{
    if (path == nullptr || path[0] != '/') {
        log_line(LOG_PRIORITY_ERR, "[TAVO] refusing socket path %s: not absolute\n",
                 path ? path : "(null)");
        return -EINVAL;
    }
    if (std::strlen(path) > kMaxSocketPath) {
        // No address can be made for it: refused as listening would be.
        log_line(LOG_PRIORITY_ERR, "[TAVO] cannot address socket path %s: %s\n", path,
                 std::strerror(ENAMETOOLONG));
        return -ENAMETOOLONG;
    }
    const std::size_t last = static_cast<std::size_t>(std::strrchr(path, '/') - path);
    // Walk "/a", "/a/b", ... up to the parent of the socket file.
    std::size_t pos = 0;
    while (pos < last) {
        const char *slash = std::strchr(path + pos + 1, '/');
        const std::size_t next = static_cast<std::size_t>(slash - path);
        const path_prefix where_text(path, next);
        const char *where = where_text.c_str();
        pos = next;
        if (next > 1 && path[next - 1] == '/') {
            continue; // "//" in the path
        }
        if (mkdir(where, kNewDirMode) == 0) {
            // umask may have taken more; we want exactly owner-only write.
            chmod(where, kNewDirMode);
        } else if (errno != EEXIST) {
            const int err = errno;
            log_line(LOG_PRIORITY_ERR, "[TAVO] cannot create directory %s: %s\n", where,
                     std::strerror(err));
            return -err;
        }
        if (!component_is_safe(where)) {
            return -EPERM;
        }
    }
    return 0;
}

int listen_on_path(const char *path, int backlog, mode_t mode, dev_t *dev, ino_t *ino)
{
    SocketAddress addr(path);
    if (!addr.ok()) {
        const int err = errno;
        log_line(LOG_PRIORITY_ERR, "[TAVO] cannot address socket path %s: %s\n", path,
                 std::strerror(err));
        return -err;
    }
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            log_line(LOG_PRIORITY_ERR,
                     "[TAVO] refusing socket path %s: a file that is not a socket is there\n",
                     path);
            return -EEXIST;
        }
        if (someone_listens(addr)) {
            log_line(LOG_PRIORITY_ERR, "[TAVO] refusing socket path %s: a server listens there\n",
                     path);
            return -EADDRINUSE;
        }
        if (unlink(path) != 0 && errno != ENOENT) {
            const int err = errno;
            log_line(LOG_PRIORITY_ERR, "[TAVO] cannot remove stale socket %s: %s\n", path,
                     std::strerror(err));
            return -err;
        }
        log_line(LOG_PRIORITY_INFO, "[TAVO] replaced stale socket %s\n", path);
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int err = errno;
        log_line(LOG_PRIORITY_ERR, "[TAVO] socket: %s\n", std::strerror(err));
        return -err;
    }
    // bind creates the file with the umask's mode; listen only after chmod,
    // so no connection is taken while the mode is not yet ours.
    if (bind(fd, addr.get(), addr.size()) != 0) {
        const int err = errno;
        log_line(LOG_PRIORITY_ERR, "[TAVO] bind %s: %s\n", path, std::strerror(err));
        close(fd);
        return -err;
    }
    if (chmod(path, mode) != 0 || lstat(path, &st) != 0 ||
        listen(fd, backlog) != 0) {
        const int err = errno;
        log_line(LOG_PRIORITY_ERR, "[TAVO] listen %s: %s\n", path, std::strerror(err));
        unlink(path);
        close(fd);
        return -err;
    }
    *dev = st.st_dev;
    *ino = st.st_ino;
    return fd;
}

void remove_socket_file(const char *path, dev_t dev, ino_t ino)
{
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev && st.st_ino == ino) {
        unlink(path);
    }
}

} // namespace tavo
