// The two clocks the tools read: the wall clock for what is stored or shown
// to people, the monotonic clock for deadlines and durations.
#ifndef TOOLS_COMMON_CLOCK_H
#define TOOLS_COMMON_CLOCK_H

#include <chrono>
#include <cstdint>

namespace tools {

// Milliseconds since the epoch.
inline uint64_t wall_clock_ms()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// Nanoseconds of the monotonic clock.
inline uint64_t monotonic_ns()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

inline uint64_t monotonic_ms() { return monotonic_ns() / 1000000u; }

} // namespace tools

#endif
