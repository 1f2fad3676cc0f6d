/*
 * Heap order is restored by moving records along parent and child links. Each position is written
 * through place(), which keeps a record's slot in step with its index, and remove() relies on that
 * to find its record. Only pointers are held, and no record is freed here.
 */
#include "timer_heap.h"

#include <cassert>
#include <new>

namespace tavo {

bool timer_heap::push(tavo_event *ev)
{
    try {
        items_.push_back(ev);
    } catch (const std::bad_alloc &) {
        return false;
    }
    place(items_.size() - 1, ev);
    sift_up(items_.size() - 1);
    return true;
}

void timer_heap::remove(tavo_event *ev)
{
    std::size_t i = ev->slot;
    if (i >= items_.size() || items_[i] != ev) {
        return;
    }
    assert(ev->armed != 0 && "only an armed timer is in the heap");
    tavo_event *last = items_.back();
    items_.pop_back();
    if (last == ev) {
        return;
    }
    // The former last leaf may come from another subtree, so it can belong above or below position
    // i. sift_up may move it, hence last->slot for the second pass.
    place(i, last);
    sift_up(i);
    sift_down(last->slot);
}

void timer_heap::sift_up(std::size_t i)
{
    tavo_event *ev = items_[i];
    while (i > 0) {
        std::size_t parent = (i - 1) / 2;
        if (!before(ev, items_[parent])) {
            break;
        }
        place(i, items_[parent]);
        i = parent;
    }
    place(i, ev);
}

void timer_heap::sift_down(std::size_t i)
{
    tavo_event *ev = items_[i];
    const std::size_t n = items_.size();
    for (;;) {
        std::size_t child = 2 * i + 1;
        if (child >= n) {
            break;
        }
        if (child + 1 < n && before(items_[child + 1], items_[child])) {
            ++child;
        }
        if (!before(items_[child], ev)) {
            break;
        }
        place(i, items_[child]);
        i = child;
    }
    place(i, ev);
}

} // namespace tavo
