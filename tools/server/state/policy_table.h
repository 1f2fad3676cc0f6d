// The policy table: the value in force for every configuration message
// type.  It is bounded twice: in types altogether, and in the types one user
// may add, so that no user, nor a few of them, can lock the others out.
// Root and the server's own user are charged nothing and have the last
// entries (reserve()) to themselves; any other user may add a new type
// while it holds fewer than max_types_per_uid and fewer than the entries
// still open to such users, so a share shrinks as others hold theirs and a
// user not yet writing always finds room while any is open.  Who added a
// type is kept with the state (owners()), so shares hold across a restart;
// types loaded without an owner count against no user.
#ifndef TOOLS_SERVER_SERVER_POLICY_TABLE_H
#define TOOLS_SERVER_SERVER_POLICY_TABLE_H

#include <cstdint>
#include <map>
#include <optional>

namespace tools {

class PolicyTable {
public:
    enum class Outcome {
        stored,     // the value is in force now (it may have been already)
        table_full, // a new type, and no entry is open to its user
        share_full, // a new type, and its user holds its share already
    };
    struct Update {
        Outcome outcome;
        bool changed = false;          // stored, and different from before
        std::optional<int32_t> before; // the value in force before (nullopt: none)
        std::optional<uint32_t> owner; // a new type charged to this user
    };

    // server_uid: the server's own user, who like root is charged nothing.
    PolicyTable(uint32_t max_types, uint32_t max_types_per_uid, uint32_t server_uid);

    // A writer's update; uid is charged when the type is new.
    Update update(int32_t type, int32_t value, uint32_t uid);
    std::optional<int32_t> find(int32_t type) const;
    // Undoes an update: type back to before (nullopt: absent again, and its
    // user's share given back).
    void restore(int32_t type, std::optional<int32_t> before);
    // Replaces the table with what the state held: the values and who
    // added which type.
    void load(std::map<int32_t, int32_t> values, std::map<int32_t, uint32_t> owners);

    const std::map<int32_t, int32_t> &values() const { return values_; }
    // type -> the user it is charged to.
    const std::map<int32_t, uint32_t> &owners() const { return added_by_; }
    size_t size() const { return values_.size(); }
    uint32_t max_types() const { return max_types_; }
    uint32_t max_types_per_uid() const { return max_types_per_uid_; }
    // Entries only root and the server's own user may fill.
    uint32_t reserve() const { return reserve_; }
    // Types uid has added (that count against it).
    uint32_t held_by(uint32_t uid) const;
    bool charged(uint32_t uid) const { return uid != 0 && uid != server_uid_; }

private:
    // A type not in the table yet, whose place is at.
    Update add(std::map<int32_t, int32_t>::iterator at, int32_t type, int32_t value,
               uint32_t uid);

    uint32_t max_types_;
    uint32_t max_types_per_uid_;
    uint32_t server_uid_;
    uint32_t reserve_;
    std::map<int32_t, int32_t> values_;
    std::map<int32_t, uint32_t> added_by_;   // type -> uid it counts against
    std::map<uint32_t, uint32_t> per_uid_;   // uid -> types it added
};

} // namespace tools

#endif
