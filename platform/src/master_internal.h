// The event master's private record, shared by the loop, the scheduler and
// the transport.  Nothing outside platform/ sees it.
#ifndef TAVO_MASTER_INTERNAL_H
#define TAVO_MASTER_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <vector>

#include "arg_index.h"
#include "rx_buffer.h"
#include "tavo.h"
#include "timer_heap.h"

namespace tavo {

// Called with the epoll event mask when a watched descriptor is ready.
using io_handler = void (*)(void *ctx, uint32_t events);
// Reads the descriptor once without waiting and hands over what came, as
// the read handler would; true when anything came (bytes, the end of the
// stream, an error), false when the socket was empty or is not read now.
// What busy-polling spins on while one connection carries the traffic.
using spin_handler = bool (*)(void *ctx);

enum event_kind : uint32_t { KIND_NONE = 0, KIND_TIMER = 1, KIND_WRITE = 2 };

// One registration per descriptor: the transport's read handler and the
// write events armed on it share it, so read and write interest combine.
// A cache line each: a power-of-two size keeps the table's indexing shifts.
struct alignas(64) fd_slot {
    uint32_t gen = 0;        // bumped when the descriptor is released
    uint32_t registered = 0; // interest currently given to epoll, 0: none
    bool in_epoll = false;
    bool want_read = false;
    bool want_write = false; // the owner itself waits for writability
    // epoll refused the interest io_update last asked for: asked again
    // after the descriptor's next event.
    bool stale = false;
    io_handler handler = nullptr;
    spin_handler spin = nullptr; // optional, for busy-polling on this descriptor
    void *ctx = nullptr;
    tavo_event *writes = nullptr; // armed write events, oldest first
    tavo_event *writes_tail = nullptr;
};

} // namespace tavo

struct tavo_master {
    int epfd = -1;
    int timerfd = -1;
    int wakefd = -1;                   // eventfd written by tavo_master_stop
    std::atomic<int> stop_requested{0};
    uint64_t timer_programmed_ns = 0;  // deadline given to timerfd, 0: none
    // Busy-polling: after an iteration that dispatched I/O the loop polls
    // without blocking until busy_until_ns before it sleeps; 0: off.
    uint64_t busy_poll_ns = 0;
    uint64_t busy_until_ns = 0;
    // The one descriptor whose input the last iterations dispatched, while
    // no other's was: the window spins on it (see spin_handler).  -1: none.
    int hot_fd = -1;
    uint32_t hot_gen = 0;
    int last_input_fd = -1; // the one descriptor of the last report with input
    uint32_t last_input_gen = 0;
    // Written by the loop's thread only, read from any (diagnostics).
    std::atomic<uint64_t> busy_polls{0};
    std::atomic<uint64_t> busy_hits{0};
    std::atomic<uint64_t> blocking_waits{0};
    uint64_t next_seq = 1;             // insertion order of events
    std::vector<tavo::fd_slot> fds;    // indexed by descriptor
    tavo::timer_heap timers;
    tavo::arg_index by_arg;
    // Lent to one server connection at a time while its readiness report is
    // read and dispatched: idle connections hold no receive buffer.
    tavo::rx_scratch rx_scratch;
    void (*iteration_end)(void *ctx) = nullptr; // tavo_master_set_iteration_end
    void *iteration_end_ctx = nullptr;
};

namespace tavo {

uint64_t monotonic_ns();

// Read handler for fd; interest as given.  0, or a negative errno.
int io_watch(tavo_master *m, int fd, io_handler fn, void *ctx, bool want_read, bool want_write);
void io_want(tavo_master *m, int fd, bool want_read, bool want_write);
// Lets busy-polling spin on fd with fn (called with the handler's ctx).
void io_spin(tavo_master *m, int fd, spin_handler fn);
// Before the owner closes fd: drops the registration and detaches write
// events still armed on it (they stay armed until cancelled, never fire).
void io_unwatch(tavo_master *m, int fd);

// Scheduler internals used by the loop.
void write_events_detach(tavo_master *m, int fd);
void fire_write_events(tavo_master *m, int fd, uint64_t seq_limit);
int fire_expired_timers(tavo_master *m); // number fired
void program_timerfd(tavo_master *m);
// Recomputes and applies the epoll interest of fd: 0, or the errno with
// which epoll refused it (asked again at the next update).
int io_update(tavo_master *m, int fd);
fd_slot *slot_of(tavo_master *m, int fd, bool grow);

// The slot of a descriptor the table already covers, else null.
inline fd_slot *find_slot(tavo_master *m, int fd)
{
    const auto index = static_cast<std::size_t>(fd);
    return fd >= 0 && index < m->fds.size() ? &m->fds[index] : nullptr;
}

} // namespace tavo

#endif
