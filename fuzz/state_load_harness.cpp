#include <cstdlib>

#include "fuzz_harness.h"
#include "state/state_records.h"

namespace fuzz {

namespace {

[[noreturn]] void broken() { std::abort(); }

} // namespace

// What the server's loader does with a state file's bytes.  Whatever the
// bytes, a replay that succeeds accounts for every byte, stays within the
// limits, and loads an image that a compact file reproduces exactly.
int run_state_load(const uint8_t *data, size_t size)
{
    tools::ReplayLimits limits;
    limits.max_policies = 64;
    limits.max_ids = 64;
    const tools::ReplayResult r = tools::replay_state(data, size, limits);
    if (!r.ok) {
        if (r.problem.empty()) {
            broken();
        }
        return 0;
    }
    if (r.good_bytes + r.torn_bytes != size || r.good_bytes < tools::kStateHeaderSize ||
        r.image.policies.size() > limits.max_policies || r.image.ids.size() > limits.max_ids ||
        r.image.ids.count(0) != 0) {
        broken();
    }
    const std::vector<uint8_t> compact = tools::encode_image(r.image);
    const tools::ReplayResult again = tools::replay_state(compact.data(), compact.size(), limits);
    if (!again.ok || again.torn_bytes != 0 || again.image.policies != r.image.policies ||
        again.image.ids != r.image.ids) {
        broken();
    }
    return 0;
}

} // namespace fuzz
