#include "syscall_faults.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>

extern "C" void *__real_malloc(size_t size);
extern "C" void *__real_calloc(size_t count, size_t size);
extern "C" void *__real_realloc(void *ptr, size_t size);
extern "C" ssize_t __real_send(int fd, const void *buf, size_t len, int flags);

namespace {
int g_malloc_skip = 0;
int g_malloc_fail = 0;
enum class SendFault { none, cut, fail };
SendFault g_send_fault = SendFault::none;
size_t g_send_cut = 0;
int g_send_errno = 0;
int g_send_calls = 0;
} // namespace

namespace syscall_faults {
void fail_malloc(int skip, int count)
{
    g_malloc_skip = skip;
    g_malloc_fail = count;
}
void cut_next_send(size_t max_bytes)
{
    g_send_fault = SendFault::cut;
    g_send_cut = max_bytes;
}
void fail_next_send(int err)
{
    g_send_fault = SendFault::fail;
    g_send_errno = err;
}
int malloc_failures_left() { return g_malloc_fail; }
int send_calls() { return g_send_calls; }
void reset()
{
    g_malloc_skip = 0;
    g_malloc_fail = 0;
    g_send_fault = SendFault::none;
    g_send_calls = 0;
}
} // namespace syscall_faults

namespace {
bool allocation_fails()
{
    // Skips are used up only while failures are pending. With skip 2 and count 1, two allocations
    // succeed, the third fails and the fourth succeeds again.
    if (g_malloc_fail <= 0) {
        return false;
    }
    if (g_malloc_skip > 0) {
        g_malloc_skip--;
        return false;
    }
    g_malloc_fail--;
    return true;
}
} // namespace

extern "C" void *__wrap_malloc(size_t size)
{
    return allocation_fails() ? nullptr : __real_malloc(size);
}

// An optimising compiler may turn malloc followed by clearing into calloc.
extern "C" void *__wrap_calloc(size_t count, size_t size)
{
    return allocation_fails() ? nullptr : __real_calloc(count, size);
}

extern "C" void *__wrap_realloc(void *ptr, size_t size)
{
    // As with a real failure, the old block stays allocated and unchanged.
    return allocation_fails() ? nullptr : __real_realloc(ptr, size);
}

extern "C" ssize_t __wrap_send(int fd, const void *buf, size_t len, int flags)
{
    g_send_calls++;
    const SendFault fault = g_send_fault;
    // Cleared before use, so a fault touches one send only, even when the cut below does not
    // apply.
    g_send_fault = SendFault::none;
    if (fault == SendFault::fail) {
        errno = g_send_errno;
        return -1;
    }
    // With a cut of 10, a send of 100 bytes passes on 10, while one of 8 goes through whole.
    if (fault == SendFault::cut && len > g_send_cut) {
        len = g_send_cut;
    }
    return __real_send(fd, buf, len, flags);
}
