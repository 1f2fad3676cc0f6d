// Armed events grouped by their argument: an open-addressing table from
// argument to a doubly linked chain (arg_prev/arg_next in the records), so
// cancelling everything that carries one argument costs only those events.
#ifndef TAVO_ARG_INDEX_H
#define TAVO_ARG_INDEX_H

#include <cstddef>
#include <cstdint>

#include "tavo_types.h"

namespace tavo {

class arg_index {
public:
    arg_index() = default;
    ~arg_index();
    arg_index(const arg_index &) = delete;
    arg_index &operator=(const arg_index &) = delete;

    bool link(tavo_event *ev); // false when the table cannot grow
    void unlink(tavo_event *ev);
    tavo_event *first(const void *arg) const;

private:
    struct bucket {
        const void *key;
        tavo_event *head;
    };
    std::size_t find(const void *key) const; // index, or capacity_ when absent
    std::size_t home(const void *key) const;
    bool grow();
    void erase_at(std::size_t i);

    bucket *buckets_ = nullptr;
    std::size_t capacity_ = 0; // a power of two, or 0
    std::size_t used_ = 0;
};

} // namespace tavo

#endif
