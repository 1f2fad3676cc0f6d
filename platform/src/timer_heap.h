// Binary min-heap of armed timers keyed by (deadline, insertion order).
// Each record keeps its heap position in `slot`, so removal is O(log n).
#ifndef TAVO_TIMER_HEAP_H
#define TAVO_TIMER_HEAP_H

#include <cstddef>
#include <vector>

#include "tavo_types.h"

namespace tavo {

class timer_heap {
public:
    bool push(tavo_event *ev); // false when it cannot grow
    void remove(tavo_event *ev);
    tavo_event *top() const { return items_.empty() ? nullptr : items_.front(); }
    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    tavo_event *at(std::size_t i) const { return items_[i]; }

private:
    static bool before(const tavo_event *a, const tavo_event *b)
    {
        return a->deadline_ns != b->deadline_ns ? a->deadline_ns < b->deadline_ns
                                                : a->seq < b->seq;
    }
    void place(std::size_t i, tavo_event *ev)
    {
        items_[i] = ev;
        ev->slot = static_cast<uint32_t>(i);
    }
    void sift_up(std::size_t i);
    void sift_down(std::size_t i);

    std::vector<tavo_event *> items_;
};

} // namespace tavo

#endif
