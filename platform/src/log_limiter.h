// Rate limit of log lines, per kind of line.  A kind is one call site, told
// apart by its format string.  Each kind may write a burst of lines at once,
// then a few a second; lines beyond that are only counted, and the count is
// reported in one line just before the kind's next line that is written.
// Memory is fixed: a table of kinds, and one shared row once it is full.
#ifndef TAVO_LOG_LIMITER_H
#define TAVO_LOG_LIMITER_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace tavo {

// Where a kind's lines go: kept for the line that reports what it withheld.
struct log_origin {
    int priority = 0;
    int value = 0;
    char module[32] = {};
    char level[16] = {};
};

struct log_admission {
    bool write = false;      // the line goes out
    uint64_t suppressed = 0; // lines of its kind withheld before it: report them first
};

class log_limiter {
public:
    static constexpr uint32_t kBurst = 10;     // lines at once
    static constexpr uint32_t kPerSecond = 2;  // then this many a second
    static constexpr std::size_t kKinds = 256; // kinds told apart

    // Decides on one line of `kind` at monotonic time now_ms; module and
    // level are kept (cut to size) when it is the first one withheld.
    log_admission admit(const void *kind, uint64_t now_ms, int priority = 0,
                        const char *module = "", const char *level = "", int value = 0);
    // Calls report(origin, count) for every kind that has withheld lines
    // since its last line, and counts them as reported.
    template <typename Report>
    void take_withheld(Report &&report)
    {
        for (row &r : rows_) {
            take(r, report);
        }
        take(shared_, report);
    }
    // Forgets every kind (a new log destination starts afresh).
    void reset();

private:
    // Credit is counted in thousandths of a line: a line costs kCost, and
    // every millisecond earns kPerSecond.
    static constexpr uint64_t kCost = 1000;
    static constexpr uint64_t kCreditMax = uint64_t{kBurst} * kCost;

    struct row {
        const void *kind = nullptr;
        bool used = false;
        uint64_t credit = 0;
        uint64_t stamp_ms = 0;      // when credit was last brought up to date
        uint64_t suppressed = 0;
        log_origin origin;
    };
    template <typename Report>
    static void take(row &r, Report &report)
    {
        if (r.used && r.suppressed > 0) {
            report(static_cast<const log_origin &>(r.origin), r.suppressed);
            r.suppressed = 0;
        }
    }
    row &find(const void *kind, uint64_t now_ms);

    std::array<row, kKinds> rows_{};
    row shared_{}; // every kind that finds the table full
};

} // namespace tavo

#endif
