/*
 * Turns a user or group argument into a numeric id. Both parsers try the text as a number first
 * and search the account database only when that fails, so an all-digit name within range is taken
 * as an id, and such an id need not belong to an account.
 */
#include "common/account_name.h"

#include <grp.h>
#include <pwd.h>

#include <cstdlib>
#include <vector>

namespace tools {
namespace {

// A decimal id below (uid_t)-1, which names no user.
bool parse_id(const std::string &text, uint32_t *id)
{
    // Ten digits are enough for 4294967294 and cannot overflow strtoull, which by itself would
    // also accept signs and leading spaces.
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

} // namespace

bool parse_user(const std::string &text, uint32_t *uid, std::string *error)
{
    if (parse_id(text, uid)) {
        return true;
    }
    std::vector<char> buf(16384);
    passwd pw{};
    passwd *found = nullptr;
    // An unknown name can return 0 with found left null, so both are tested.
    if (getpwnam_r(text.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
        *error = "'" + text + "' is neither a user name nor a number";
        return false;
    }
    *uid = static_cast<uint32_t>(found->pw_uid);
    return true;
}

bool parse_group(const std::string &text, uint32_t *gid, std::string *error)
{
    if (parse_id(text, gid)) {
        return true;
    }
    std::vector<char> buf(65536);
    group gr{};
    group *found = nullptr;
    if (getgrnam_r(text.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
        *error = "'" + text + "' is neither a group name nor a number";
        return false;
    }
    *gid = static_cast<uint32_t>(found->gr_gid);
    return true;
}

} // namespace tools
