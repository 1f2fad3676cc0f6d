// A bound on how many lines one source of log lines writes: at most `burst`
// lines in any window of `window_ms`; the lines held back are counted and the
// next line written says how many there were.
#ifndef TAVO_LOG_RATE_H
#define TAVO_LOG_RATE_H

#include <cstdint>

namespace tavo {

class log_rate {
public:
    constexpr log_rate(uint32_t burst, uint32_t window_ms)
        : burst_(burst), window_ns_(uint64_t{window_ms} * 1000000u)
    {
    }

    // Whether a line may be written at now_ns.  When it may, *held is the
    // number of lines held back since the last one written.
    bool allow(uint64_t now_ns, uint64_t *held)
    {
        if (written_ == 0 || now_ns - window_start_ns_ >= window_ns_) {
            window_start_ns_ = now_ns;
            written_ = 0;
        }
        if (written_ >= burst_) {
            ++held_;
            return false;
        }
        ++written_;
        *held = held_;
        held_ = 0;
        return true;
    }

private:
    uint32_t burst_;
    uint64_t window_ns_;
    uint64_t window_start_ns_ = 0;
    uint32_t written_ = 0;
    uint64_t held_ = 0;
};

} // namespace tavo

#endif
