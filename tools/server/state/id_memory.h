// The server's memory of the client ids it handed out: who owns each one
// (protocol id and uid, and when it was last seen).  An id is remembered
// while its connection lasts, and after it ends it is reserved for its owner
// for a grace period: from the start for the ids a state file remembers,
// from the end of the connection for one that ends while the server runs.
// A reservation not taken up in time is released and forgotten.
//
// The memory is bounded in total and per user (uid): a user at its own bound
// gives up its own reservation seen longest ago for a new id, and when the
// whole memory is full the user holding the most reservations gives one up,
// so that no user's churn can take the ids reserved for another.
#ifndef TOOLS_SERVER_STATE_ID_MEMORY_H
#define TOOLS_SERVER_STATE_ID_MEMORY_H

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "state/id_runs.h"
#include "state/state_records.h"

namespace tools {

class IdMemory {
public:
    struct Entry {
        IdOwner owner;
        bool connected = false; // else reserved for its owner
        uint64_t until_ns = 0;  // the end of the reservation
    };

    // A quarter of the memory each: one user fills at most a quarter, and
    // the rest stays for the others.
    static constexpr size_t kUserShareDivisor = 4;

    explicit IdMemory(size_t capacity)
        : capacity_(capacity), user_capacity_(std::max<size_t>(1, capacity / kUserShareDivisor))
    {
    }

    // The remembered ids of a state file, reserved until deadline_ns.
    void load(const std::map<uint32_t, IdOwner> &ids, uint64_t deadline_ns);

    std::optional<Entry> find(uint32_t id) const;
    // Remembered for an owner that has not come back, grace still running.
    bool reserved(uint32_t id, uint64_t now_ns) const;
    // Some reservation still runs.
    bool reserved_any(uint64_t now_ns) const
    {
        return !by_deadline_.empty() && now_ns < by_deadline_.rbegin()->first;
    }
    // The lowest id >= from (from >= 1) that is not remembered, connected or
    // reserved; 0 when none is left.  Logarithmic in the ids remembered.
    uint32_t first_unremembered(uint32_t from) const { return remembered_.first_absent(from); }
    // id is now held by a connection of owner.  When the owner's uid is at
    // its bound, its own reservation seen longest ago is given up for it;
    // else, when the memory is full, the oldest reservation of the user
    // holding the most (its id in *released, else 0).  False when no
    // reservation may give way: this id is then not remembered.
    bool connected(uint32_t id, const IdOwner &owner, uint32_t *released);
    // The connection of id ended while the server runs: reserved for its
    // owner, last seen at seen_ms, until until_ns; forgotten at once when
    // until_ns is 0 (true then: the caller records that).
    bool disconnected(uint32_t id, uint64_t seen_ms, uint64_t until_ns);
    // Puts an id back as it was (nullopt: not remembered).
    void restore(uint32_t id, const std::optional<Entry> &before);
    // Every reservation that has ended by now_ns is released; their ids.
    std::vector<uint32_t> expire(uint64_t now_ns);
    // The end of the reservation that ends first, while any are left.
    std::optional<uint64_t> deadline() const;

    const std::map<uint32_t, Entry> &entries() const { return entries_; }
    size_t reservations() const { return by_deadline_.size(); }
    size_t capacity() const { return capacity_; }
    size_t user_capacity() const { return user_capacity_; }
    // Ids remembered for uid, connected or reserved.
    size_t remembered_for(uint32_t uid) const;

private:
    struct User {
        size_t remembered = 0;
        std::set<std::pair<uint64_t, uint32_t>> reservations; // (last seen, id)
    };

    void add(uint32_t id, const Entry &entry);
    void erase(std::map<uint32_t, Entry>::iterator it);
    void count_reservations(uint32_t uid, const User &user, int change);
    // Gives up the oldest reservation of uid; its id.
    uint32_t release_oldest(uint32_t uid);

    size_t capacity_;
    size_t user_capacity_;
    std::map<uint32_t, Entry> entries_;
    IdRuns remembered_;                                   // the keys of entries_
    std::set<std::pair<uint64_t, uint32_t>> by_deadline_; // reservations: (until, id)
    std::unordered_map<uint32_t, User> users_;            // by uid, while it has ids
    std::set<std::pair<size_t, uint32_t>> by_reserving_;  // (reservations, uid), when > 0
};

} // namespace tools

#endif
