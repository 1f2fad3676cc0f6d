// Faults a real socket or allocator does not produce on demand.  The server
// tests link with -Wl,--wrap for malloc, calloc, realloc and send, so the
// library's allocations and send calls pass through here; unscripted calls
// go to the real functions.
#ifndef TESTS_SERVER_SYSCALL_FAULTS_H
#define TESTS_SERVER_SYSCALL_FAULTS_H

#include <cstddef>

namespace syscall_faults {

// Let `skip` allocations (malloc, calloc or realloc) succeed, then fail the next `count`.
void fail_malloc(int skip, int count = 1);
// Failures fail_malloc asked for that no allocation has met yet.
int malloc_failures_left();
// The next send writes at most `max_bytes` of what it is given.
void cut_next_send(size_t max_bytes);
// The next send fails with `err` and writes nothing.
void fail_next_send(int err);
// Number of send calls since the last reset.
int send_calls();
void reset();

} // namespace syscall_faults

#endif
