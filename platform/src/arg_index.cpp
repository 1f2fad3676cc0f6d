/*
 * Keeps events with the same argument on one chain, reached through a table probed linearly from
 * the argument's hash. A null head marks an empty bucket, so a null argument is an ordinary key.
 * link() keeps the table at most half full, so each probe meets an empty bucket and ends. An
 * event's arg must not change while it is linked, since unlink() may look the bucket up by it.
 */
#include "arg_index.h"

#include <cstdlib>

namespace tavo {

arg_index::~arg_index() { std::free(buckets_); }

std::size_t arg_index::home(const void *key) const
{
    // Fibonacci hashing spreads aligned pointers over the table.
    auto h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key)) * 0x9E3779B97F4A7C15ull;
    // Pointers aligned to 16 leave the product's low four bits zero; masking those would put them
    // all in bucket 0 of a 16-bucket table. Needs a nonzero capacity_.
    return static_cast<std::size_t>(h >> 32) & (capacity_ - 1);
}

std::size_t arg_index::find(const void *key) const
{
    if (capacity_ == 0) {
        return 0;
    }
    for (std::size_t i = home(key);; i = (i + 1) & (capacity_ - 1)) {
        if (buckets_[i].head == nullptr) {
            return capacity_;
        }
        if (buckets_[i].key == key) {
            return i;
        }
    }
}

bool arg_index::grow()
{
    std::size_t new_cap = capacity_ ? capacity_ * 2 : 16;
    auto *fresh = static_cast<bucket *>(std::calloc(new_cap, sizeof(bucket)));
    if (fresh == nullptr) {
        return false;
    }
    bucket *old = buckets_;
    std::size_t old_cap = capacity_;
    buckets_ = fresh;
    capacity_ = new_cap;
    for (std::size_t i = 0; i < old_cap; ++i) {
        if (old[i].head != nullptr) {
            std::size_t j = home(old[i].key);
            while (buckets_[j].head != nullptr) {
                j = (j + 1) & (capacity_ - 1);
            }
            buckets_[j] = old[i];
        }
    }
    std::free(old);
    return true;
}

bool arg_index::link(tavo_event *ev)
{
    ev->arg_prev = nullptr;
    ev->arg_next = nullptr;
    std::size_t i = find(ev->arg);
    if (capacity_ != 0 && i != capacity_) {
        tavo_event *head = buckets_[i].head;
        ev->arg_next = head;
        head->arg_prev = ev;
        buckets_[i].head = ev;
        return true;
    }
    // Counts the bucket about to be added: with 16 buckets the eighth argument fits and the ninth
    // doubles the table. On failure ev stays unlinked and the table is unchanged.
    if ((used_ + 1) * 2 > capacity_ && !grow()) {
        return false;
    }
    i = home(ev->arg);
    while (buckets_[i].head != nullptr) {
        i = (i + 1) & (capacity_ - 1);
    }
    buckets_[i].key = ev->arg;
    buckets_[i].head = ev;
    ++used_;
    return true;
}

void arg_index::erase_at(std::size_t i)
{
    // Backward-shift deletion keeps probe chains intact without tombstones.
    buckets_[i].head = nullptr;
    buckets_[i].key = nullptr;
    --used_;
    std::size_t j = i;
    for (;;) {
        j = (j + 1) & (capacity_ - 1);
        if (buckets_[j].head == nullptr) {
            return;
        }
        std::size_t h = home(buckets_[j].key);
        // Move j back to i when its home does not lie in (i, j].
        bool stays = (i <= j) ? (i < h && h <= j) : (i < h || h <= j);
        // With 16 buckets, a gap at 15 and an entry at 0: home 15 moves it into the gap, home 0
        // leaves it in place.
        if (!stays) {
            buckets_[i] = buckets_[j];
            buckets_[j].head = nullptr;
            buckets_[j].key = nullptr;
            i = j;
        }
    }
}

void arg_index::unlink(tavo_event *ev)
{
    if (ev->arg_prev != nullptr) {
        ev->arg_prev->arg_next = ev->arg_next;
        if (ev->arg_next != nullptr) {
            ev->arg_next->arg_prev = ev->arg_prev;
        }
    } else {
        std::size_t i = find(ev->arg);
        // An event already unlinked also has a null arg_prev; comparing the head keeps a second
        // unlink from removing another event's chain.
        if (capacity_ != 0 && i != capacity_ && buckets_[i].head == ev) {
            if (ev->arg_next != nullptr) {
                ev->arg_next->arg_prev = nullptr;
                buckets_[i].head = ev->arg_next;
            } else {
                erase_at(i);
            }
        }
    }
    ev->arg_prev = nullptr;
    ev->arg_next = nullptr;
}

tavo_event *arg_index::first(const void *arg) const
{
    std::size_t i = find(arg);
    return (capacity_ != 0 && i != capacity_) ? buckets_[i].head : nullptr;
}

} // namespace tavo
