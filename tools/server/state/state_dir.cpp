/*
 * Chooses a state directory path and turns it into an open descriptor, or into a message saying
 * why not. The path is walked from the top, and each parent is created if missing and judged
 * before anything is made beneath it. The last component gets stricter checks, made on the
 * descriptor that is returned. Failures write through error, which must not be null.
 */
#include "state/state_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tavo.h"

namespace tools {
namespace {

// Reads errno, so it must be called straight after the failing call.
std::string describe_errno(const std::string &what, const std::string &path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

// One existing parent of the state directory, judged as the platform
// judges the directories on a socket path.
bool parent_is_safe(const std::string &where, std::string *error)
{
    struct stat st;
    if (lstat(where.c_str(), &st) != 0) {
        *error = describe_errno("cannot examine", where);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        if (st.st_uid != 0 && st.st_uid != geteuid()) {
            *error = where + " is a symbolic link owned by uid " + std::to_string(st.st_uid);
            return false;
        }
        // Refills st from the link's target, so the switch below judges the directory behind the
        // link and not the link.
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

} // namespace

std::string default_state_dir(const std::string &socket_path)
{
    if (const char *env = std::getenv("STATE_DIRECTORY"); env != nullptr && *env != '\0') {
        const std::string all(env);
        // "/a:/b" gives "/a"; without a colon find returns npos and substr keeps the whole value.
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
    // Without this "/a/b/" would have "/a/b" treated as a parent, under the looser rules. A lone
    // "/" is kept.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    // Parents: "/a", "/a/b", ... each created if missing, then checked.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        const std::string where = path.substr(0, pos);
        // For "/a//b" the second slash yields "/a/", whose directory was already handled as "/a".
        if (where.back() == '/') {
            continue; // "//" in the path
        }
        if (mkdir(where.c_str(), 0755) == 0) {
            chmod(where.c_str(), 0755); // exactly owner-only write, whatever the umask
        } else if (errno != EEXIST) {
            *error = describe_errno("cannot create directory", where);
            return -1;
        }
        if (!parent_is_safe(where, error)) {
            return -1;
        }
    }
    // EEXIST also covers a plain file or a symbolic link; the open below turns those away through
    // O_DIRECTORY and O_NOFOLLOW.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = describe_errno("cannot create state directory", path);
        return -1;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = errno == ELOOP || errno == ENOTDIR
                     ? "state directory " + path + " is not a directory (or is a symbolic link)"
                     : describe_errno("cannot open state directory", path);
        return -1;
    }
    struct stat st;
    // Examining the descriptor rather than the path ties the verdict to the very directory handed
    // back.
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
    // Both refusals above end here, so the descriptor does not leak; on success the caller owns
    // it.
    close(fd);
    return -1;
}

} // namespace tools
