/*
 * Remembers which owner holds a client id, both for connected clients and for loaded ids that are
 * kept back until a deadline. entries_ holds all of them; by_age_ indexes just the unconnected
 * ones by last-seen time, and the two must change together. erase() keeps that rule when a single
 * entry is removed.
 */
#include "server/id_memory.h"

namespace tools {

void IdMemory::load(const std::map<uint32_t, IdOwner> &ids, uint64_t deadline_ns)
{
    entries_.clear();
    by_age_.clear();
    deadline_ns_ = deadline_ns;
    for (const auto &[id, owner] : ids) {
        entries_[id] = Entry{owner, false};
        by_age_.emplace(owner.last_seen_ms, id);
    }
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
    return it != entries_.end() && !it->second.connected && now_ns < deadline_ns_;
}

void IdMemory::erase(std::map<uint32_t, Entry>::iterator it)
{
    // Must come first, as the key is read through the iterator that entries_.erase() invalidates.
    if (!it->second.connected) {
        by_age_.erase({it->second.owner.last_seen_ms, it->first});
    }
    entries_.erase(it);
}

bool IdMemory::connected(uint32_t id, const IdOwner &owner, uint32_t *released)
{
    *released = 0;
    auto it = entries_.find(id);
    if (it != entries_.end()) {
        // The old entry goes first so that its by_age_ key does not outlive it. The id leaves and
        // returns, so no other has to make room.
        erase(it);
    } else if (entries_.size() >= capacity_) {
        // With no unconnected id to give up, the call fails and changes no entry.
        if (by_age_.empty()) {
            return false;
        }
        *released = by_age_.begin()->second;
        erase(entries_.find(*released));
    }
    entries_[id] = Entry{owner, true};
    return true;
}

bool IdMemory::disconnected(uint32_t id)
{
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.connected) {
        return false;
    }
    erase(it);
    return true;
}

void IdMemory::restore(uint32_t id, const std::optional<Entry> &before)
{
    if (auto it = entries_.find(id); it != entries_.end()) {
        erase(it);
    }
    if (before) {
        entries_[id] = *before;
        if (!before->connected) {
            by_age_.emplace(before->owner.last_seen_ms, id);
        }
    }
}

std::vector<uint32_t> IdMemory::expire(uint64_t now_ns)
{
    std::vector<uint32_t> gone;
    if (now_ns < deadline_ns_) {
        return gone;
    }
    for (const auto &[seen, id] : by_age_) {
        gone.push_back(id);
        // Not through erase(), which would change by_age_ while this loop walks it.
        entries_.erase(id);
    }
    by_age_.clear();
    return gone;
}

std::optional<uint64_t> IdMemory::deadline() const
{
    if (by_age_.empty()) {
        return std::nullopt;
    }
    return deadline_ns_;
}

} // namespace tools
