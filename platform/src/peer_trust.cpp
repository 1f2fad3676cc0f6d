/*
 * Judges ownership around a Unix stream socket, for clients and for servers. On the client's side
 * the owner set of root, the process's effective uid and at most one configured uid is built
 * afresh per check; the path check applies it to the directories leading to the socket, the peer
 * check to the process on the other end of a connected one. Both return 0 or a positive errno
 * value, EPERM meaning a refusal that has been logged. On the server's side a peer's credentials
 * are read and put to an optional filter. The C entry points at the end give the directory
 * judgement and the peer's uid on their own.
 */
#include "peer_trust.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <unistd.h>

#include "logger_internal.h"
#include "socket_path.h"
#include "master_internal.h"

namespace tavo {
namespace {

owner_set trusted_servers(const server_trust &trust)
{
    owner_set set;
    set.add(0);
    set.add(geteuid());
    // The application's uid replaces the one from the environment; the two are not both trusted.
    // With app_uid 990 and env_uid 991, only 990 joins the set.
    const uint32_t configured = trust.app_uid != kNoServerUid ? trust.app_uid : trust.env_uid;
    if (configured != kNoServerUid) {
        set.add(static_cast<uid_t>(configured));
    }
    return set;
}

} // namespace

void owner_set::add(uid_t uid)
{
    // A duplicate takes no slot, so a process running as root has 0 in its set once. A uid that
    // finds the array full is left out, which can only make the checks stricter.
    if (!has(uid) && count_ < static_cast<int>(sizeof uid_ / sizeof uid_[0])) {
        uid_[count_++] = uid;
    }
}

bool owner_set::has(uid_t uid) const
{
    for (int i = 0; i < count_; ++i) {
        if (uid_[i] == uid) {
            return true;
        }
    }
    return false;
}

void owner_set::describe(char *out, std::size_t size) const
{
    // Counts what the whole text would need, as snprintf returns the untruncated length. Once a
    // piece is cut short, used reaches size or more and put writes nothing further, so size - used
    // cannot wrap around.
    std::size_t used = 0;
    auto put = [&](const char *fmt, unsigned value) {
        if (used < size) {
            const int n = std::snprintf(out + used, size - used, fmt, value);
            used += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
    };
    if (size > 0) {
        out[0] = '\0';
    }
    for (int i = 0; i < count_; ++i) {
        // The uids 0, 990 and 1000 read "uid 0, 990 or 1000"; 0 and 1000 alone read "uid 0 or
        // 1000".
        const char *fmt = i == 0 ? "uid %u" : (i + 1 == count_ ? " or %u" : ", %u");
        put(fmt, static_cast<unsigned>(uid_[i]));
    }
}

dir_verdict judge_directory(const struct stat &st, const owner_set &trusted)
{
    if (!S_ISDIR(st.st_mode)) {
        return dir_verdict::not_a_directory;
    }
    if (!trusted.has(st.st_uid)) {
        return dir_verdict::foreign_owner;
    }
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // Group write counts like write for others, even under a trusted owner. The sticky bit excuses
    // it only in a directory of root's: mode 1777 passes for uid 0, but is open_to_others for uid
    // 1000.
    if (others_write && !((st.st_mode & S_ISVTX) != 0 && st.st_uid == 0)) {
        return dir_verdict::open_to_others;
    }
    return dir_verdict::safe;
}

// Fills cred and has_cred whether or not a filter is set, because the server also counts
// connections by user. Without a filter unreadable credentials do not refuse the peer; with one
// they do, and the filter is not called.
bool admit_peer(const accept_gate &gate, int fd, const char *path, ucred *cred, bool *has_cred)
{
    socklen_t len = sizeof *cred;
    *has_cred = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &len) == 0;
    const int err = errno;
    if (gate.fn == nullptr) {
        return true;
    }
    if (*has_cred && gate.fn(gate.ctx, cred->uid, cred->gid, cred->pid) != 0) {
        return true;
    }
    if (*has_cred) {
        log_line(LOG_PRIORITY_WARNING,
                 "[TAVO] server %s: refused a connection from uid %u gid %u pid %d\n", path,
                 static_cast<unsigned>(cred->uid), static_cast<unsigned>(cred->gid),
                 static_cast<int>(cred->pid));
    } else {
        log_line(LOG_PRIORITY_WARNING,
                 "[TAVO] server %s: refused a connection whose credentials cannot be read: %s\n",
                 path, std::strerror(err));
    }
    return false;
}

uint32_t server_uid_from_env()
{
    // Ignored in a set-user-id process, whose environment is its caller's.
    const char *text = secure_getenv("PWD_POLICY_SERVER_UID");
    if (text == nullptr || text[0] == '\0') {
        return kNoServerUid;
    }
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // otherwise reject a good value.
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // The first character must be a digit because strtoull itself takes leading blanks and signs,
    // and would turn "-5" into a huge number. "12x" fails on *end, and kNoServerUid is refused
    // since it stands for no uid at all.
    if (errno != 0 || *end != '\0' || text[0] < '0' || text[0] > '9' ||
        value >= kNoServerUid) {
        log_line(LOG_PRIORITY_ERR, "[TAVO] ignoring PWD_POLICY_SERVER_UID=%s: not a uid\n", text);
        return kNoServerUid;
    }
    return static_cast<uint32_t>(value);
}

namespace {

// 0 when the directory (or link to one) named where is safe for the trusted
// owners; EPERM after one log line naming it, its owner and the owners
// expected; the errno when it cannot be examined.
int judge_path_component(const char *path, const char *where, const owner_set &trusted)
{
    struct stat st;
    // lstat looks at a link itself, whose owner decides where it leads. Only when that owner is
    // trusted does stat replace st with the target, which is then judged as a directory.
    if (lstat(where, &st) != 0) {
        return errno;
    }
    enum class fault { none, link_owner, dir_owner, open_dir } found = fault::none;
    if (S_ISLNK(st.st_mode)) {
        if (!trusted.has(st.st_uid)) {
            found = fault::link_owner;
        } else if (stat(where, &st) != 0) {
            return errno;
        }
    }
    if (found == fault::none) {
        switch (judge_directory(st, trusted)) {
        case dir_verdict::safe:
            return 0;
        case dir_verdict::not_a_directory:
            return ENOTDIR;
        case dir_verdict::foreign_owner:
            found = fault::dir_owner;
            break;
        case dir_verdict::open_to_others:
            found = fault::open_dir;
            break;
        }
    }
    // Enough for the sets passed here: 0 followed by two ten-digit uids takes 31 characters. After
    // a link_owner fault st still describes the link, so the owner logged is the link's.
    char expected[64];
    trusted.describe(expected, sizeof expected);
    const unsigned owner = static_cast<unsigned>(st.st_uid);
    if (found == fault::link_owner) {
        log_line(LOG_PRIORITY_WARNING,
                 "[TAVO] client %s: refusing the server: symbolic link %s is owned by uid "
                 "%u, expected %s\n",
                 path, where, owner, expected);
    } else if (found == fault::dir_owner) {
        log_line(LOG_PRIORITY_WARNING,
                 "[TAVO] client %s: refusing the server: directory %s is owned by uid %u, "
                 "expected %s\n",
                 path, where, owner, expected);
    } else {
        log_line(LOG_PRIORITY_WARNING,
                 "[TAVO] client %s: refusing the server: directory %s (uid %u, mode %04o) "
                 "is writable by others, expected %s writing alone\n",
                 path, where, owner, static_cast<unsigned>(st.st_mode & 07777), expected);
    }
    return EPERM;
}

// getcwd allocates its buffer with malloc, so it has to go back through free, not delete.
struct free_deleter {
    void operator()(char *p) const { std::free(p); }
};

// A relative path starts at the working directory, so the working directory
// and every directory above it are on the way too: judged by their absolute
// names, "/a", "/a/b", ... up to the working directory itself.  Its name has
// no fixed bound, so it is walked in place in the buffer getcwd allocates.
int judge_working_directory(const char *path, const owner_set &trusted)
{
    const std::unique_ptr<char, free_deleter> cwd(getcwd(nullptr, 0));
    if (cwd == nullptr) {
        return errno != 0 ? errno : ENOENT;
    }
    char *name = cwd.get();
    if (name[0] != '/') {
        return ENOENT; // not reachable from the root
    }
    // Cuts the name at each slash and at its end, and puts the character back before moving on.
    // "/srv/app" is judged as "/srv", then as "/srv/app"; for "/" alone end stays at name + 1 and
    // nothing is examined.
    for (char *end = name + 1;; ++end) {
        if (*end != '/' && *end != '\0') {
            continue;
        }
        const char kept = *end;
        *end = '\0';
        const int err = end > name + 1 ? judge_path_component(path, name, trusted) : 0;
        *end = kept;
        if (err != 0 || kept == '\0') {
            return err;
        }
    }
}

} // namespace

int check_server_path(const char *path, const server_trust &trust)
{
    const owner_set trusted = trusted_servers(trust);
    if (std::strlen(path) > kMaxSocketPath) {
        return ENAMETOOLONG; // no address reaches it
    }
    if (path[0] != '/') {
        if (const int err = judge_working_directory(path, trusted); err != 0) {
            return err;
        }
    }
    const char *last_slash = std::strrchr(path, '/');
    if (last_slash == nullptr) {
        return 0; // a name in the working directory, judged above
    }
    const std::size_t last = static_cast<std::size_t>(last_slash - path);
    // "/a", "/a/b", ... (or "a", "a/b") up to the directory of the socket.
    std::size_t start = 0;
    // For "/run/app/s" last is 8: the passes judge "/run" (end 4) and "/run/app" (end 8), then
    // start equals last. The socket's own name is not judged. Searching from start + 1 steps over
    // the slash that ended the previous prefix, so each pass advances.
    while (start < last) {
        const char *slash = std::strchr(path + start + 1, '/');
        std::size_t end = slash != nullptr ? static_cast<std::size_t>(slash - path) : last;
        if (end > last) {
            end = last;
        }
        const path_prefix where(path, end);
        start = end;
        // In "/a//s" the second prefix would be "/a/", the directory just judged.
        if (end == 0 || path[end - 1] == '/') {
            continue; // "//" in the path
        }
        if (const int err = judge_path_component(path, where.c_str(), trusted); err != 0) {
            return err;
        }
    }
    return 0;
}

// Works on a connected socket, and credentials that cannot be read refuse the server just as a
// foreign uid does.
int check_server_peer(int sock, const char *path, const server_trust &trust)
{
    const owner_set trusted = trusted_servers(trust);
    ucred cred{};
    socklen_t len = sizeof cred;
    const bool known = getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    if (known && trusted.has(cred.uid)) {
        return 0;
    }
    // Taken before describe and log_line, which may change errno; it has meaning only when known
    // is false.
    const int err = errno;
    char expected[64];
    trusted.describe(expected, sizeof expected);
    if (known) {
        log_line(LOG_PRIORITY_WARNING,
                 "[TAVO] client %s: refusing the server: it runs as uid %u, expected %s\n", path,
                 static_cast<unsigned>(cred.uid), expected);
    } else {
        log_line(LOG_PRIORITY_WARNING,
                 "[TAVO] client %s: refusing the server: its credentials cannot be read (%s), "
                 "expected %s\n",
                 path, std::strerror(err), expected);
    }
    return EPERM;
}

} // namespace tavo

