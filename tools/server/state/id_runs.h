// A set of client ids kept as runs of consecutive ids, so that the lowest id
// outside it from a starting point is found in logarithmic time however
// many ids it holds.
#ifndef TOOLS_SERVER_STATE_ID_RUNS_H
#define TOOLS_SERVER_STATE_ID_RUNS_H

#include <cstddef>
#include <cstdint>
#include <map>

namespace tools {

class IdRuns {
public:
    // Adding an id already there, or removing one that is not, changes nothing.
    void insert(uint32_t id);
    void erase(uint32_t id);
    bool contains(uint32_t id) const;
    // The lowest id >= from that is not in the set; 0 when none is left below 2^32.
    uint32_t first_absent(uint32_t from) const;
    void clear() { runs_.clear(); }
    size_t runs() const { return runs_.size(); }

private:
    // The run holding id, or end().
    std::map<uint32_t, uint32_t>::const_iterator run_of(uint32_t id) const;

    std::map<uint32_t, uint32_t> runs_; // first id -> last id, both in the set
};

} // namespace tools

#endif
