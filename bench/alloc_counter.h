// Heap allocation counts of this process.  The bench binary interposes
// malloc and friends (alloc_counter.cpp); each thread counts in its own
// slot, so counting costs no shared cache line, and a reader sums the slots.
#ifndef BENCH_ALLOC_COUNTER_H
#define BENCH_ALLOC_COUNTER_H

#include <cstdint>

namespace bench {

struct AllocCounts {
    uint64_t allocs = 0; // malloc, calloc, realloc, aligned allocations
    uint64_t frees = 0;  // free of a non-null pointer
};

// False when the counter is not built in (sanitizer builds bind malloc
// themselves): the counts then stay zero and are reported as unavailable.
bool alloc_counting_available();
// Sum over every thread of the process, since the process started.
AllocCounts alloc_counts_process();
// The calling thread's own counts.
AllocCounts alloc_counts_thread();

} // namespace bench

#endif
