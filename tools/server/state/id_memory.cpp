/*
 * Holds the client ids in one map with four indexes over it: runs of remembered ids, reservations
 * by deadline, ids per user, and users ranked by reservation count. After load has emptied them
 * all, entries come and go only through add and erase, which keep the indexes in step; a change of
 * state is therefore an erase followed by an add. Nothing here reads a clock or writes to the
 * store: callers pass times in and learn from the results which ids were given up.
 */
#include "state/id_memory.h"

namespace tools {

void IdMemory::load(const std::map<uint32_t, IdOwner> &ids, uint64_t deadline_ns)
{
    entries_.clear();
    remembered_.clear();
    by_deadline_.clear();
    users_.clear();
    by_reserving_.clear();
    for (const auto &[id, owner] : ids) {
        add(id, Entry{owner, false, deadline_ns});
    }
}

// Keeps by_reserving_ in step with user's reservation count: the entry for
// the count before a change of `change` (+1 or -1) is replaced.
void IdMemory::count_reservations(uint32_t uid, const User &user, int change)
{
    // The set has already changed when this runs, so the old count is worked out backwards: going
    // from 2 reservations to 3 replaces (2, uid) by (3, uid). A count of 0 has no pair.
    const size_t now = user.reservations.size();
    const size_t before = change > 0 ? now - 1 : now + 1;
    if (before != 0) {
        by_reserving_.erase({before, uid});
    }
    if (now != 0) {
        by_reserving_.emplace(now, uid);
    }
}

// The id must not be present yet, or its user would be charged twice for it.
void IdMemory::add(uint32_t id, const Entry &entry)
{
    entries_[id] = entry;
    remembered_.insert(id);
    User &user = users_[entry.owner.uid];
    ++user.remembered;
    if (!entry.connected) {
        user.reservations.emplace(entry.owner.last_seen_ms, id);
        count_reservations(entry.owner.uid, user, +1);
        by_deadline_.emplace(entry.until_ns, id);
    }
}

void IdMemory::erase(std::map<uint32_t, Entry>::iterator it)
{
    // The id is copied and the map entry removed last, because the index keys are read through a
    // reference into that entry.
    const uint32_t id = it->first;
    const Entry &entry = it->second;
    auto user = users_.find(entry.owner.uid);
    if (!entry.connected) {
        by_deadline_.erase({entry.until_ns, id});
        user->second.reservations.erase({entry.owner.last_seen_ms, id});
        count_reservations(entry.owner.uid, user->second, -1);
    }
    if (--user->second.remembered == 0) {
        users_.erase(user);
    }
    remembered_.erase(id);
    entries_.erase(it);
}

uint32_t IdMemory::release_oldest(uint32_t uid)
{
    // The user must have a reservation. The set is ordered by last seen, then id, so its first
    // element is the oldest.
    const uint32_t id = users_.at(uid).reservations.begin()->second;
    erase(entries_.find(id));
    return id;
}

size_t IdMemory::remembered_for(uint32_t uid) const
{
    auto it = users_.find(uid);
    return it != users_.end() ? it->second.remembered : 0;
}

std::optional<IdMemory::Entry> IdMemory::find(uint32_t id) const
{
    auto it = entries_.find(id);
    if (it == entries_.end()) {
        return std::nullopt;
    }
    return it->second;
}

bool IdMemory::reserved(uint32_t id, uint64_t now_ns) const
{
    auto it = entries_.find(id);
    return it != entries_.end() && !it->second.connected && now_ns < it->second.until_ns;
}

bool IdMemory::connected(uint32_t id, const IdOwner &owner, uint32_t *released)
{
    *released = 0;
    if (auto it = entries_.find(id); it != entries_.end()) {
        erase(it); // remembered already: its owner is back
    } else if (remembered_for(owner.uid) >= user_capacity_) {
        const auto user = users_.find(owner.uid);
        if (user == users_.end() || user->second.reservations.empty()) {
            return false;
        }
        *released = release_oldest(owner.uid);
    } else if (entries_.size() >= capacity_) {
        // With no reservation anywhere, every remembered id is connected, and those never give
        // way. Otherwise the last pair has the highest count, the higher uid on a tie.
        if (by_reserving_.empty()) {
            return false;
        }
        *released = release_oldest(by_reserving_.rbegin()->second);
    }
    add(id, Entry{owner, true, 0});
    return true;
}

bool IdMemory::disconnected(uint32_t id, uint64_t seen_ms, uint64_t until_ns)
{
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.connected) {
        return false;
    }
    // A copy, since erase ends the entry that the iterator points to.
    Entry entry = it->second;
    erase(it);
    if (until_ns == 0) {
        return true;
    }
    entry.connected = false;
    entry.owner.last_seen_ms = seen_ms;
    entry.until_ns = until_ns;
    add(id, entry);
    return false;
}

void IdMemory::restore(uint32_t id, const std::optional<Entry> &before)
{
    if (auto it = entries_.find(id); it != entries_.end()) {
        erase(it);
    }
    if (before) {
        add(id, *before);
    }
}

std::vector<uint32_t> IdMemory::expire(uint64_t now_ns)
{
    std::vector<uint32_t> gone;
    // Each erase also removes the front pair, which moves the loop on. A deadline equal to now_ns
    // has ended, matching the strict comparison in reserved.
    while (!by_deadline_.empty() && by_deadline_.begin()->first <= now_ns) {
        const uint32_t id = by_deadline_.begin()->second;
        gone.push_back(id);
        erase(entries_.find(id));
    }
    return gone;
}

std::optional<uint64_t> IdMemory::deadline() const
{
    if (by_deadline_.empty()) {
        return std::nullopt;
    }
    return by_deadline_.begin()->first;
}

} // namespace tools
