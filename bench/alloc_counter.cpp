// Counting allocator: forwards to glibc's own entry points and counts each
// call in a per-thread slot.  Nothing here may allocate.
#include "alloc_counter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

#ifndef BENCH_NO_ALLOC_COUNT

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *ptr);
}

namespace {

// The counters only grow and a slot is never handed to a second thread, so the counts of a
// finished thread stay in the process sum.
struct Slot {
    std::atomic<uint64_t> allocs{0};
    std::atomic<uint64_t> frees{0};
};

// Threads past the last slot share the overflow slot with atomic adds.
constexpr unsigned kSlots = 16384;
Slot g_slots[kSlots];
Slot g_overflow;
std::atomic<unsigned> g_next_slot{0};

// The initial-exec model keeps glibc from setting up this variable's storage on first access,
// which could call malloc from inside count() and recurse.
__attribute__((tls_model("initial-exec"))) thread_local Slot *t_slot = nullptr;

Slot *my_slot()
{
    Slot *s = t_slot;
    if (s == nullptr) {
        // A thread's first counted call takes the next index: 16383 gets the last slot of its own,
        // 16384 and above get g_overflow. Relaxed order is enough, since only the uniqueness of
        // the number matters.
        unsigned i = g_next_slot.fetch_add(1, std::memory_order_relaxed);
        s = i < kSlots ? &g_slots[i] : &g_overflow;
        t_slot = s;
    }
    return s;
}

void count(std::atomic<uint64_t> Slot::*field)
{
    Slot *s = my_slot();
    if (s == &g_overflow) {
        (s->*field).fetch_add(1, std::memory_order_relaxed);
    } else {
        // Only the owning thread writes its slot: no locked instruction.
        (s->*field).store((s->*field).load(std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
    }
}

} // namespace

extern "C" {

void *malloc(size_t size)
{
    count(&Slot::allocs);
    return __libc_malloc(size);
}

void *calloc(size_t n, size_t size)
{
    count(&Slot::allocs);
    return __libc_calloc(n, size);
}

void *realloc(void *ptr, size_t size)
{
    // A realloc counts as one allocation and no free, even when the block moves, so allocs minus
    // frees is not the number of live blocks.
    count(&Slot::allocs);
    return __libc_realloc(ptr, size);
}

void free(void *ptr)
{
    if (ptr != nullptr) {
        count(&Slot::frees);
    }
    __libc_free(ptr);
}

void *memalign(size_t alignment, size_t size)
{
    count(&Slot::allocs);
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
    count(&Slot::allocs);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size)
{
    // The mask test finds powers of two: 16 & 15 is 0 and passes, 24 & 23 is 16 and is rejected. A
    // rejected request is not counted and leaves *out untouched.
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) {
        return EINVAL;
    }
    count(&Slot::allocs);
    void *p = __libc_memalign(alignment, size);
    if (p == nullptr) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}

} // extern "C"

namespace bench {

bool alloc_counting_available() { return true; }

AllocCounts alloc_counts_process()
{
    AllocCounts sum;
    unsigned used = g_next_slot.load(std::memory_order_relaxed);
    // The index counter runs on past the table: after 16390 threads the loop reads 16384 slots,
    // and the overflow slot holds the counts of the other six.
    if (used > kSlots) {
        used = kSlots;
    }
    for (unsigned i = 0; i < used; ++i) {
        sum.allocs += g_slots[i].allocs.load(std::memory_order_relaxed);
        sum.frees += g_slots[i].frees.load(std::memory_order_relaxed);
    }
    sum.allocs += g_overflow.allocs.load(std::memory_order_relaxed);
    sum.frees += g_overflow.frees.load(std::memory_order_relaxed);
    return sum;
}

AllocCounts alloc_counts_thread()
{
    Slot *s = my_slot();
    return AllocCounts{s->allocs.load(std::memory_order_relaxed),
                       s->frees.load(std::memory_order_relaxed)};
}

} // namespace bench

#else

namespace bench {

bool alloc_counting_available() { return false; }
AllocCounts alloc_counts_process() { return {}; }
AllocCounts alloc_counts_thread() { return {}; }

} // namespace bench

#endif
