// A bound on progress rather than on a total: a wait over many events
// (a thousand registrations, a flood draining) fails when none of them has
// happened for the bound, however long the whole batch takes on a busy
// machine, while a stall still fails within the bound.
#ifndef TESTS_SUPPORT_PROGRESS_BOUND_H
#define TESTS_SUPPORT_PROGRESS_BOUND_H

#include <chrono>
#include <cstdint>
#include <functional>

namespace e2e {

// How far a batch has got: any number that changes when one more of its
// events has happened (events done, bytes moved, descriptors left).
using Progress = std::function<uint64_t()>;

class ProgressBound {
public:
    using Clock = std::chrono::steady_clock;

    // Without a measure of progress the bound is a plain deadline.
    ProgressBound(std::chrono::milliseconds bound, Progress progress = {})
        : bound_(bound), progress_(std::move(progress)), last_(measure()),
          since_(Clock::now())
    {
    }
    // The time left before the bound is up; it starts again whenever the
    // measure has moved since the last call.
    std::chrono::milliseconds left()
    {
        const uint64_t now_measure = measure();
        const auto now = Clock::now();
        if (now_measure != last_) {
            last_ = now_measure;
            since_ = now;
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(since_ + bound_ - now);
    }
    bool expired() { return left().count() <= 0; }

private:
    uint64_t measure() const { return progress_ ? progress_() : 0; }

    std::chrono::milliseconds bound_;
    Progress progress_;
    uint64_t last_;
    Clock::time_point since_;
};

} // namespace e2e

#endif
