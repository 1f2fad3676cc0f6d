#include "policy/peer_policy.h"

#include <unistd.h>

#include "common/account_name.h"

namespace tools {
namespace {

using Lookup = bool (*)(const std::string &, uint32_t *, std::string *);

bool add_list(const std::string &list, Lookup lookup, std::set<uint32_t> *to, std::string *error)
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        uint32_t id = 0;
        if (!lookup(list.substr(start, comma - start), &id, error)) {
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

PeerPolicy::PeerPolicy() : own_uid_(static_cast<uint32_t>(geteuid())) {}

bool PeerPolicy::add_users(const std::string &list, std::string *error)
{
    return add_list(list, parse_user, &uids_, error);
}

bool PeerPolicy::add_groups(const std::string &list, std::string *error)
{
    return add_list(list, parse_group, &gids_, error);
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

} // namespace tools
