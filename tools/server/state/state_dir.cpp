/*
 * Prepares the directory that holds the state and handles single entries in it. open_state_dir
 * walks the path from the top, creating and judging each parent, and hands back a descriptor that
 * the caller closes. The calls for opening, examining and removing an entry take that descriptor
 * with a name, so they act in the directory that was checked even if its path is later renamed;
 * the dir string they may get serves error texts only. Nothing is kept between calls.
 */
#include "state/state_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tavo.h"

namespace tools {
namespace {

// Reads errno itself, so it has to run before close or any other call that can overwrite errno.
std::string describe_errno(const std::string &what, const std::string &path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

// One existing parent of the state directory, judged as the platform
// judges the directories on a socket path.
bool parent_is_safe(const std::string &where, std::string *error)
{
    struct stat st;
    // lstat, not stat: the link's own owner has to be seen before it is followed.
    if (lstat(where.c_str(), &st) != 0) {
        *error = describe_errno("cannot examine", where);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        if (st.st_uid != 0 && st.st_uid != geteuid()) {
            *error = where + " is a symbolic link owned by uid " + std::to_string(st.st_uid);
            return false;
        }
        // Overwrites st with the link's target, so the switch below judges the directory the path
        // really leads to.
        if (stat(where.c_str(), &st) != 0) {
            *error = describe_errno("cannot follow", where);
            return false;
        }
    }
    switch (tavo_judge_directory(st.st_mode, st.st_uid)) {
    case TAVO_DIR_SAFE:
        return true;
    case TAVO_DIR_NOT_A_DIRECTORY:
        *error = where + " is not a directory";
        return false;
    case TAVO_DIR_FOREIGN_OWNER:
        *error = "directory " + where + " belongs to uid " + std::to_string(st.st_uid);
        return false;
    default:
        *error = "directory " + where + " is writable by others";
        return false;
    }
}

// "a FIFO" and the like, for a mode that is not a regular file's.
const char *kind_of(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFLNK: return "a symbolic link";
    case S_IFIFO: return "a FIFO";
    case S_IFDIR: return "a directory";
    case S_IFSOCK: return "a socket";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    default: return "not a regular file";
    }
}

// Nesting a leftover directory may have before its removal is refused:
// the recursion stays bounded.
constexpr int kMaxRemovalDepth = 16;

// Removes name in dir_fd and, for a directory, everything in it first;
// false with errno.
bool remove_tree(int dir_fd, const char *name, int depth)
{
    // A plain unlink comes first: it removes files, FIFOs and symbolic links (the link, not its
    // target). An entry already gone counts as removed.
    if (unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT) {
        return true;
    }
    // Unlinking a directory fails with EISDIR on Linux and EPERM elsewhere. If EPERM had another
    // cause and name is no directory, the O_DIRECTORY open below fails and ends the attempt.
    if (errno != EISDIR && errno != EPERM) {
        return false;
    }
    // The first entry has depth 0, so directories at depths 0 to 15 are entered and one at depth
    // 16 is refused. Each level keeps a descriptor open, so this bounds those too.
    if (depth >= kMaxRemovalDepth) {
        errno = ELOOP;
        return false;
    }
    const int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // On success the stream owns fd and closedir closes it; only on failure is fd still ours to
    // close.
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        const int err = errno;
        close(fd);
        errno = err;
        return false;
    }
    bool ok = true;
    while (ok) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared on each pass because a successful remove_tree can leave ENOENT behind.
        errno = 0;
        const dirent *e = readdir(d);
        if (e == nullptr) {
            ok = errno == 0;
            break;
        }
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            ok = remove_tree(dirfd(d), e->d_name, depth + 1);
        }
    }
    const int err = errno;
    closedir(d);
    if (!ok) {
        errno = err;
        return false;
    }
    return unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

} // namespace

int open_state_file(int dir_fd, const std::string &dir, const char *name, int flags,
                    std::string *error)
{
    const std::string path = dir + "/" + name;
    const int fd = openat(dir_fd, name, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Saved because looking up the oddity makes another system call; it is put back below so
        // that the caller can test for ENOENT.
        const int err = errno;
        const std::string odd = state_entry_oddity(dir_fd, name);
        *error = !odd.empty() ? path + " is " + odd + ", not a regular file"
                              : "cannot open " + path + ": " + std::strerror(err);
        errno = err;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        *error = describe_errno("cannot examine", path);
        close(fd);
        errno = err;
        return -1;
    }
    // The open can succeed on a directory or a FIFO, so the type is checked on the descriptor. No
    // system call failed here, hence the EINVAL set by hand.
    if (!S_ISREG(st.st_mode)) {
        *error = path + " is " + kind_of(st.st_mode) + ", not a regular file";
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

std::string state_entry_oddity(int dir_fd, const char *name)
{
    struct stat st;
    // An entry that cannot be examined also gives an empty result, so empty does not prove that a
    // regular file exists.
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode)) {
        return {};
    }
    return kind_of(st.st_mode);
}

bool remove_state_entry(int dir_fd, const std::string &dir, const char *name, std::string *error)
{
    if (remove_tree(dir_fd, name, 0)) {
        return true;
    }
    *error = describe_errno("cannot remove", dir + "/" + name);
    return false;
}

std::string default_state_dir(const std::string &socket_path)
{
    if (const char *env = std::getenv("STATE_DIRECTORY"); env != nullptr && *env != '\0') {
        const std::string all(env);
        // "/a:/b" gives "/a"; without a colon find returns npos and the whole value is taken.
        return all.substr(0, all.find(':'));
    }
    return socket_path + ".state";
}

int open_state_dir(const std::string &dir, std::string *error)
{
    if (dir.empty() || dir[0] != '/') {
        *error = "state directory " + dir + " is not an absolute path";
        return -1;
    }
    std::string path = dir;
    // "/a/b/" becomes "/a/b". With the slash left on, the loop below would take the state
    // directory for a parent and create it with mode 0755.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    // Parents: "/a", "/a/b", ... each created if missing, then checked.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        // For "/a/b/c" this is "/a", then "/a/b"; the last component is handled after the loop.
        // Going downwards, a parent is judged before anything is created inside it.
        const std::string where = path.substr(0, pos);
        if (where.back() == '/') {
            continue; // "//" in the path
        }
        if (mkdir(where.c_str(), 0755) == 0) {
            // Runs only for a directory just created; one that existed keeps its mode and is
            // merely judged.
            chmod(where.c_str(), 0755); // exactly owner-only write, whatever the umask
        } else if (errno != EEXIST) {
            *error = describe_errno("cannot create directory", where);
            return -1;
        }
        if (!parent_is_safe(where, error)) {
            return -1;
        }
    }
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = describe_errno("cannot create state directory", path);
        return -1;
    }
    // Opened before it is judged, so fstat examines the very directory that is returned. Unlike a
    // parent, the last component may not be a symbolic link, whoever owns it.
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = errno == ELOOP || errno == ENOTDIR
                     ? "state directory " + path + " is not a directory (or is a symbolic link)"
                     : describe_errno("cannot open state directory", path);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *error = describe_errno("cannot examine", path);
        close(fd);
        return -1;
    }
    // The state directory itself is ours alone: root's will not do.
    if (st.st_uid != geteuid()) {
        *error = "state directory " + path + " belongs to uid " + std::to_string(st.st_uid);
    } else if (tavo_judge_directory(st.st_mode, st.st_uid) != TAVO_DIR_SAFE) {
        *error = "state directory " + path + " is writable by others";
    } else {
        return fd;
    }
    close(fd);
    return -1;
}

} // namespace tools
