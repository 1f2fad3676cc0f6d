/*
 * Decides which peers may connect, by uid and gid. Comma-separated lists of names or numbers are
 * resolved when they are added, through the system's user and group databases, into sets of
 * numeric ids. The filter then checks a connecting peer against those sets and counts the ones it
 * turns away, so a later change to an account or group is not noticed.
 */
#include "server/peer_policy.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tools {
namespace {

// A decimal id below (uid_t)-1, which names no user.
bool parse_id(const std::string &text, uint32_t *id)
{
    // Ten digits hold every 32-bit value and cannot overflow strtoull, so the range check below is
    // enough: 4294967294 passes, 4294967295 does not.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (value >= 0xFFFFFFFFull) {
        return false;
    }
    *id = static_cast<uint32_t>(value);
    return true;
}

// Digits are tried first, so "1000" is taken as uid 1000 without checking that such a user exists.
bool user_id(const std::string &name, uint32_t *uid)
{
    if (parse_id(name, uid)) {
        return true;
    }
    std::vector<char> buf(16384);
    passwd pw{};
    passwd *found = nullptr;
    if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
        return false;
    }
    *uid = static_cast<uint32_t>(found->pw_uid);
    return true;
}

bool group_id(const std::string &name, uint32_t *gid)
{
    if (parse_id(name, gid)) {
        return true;
    }
    std::vector<char> buf(65536);
    group gr{};
    group *found = nullptr;
    if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
        return false;
    }
    *gid = static_cast<uint32_t>(found->gr_gid);
    return true;
}

template <typename Lookup>
bool add_list(const std::string &list, const char *what, Lookup lookup, std::set<uint32_t> *to,
              std::string *error)
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        // For the last item comma is npos, and substr cuts the huge count at the end of the text.
        const std::string item = list.substr(start, comma - start);
        uint32_t id = 0;
        if (!lookup(item, &id)) {
            *error = "'" + item + "' is neither a " + what + " name nor a number";
            // Items before the failing one stay in the set.
            return false;
        }
        to->insert(id);
        if (comma == std::string::npos) {
            return true;
        }
        start = comma + 1;
    }
}

} // namespace

bool PeerPolicy::add_users(const std::string &list, std::string *error)
{
    return add_list(list, "user", user_id, &uids_, error);
}

bool PeerPolicy::add_groups(const std::string &list, std::string *error)
{
    return add_list(list, "group", group_id, &gids_, error);
}

bool PeerPolicy::admits_user(uint32_t uid) const
{
    // Root and the server's own user get in whatever the lists say.
    return uid == 0 || uid == static_cast<uint32_t>(geteuid()) || uids_.count(uid) != 0;
}

bool PeerPolicy::admits(uint32_t uid, uint32_t gid) const
{
    return admits_user(uid) || gids_.count(gid) != 0;
}

int PeerPolicy::filter(void *ctx, uint32_t uid, uint32_t gid, int32_t)
{
    auto *self = static_cast<PeerPolicy *>(ctx);
    if (self->admits(uid, gid)) {
        return 1;
    }
    ++self->refused_;
    return 0;
}

bool parse_group(const std::string &text, uint32_t *gid, std::string *error)
{
    if (group_id(text, gid)) {
        return true;
    }
    *error = "'" + text + "' is neither a group name nor a number";
    return false;
}

} // namespace tools
