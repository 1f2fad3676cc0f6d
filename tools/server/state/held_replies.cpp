#include "state/held_replies.h"

#include <new>

namespace tools {
namespace {

// A watch only waits to be cancelled; release comes long before this.
constexpr uint32_t kWatchSeconds = 3600;

int watch_expired(struct tavo_thread *) { return 0; }

} // namespace

bool HeldReplies::hold(pwd_policy_mse *mse, const HeldReply &reply)
{
    try {
        // A connection's frames are handed over one after another, so its
        // replies mostly follow each other: one watch serves the run.
        if (used_ == 0 || watches_[used_ - 1]->mse != mse || watches_[used_ - 1]->ev.armed == 0) {
            if (used_ == watches_.size()) {
                watches_.push_back(std::make_unique<Watch>());
            }
            Watch &w = *watches_[used_];
            w.mse = mse;
            if (tavo_thread_insert_timer(master_, &w.ev, watch_expired, mse, kWatchSeconds, 0) <
                0) {
                return false;
            }
            ++used_;
        }
        items_.push_back(Item{used_ - 1, reply});
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

void HeldReplies::forget()
{
    for (size_t i = 0; i < used_; ++i) {
        if (watches_[i]->ev.armed != 0) {
            tavo_thread_cancel(&watches_[i]->ev);
        }
        watches_[i]->mse = nullptr;
    }
    used_ = 0;
    items_.clear();
}

} // namespace tools
