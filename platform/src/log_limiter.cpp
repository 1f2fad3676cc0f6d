#include "log_limiter.h"

#include <algorithm>
#include <cstdio>
#include <cstdint>

namespace tavo {

log_limiter::row &log_limiter::find(const void *kind, uint64_t now_ms)
{
    // Format strings are literals: their addresses differ in the low bits
    // by a few bytes, so mix the bits before taking the index.
    uint64_t h = reinterpret_cast<uintptr_t>(kind);
    h ^= h >> 17;
    h *= 0x9e3779b97f4a7c15ull;
    h ^= h >> 29;
    row *r = &shared_;
    for (std::size_t probe = 0; probe < kKinds; ++probe) {
        row &candidate = rows_[(h + probe) % kKinds];
        if (!candidate.used || candidate.kind == kind) {
            r = &candidate;
            break;
        }
    }
    if (!r->used) {
        *r = row{kind, true, kCreditMax, now_ms, 0, log_origin{}};
    }
    return *r;
}

log_admission log_limiter::admit(const void *kind, uint64_t now_ms, int priority,
                                 const char *module, const char *level, int value)
{
    row &r = find(kind, now_ms);
    if (now_ms > r.stamp_ms) {
        // Bounded before multiplying: a long quiet spell cannot overflow.
        const uint64_t elapsed = std::min<uint64_t>(now_ms - r.stamp_ms, kCreditMax);
        r.credit = std::min(kCreditMax, r.credit + elapsed * kPerSecond);
        r.stamp_ms = now_ms;
    }
    if (r.credit < kCost) {
        if (r.suppressed++ == 0) {
            r.origin.priority = priority;
            r.origin.value = value;
            std::snprintf(r.origin.module, sizeof r.origin.module, "%s", module);
            std::snprintf(r.origin.level, sizeof r.origin.level, "%s", level);
        }
        return {};
    }
    r.credit -= kCost;
    log_admission a;
    a.write = true;
    a.suppressed = r.suppressed;
    r.suppressed = 0;
    return a;
}

void log_limiter::reset()
{
    rows_.fill(row{});
    shared_ = row{};
}

} // namespace tavo
