// The server's memory of the client ids it handed out: who owns each one
// (protocol id and uid, and when it was last seen).  An id is remembered
// while its connection lasts, and after it ends it is reserved for its owner
// for a grace period: from the start for the ids a state file remembers,
// from the end of the connection for one that ends while the server runs.
// A reservation not taken up in time is released and forgotten.
#ifndef TOOLS_SERVER_STATE_ID_MEMORY_H
#define TOOLS_SERVER_STATE_ID_MEMORY_H

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "state/state_records.h"

namespace tools {

class IdMemory {
public:
    struct Entry {
        IdOwner owner;
        bool connected = false; // else reserved for its owner
        uint64_t until_ns = 0;  // the end of the reservation
    };

    explicit IdMemory(size_t capacity) : capacity_(capacity) {}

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
    // id is now held by a connection of owner.  When the memory is full,
    // the reservation whose owner was seen longest ago is given up for it
    // (its id in *released, else 0).  False when every remembered id is
    // connected: this one is then not remembered.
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
    size_t reservations() const { return by_age_.size(); }
    size_t capacity() const { return capacity_; }

private:
    void erase(std::map<uint32_t, Entry>::iterator it);
    void reserve(uint32_t id, const Entry &entry);

    size_t capacity_;
    std::map<uint32_t, Entry> entries_;
    std::set<std::pair<uint64_t, uint32_t>> by_age_;      // reservations: (last seen, id)
    std::set<std::pair<uint64_t, uint32_t>> by_deadline_; // reservations: (until, id)
};

} // namespace tools

#endif
