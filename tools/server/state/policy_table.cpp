/*
 * Keeps the values in force and, for types added by ordinary users, who is charged for each. An
 * update of a known type just replaces its value, whoever sends it; a new type has to pass the
 * limits in add. The per-user counts are derived from added_by_: add and restore change both
 * together, and load rebuilds the counts.
 */
#include "state/policy_table.h"

#include <algorithm>
#include <utility>

namespace tools {

namespace {

// An eighth of the table, at least one entry, is kept for root and the
// server's own user.
uint32_t reserve_for(uint32_t max_types) { return std::max<uint32_t>(1, max_types / 8); }

} // namespace

PolicyTable::PolicyTable(uint32_t max_types, uint32_t max_types_per_uid, uint32_t server_uid)
    : max_types_(max_types),
      max_types_per_uid_(max_types_per_uid),
      server_uid_(server_uid),
      reserve_(reserve_for(max_types))
{
}

PolicyTable::Update PolicyTable::update(int32_t type, int32_t value, uint32_t uid)
{
    // One lookup serves both cases: when the type is absent, the position found becomes the
    // insertion hint for add.
    const auto at = values_.lower_bound(type);
    if (at != values_.end() && at->first == type) {
        Update u{Outcome::stored, at->second != value, at->second, std::nullopt};
        at->second = value;
        return u;
    }
    return add(at, type, value, uid);
}

// Apart from update, so that the path of a type already present (most
// updates) saves no registers it does not use.
PolicyTable::Update PolicyTable::add(std::map<int32_t, int32_t>::iterator at, int32_t type,
                                     int32_t value, uint32_t uid)
{
    if (values_.size() >= max_types_) {
        return Update{Outcome::table_full, false, std::nullopt, std::nullopt};
    }
    if (!charged(uid)) {
        values_.emplace_hint(at, type, value);
        return Update{Outcome::stored, true, std::nullopt, std::nullopt};
    }
    // With max_types 64 the reserve is 8, so 56 entries are open to users. At 50 entries 6 are
    // still open: a user holding 5 may add one, a user holding 6 may not. Both subtractions are
    // guarded because the values are unsigned, and a loaded table may already exceed the limit.
    const size_t open_to_users = max_types_ > reserve_ ? max_types_ - reserve_ : 0;
    const size_t open = values_.size() < open_to_users ? open_to_users - values_.size() : 0;
    if (open == 0) {
        return Update{Outcome::table_full, false, std::nullopt, std::nullopt};
    }
    const uint32_t held = held_by(uid);
    if (held >= max_types_per_uid_ || held >= open) {
        return Update{Outcome::share_full, false, std::nullopt, std::nullopt};
    }
    ++per_uid_[uid];
    added_by_[type] = uid;
    values_.emplace_hint(at, type, value);
    return Update{Outcome::stored, true, std::nullopt, uid};
}

uint32_t PolicyTable::held_by(uint32_t uid) const
{
    const auto it = per_uid_.find(uid);
    return it != per_uid_.end() ? it->second : 0;
}

std::optional<int32_t> PolicyTable::find(int32_t type) const
{
    const auto it = values_.find(type);
    return it != values_.end() ? std::optional<int32_t>(it->second) : std::nullopt;
}

void PolicyTable::restore(int32_t type, std::optional<int32_t> before)
{
    // A type that existed before keeps its owner, since updating it charged nobody. Only a type
    // that was new gives back its share, and a user whose count reaches 0 leaves the map.
    if (before) {
        values_[type] = *before;
        return;
    }
    values_.erase(type);
    if (const auto it = added_by_.find(type); it != added_by_.end()) {
        if (auto share = per_uid_.find(it->second);
            share != per_uid_.end() && --share->second == 0) {
            per_uid_.erase(share);
        }
        added_by_.erase(it);
    }
}

void PolicyTable::load(std::map<int32_t, int32_t> values, std::map<int32_t, uint32_t> owners)
{
    values_ = std::move(values);
    added_by_ = std::move(owners);
    per_uid_.clear();
    for (const auto &[type, uid] : added_by_) {
        ++per_uid_[uid];
    }
}

} // namespace tools
