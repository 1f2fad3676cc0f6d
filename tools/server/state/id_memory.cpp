/*
 * Keeps one map of remembered ids and two ordered indexes over the reserved ones, by last-seen
 * time and by deadline. An id is in both indexes while it is reserved and in neither while it is
 * connected. The private reserve and erase keep the three in step.
 */
#include "state/id_memory.h"

namespace tools {

void IdMemory::load(const std::map<uint32_t, IdOwner> &ids, uint64_t deadline_ns)
{
    entries_.clear();
    by_age_.clear();
    by_deadline_.clear();
    for (const auto &[id, owner] : ids) {
        reserve(id, Entry{owner, false, deadline_ns});
    }
}

// The id must not be reserved already, or its old index pairs would stay behind; callers erase or
// clear first.
void IdMemory::reserve(uint32_t id, const Entry &entry)
{
    entries_[id] = entry;
    by_age_.emplace(entry.owner.last_seen_ms, id);
    by_deadline_.emplace(entry.until_ns, id);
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

// The index keys are rebuilt from the entry's own fields, so an entry must be erased before its
// times are changed.
void IdMemory::erase(std::map<uint32_t, Entry>::iterator it)
{
    if (!it->second.connected) {
        by_age_.erase({it->second.owner.last_seen_ms, it->first});
        by_deadline_.erase({it->second.until_ns, it->first});
    }
    entries_.erase(it);
}

bool IdMemory::connected(uint32_t id, const IdOwner &owner, uint32_t *released)
{
    *released = 0;
    auto it = entries_.find(id);
    if (it != entries_.end()) {
        // Dropping the old entry first clears its index pairs, and an id already remembered needs
        // no room from another.
        erase(it);
    } else if (entries_.size() >= capacity_) {
        if (by_age_.empty()) {
            return false;
        }
        *released = by_age_.begin()->second;
        // With reservations last seen at 100 and 200, the one at 100 goes; equal times give up the
        // lower id.
        erase(entries_.find(*released));
    }
    entries_[id] = Entry{owner, true, 0};
    return true;
}

bool IdMemory::disconnected(uint32_t id, uint64_t seen_ms, uint64_t until_ns)
{
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.connected) {
        return false;
    }
    Entry entry = it->second;
    erase(it);
    if (until_ns == 0) {
        return true;
    }
    entry.connected = false;
    entry.owner.last_seen_ms = seen_ms;
    entry.until_ns = until_ns;
    reserve(id, entry);
    return false;
}

void IdMemory::restore(uint32_t id, const std::optional<Entry> &before)
{
    if (auto it = entries_.find(id); it != entries_.end()) {
        erase(it);
    }
    if (before) {
        if (before->connected) {
            entries_[id] = *before;
        } else {
            reserve(id, *before);
        }
    }
}

std::vector<uint32_t> IdMemory::expire(uint64_t now_ns)
{
    std::vector<uint32_t> gone;
    // A deadline equal to now_ns has ended, which matches the strict comparison in reserved().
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