// Trusts root and the effective uid only, not a configured server uid. mode needs its file type
// bits: 040755 with uid 0 gives TAVO_DIR_SAFE, while plain 0755 gives TAVO_DIR_NOT_A_DIRECTORY.
extern "C" int tavo_judge_directory(uint32_t mode, uint32_t uid) noexcept
{
    tavo::owner_set trusted;
    trusted.add(0);
    trusted.add(geteuid());
    struct stat st {};
    st.st_mode = static_cast<mode_t>(mode);
    st.st_uid = static_cast<uid_t>(uid);
    switch (tavo::judge_directory(st, trusted)) {
    case tavo::dir_verdict::safe: return TAVO_DIR_SAFE;
    case tavo::dir_verdict::not_a_directory: return TAVO_DIR_NOT_A_DIRECTORY;
    case tavo::dir_verdict::foreign_owner: return TAVO_DIR_FOREIGN_OWNER;
    case tavo::dir_verdict::open_to_others: return TAVO_DIR_OPEN_TO_OTHERS;
    }
    return TAVO_DIR_NOT_A_DIRECTORY;
}

// Fails with a negative errno value, unlike the positive ones of the checks above, and writes *uid
// only on success.
extern "C" int tavo_socket_peer_uid(int fd, uint32_t *uid) noexcept
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (uid == nullptr) {
        return -EINVAL;
    }
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return -errno;
    }
    *uid = cred.uid;
    return 0;
}
