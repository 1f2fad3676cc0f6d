/*
 * Sorts a socket path into present, missing, not a socket or denied by looking at the filesystem,
 * without connecting. For a denial it walks the path from the top to find the directory that
 * blocks the way, and describes it by owner and mode.
 */
#include "client/socket_check.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace tools {

namespace {

std::string owner_and_mode(const std::string &path, const struct stat &st)
{
    std::string name = "?";
    passwd pw{};
    passwd *found = nullptr;
    std::vector<char> buf(4096);
    if (getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
        name = found->pw_name;
    }
    char mode[8];
    // The mask drops the file type and keeps the set-id and sticky bits: a directory with st_mode
    // 041777 prints as 1777.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return path + " (owner " + name + ", uid " + std::to_string(st.st_uid) + ", mode " + mode +
           ")";
}

// The first directory on the way to path that the effective user cannot
// search, described; empty when there is none.
std::string unsearchable_directory(const std::string &path)
{
    // For /a/b/s this tests /a, then /a/b; the root and the last component are not tested.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string dir = path.substr(0, slash);
        struct stat st {};
        if (stat(dir.c_str(), &st) != 0) {
            return {};
        }
        if (faccessat(AT_FDCWD, dir.c_str(), X_OK, AT_EACCESS) != 0 && errno == EACCES) {
            return owner_and_mode(dir, st);
        }
    }
    return {};
}

} // namespace

SocketCheck check_socket_path(const std::string &path)
{
    SocketCheck result;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        // Errors other than EACCES, such as ENOENT or ENOTDIR, count as missing.
        if (errno == EACCES) {
            result.kind = SocketCheck::kDenied;
            result.detail = unsearchable_directory(path);
            if (result.detail.empty()) {
                result.detail = path;
            }
        } else {
            result.kind = SocketCheck::kMissing;
        }
        return result;
    }
    if (!S_ISSOCK(st.st_mode)) {
        result.kind = SocketCheck::kNotSocket;
        return result;
    }
    // On Linux, connecting to a Unix-domain socket needs write permission on it. AT_EACCESS tests
    // the effective ids, where plain access() would use the real ones.
    if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES) {
        result.kind = SocketCheck::kDenied;
        result.detail = owner_and_mode(path, st);
    }
    return result;
}

} // namespace tools
