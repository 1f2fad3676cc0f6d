/*
 * Stores the set as maximal runs that neither overlap nor touch; insert merges neighbours and
 * erase splits a run to keep it so, and first_absent depends on it.
 */
#include "state/id_runs.h"

#include <iterator>

namespace tools {

std::map<uint32_t, uint32_t>::const_iterator IdRuns::run_of(uint32_t id) const
{
    // The last run starting at or before id is the only one that can hold it.
    auto it = runs_.upper_bound(id);
    if (it == runs_.begin()) {
        return runs_.end();
    }
    --it;
    return it->second >= id ? it : runs_.end();
}

bool IdRuns::contains(uint32_t id) const { return run_of(id) != runs_.end(); }

void IdRuns::insert(uint32_t id)
{
    if (contains(id)) {
        return;
    }
    uint32_t first = id;
    uint32_t last = id;
    // With runs 1-3 and 5-7, inserting 4 takes over the end 7 and then the start 1, leaving 1-7.
    // The two guards keep id + 1 and id - 1 from wrapping.
    if (id != UINT32_MAX) {
        if (auto next = runs_.find(id + 1); next != runs_.end()) {
            last = next->second;
            runs_.erase(next);
        }
    }
    if (id != 0) {
        if (auto prev = run_of(id - 1); prev != runs_.end()) {
            first = prev->first;
        }
    }
    runs_[first] = last;
}

void IdRuns::erase(uint32_t id)
{
    const auto it = run_of(id);
    if (it == runs_.end()) {
        return;
    }
    const uint32_t first = it->first;
    const uint32_t last = it->second;
    runs_.erase(it);
    // Removing 4 from 1-7 leaves 1-3 and 5-7; removing an end leaves one run.
    if (first < id) {
        runs_[first] = id - 1;
    }
    if (id < last) {
        runs_[id + 1] = last;
    }
}

uint32_t IdRuns::first_absent(uint32_t from) const
{
    const auto it = run_of(from);
    if (it == runs_.end()) {
        return from;
    }
    // Runs are kept maximal: the id after one is never in the set.
    return it->second == UINT32_MAX ? 0 : it->second + 1;
}

} // namespace tools
