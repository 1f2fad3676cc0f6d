/*
 * Holds one value for each type and charges each type added by update() to the uid that added it.
 * An update of a present type skips the quotas, while a new one goes through add(), which checks
 * both bounds before it records anything lasting. values_, added_by_ and per_uid_ must change
 * together, because restore() relies on the last two to give a share back.
 */
#include "server/policy_table.h"

#include <utility>

namespace tools {

PolicyTable::PolicyTable(uint32_t max_types, uint32_t max_types_per_uid)
    : max_types_(max_types), max_types_per_uid_(max_types_per_uid)
{
}

PolicyTable::Update PolicyTable::update(int32_t type, int32_t value, uint32_t uid)
{
    const auto at = values_.lower_bound(type);
    // Any uid may overwrite a present type; the charge stays with whoever added it.
    if (at != values_.end() && at->first == type) {
        Update u{Outcome::stored, at->second != value, at->second};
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
        return Update{Outcome::table_full, false, std::nullopt};
    }
    uint32_t &share = per_uid_[uid];
    if (share >= max_types_per_uid_) {
        return Update{Outcome::share_full, false, std::nullopt};
    }
    ++share;
    added_by_[type] = uid;
    // The hint is still valid, since values_ has not changed since lower_bound().
    values_.emplace_hint(at, type, value);
    return Update{Outcome::stored, true, std::nullopt};
}

std::optional<int32_t> PolicyTable::find(int32_t type) const
{
    const auto it = values_.find(type);
    return it != values_.end() ? std::optional<int32_t>(it->second) : std::nullopt;
}

void PolicyTable::restore(int32_t type, std::optional<int32_t> before)
{
    if (before) {
        values_[type] = *before;
        return;
    }
    values_.erase(type);
    // Loaded types have no entry here, so erasing one gives back no share.
    if (const auto it = added_by_.find(type); it != added_by_.end()) {
        if (auto share = per_uid_.find(it->second);
            share != per_uid_.end() && --share->second == 0) {
            per_uid_.erase(share);
        }
        added_by_.erase(it);
    }
}

void PolicyTable::load(std::map<int32_t, int32_t> values)
{
    values_ = std::move(values);
    added_by_.clear();
    per_uid_.clear();
}

} // namespace tools
