// The policy table: the value in force for every configuration message
// type.  It is bounded twice: in types altogether, and in the types one user
// may add, so that one user filling it cannot lock the others out.  Types
// loaded from the state count against no user's share (who added them is not
// stored).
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
        table_full, // a new type, and the table holds max_types
        share_full, // a new type, and its user added max_types_per_uid already
    };
    struct Update {
        Outcome outcome;
        bool changed = false;          // stored, and different from before
        std::optional<int32_t> before; // the value in force before (nullopt: none)
    };

    PolicyTable(uint32_t max_types, uint32_t max_types_per_uid);

    // A writer's update; uid is charged when the type is new.
    Update update(int32_t type, int32_t value, uint32_t uid);
    std::optional<int32_t> find(int32_t type) const;
    // Undoes an update: type back to before (nullopt: absent again, and its
    // user's share given back).
    void restore(int32_t type, std::optional<int32_t> before);
    // Replaces the table with what the state held.
    void load(std::map<int32_t, int32_t> values);

    const std::map<int32_t, int32_t> &values() const { return values_; }
    size_t size() const { return values_.size(); }
    uint32_t max_types() const { return max_types_; }
    uint32_t max_types_per_uid() const { return max_types_per_uid_; }

private:
    // A type not in the table yet, whose place is at.
    Update add(std::map<int32_t, int32_t>::iterator at, int32_t type, int32_t value,
               uint32_t uid);

    uint32_t max_types_;
    uint32_t max_types_per_uid_;
    std::map<int32_t, int32_t> values_;
    std::map<int32_t, uint32_t> added_by_;   // type -> uid, for types added since the start
    std::map<uint32_t, uint32_t> per_uid_;   // uid -> types it added
};

} // namespace tools

#endif
