// Who may connect to the reference server beyond what the socket file's
// mode lets in.  Root and the server's own user are always admitted; with
// allow lists, so are the listed users and the peers whose group (the one
// the kernel reports for the connecting process) is listed.  Without a list
// the server installs no filter and the socket's mode alone decides.
#ifndef TOOLS_SERVER_SERVER_PEER_POLICY_H
#define TOOLS_SERVER_SERVER_PEER_POLICY_H

#include <cstdint>
#include <set>
#include <string>

namespace tools {

class PeerPolicy {
public:
    PeerPolicy();

    // A comma-separated list of user names or uids ("alice,1002").  False
    // with *error naming the entry that is neither.
    bool add_users(const std::string &list, std::string *error);
    // A comma-separated list of group names or gids.
    bool add_groups(const std::string &list, std::string *error);
    bool restricts() const { return !uids_.empty() || !gids_.empty(); }

    bool admits(uint32_t uid, uint32_t gid) const;
    // By the uid alone: root, the server's own user, a listed user.
    bool admits_user(uint32_t uid) const
    {
        return uid == 0 || uid == own_uid_ || uids_.count(uid) != 0;
    }
    bool lists_groups() const { return !gids_.empty(); }
    // message_accept_filter: ctx is the PeerPolicy.  Counts refusals.
    static int filter(void *ctx, uint32_t uid, uint32_t gid, int32_t pid);
    uint64_t refused() const { return refused_; }

private:
    uint32_t own_uid_; // the server's user, read once: it keeps it while it runs
    std::set<uint32_t> uids_;
    std::set<uint32_t> gids_;
    uint64_t refused_ = 0;
};

} // namespace tools

#endif
