// Timers and write-ready events of the master.  Records are the owners'
// (held inside their objects); the master only links them, so arming and
// firing allocate nothing once the heap and tables have grown.
#include <cerrno>
#include <cstring>

#include <sys/timerfd.h>

#include "master_internal.h"

namespace tavo {
namespace {

// Every armed record hangs in the by_arg index, and also either in the timer heap or on its
// descriptor's list of write events. Arming stamps it with a rising seq; firing takes it out of
// these structures before calling its function, so that function may arm the same record again.
// Both firing paths compare seq with a limit to leave records armed meanwhile for a later pass.
// Write records carry this value in slot while they are on a descriptor's list, and 0 once off it.
constexpr uint32_t kOnFdList = 1;

// Takes ev out of the doubly linked list. With s null the neighbours are still joined; head and
// tail move only if they point at ev.
void fd_list_unlink(fd_slot *s, tavo_event *ev)
{
    if (ev->fd_prev != nullptr) {
        ev->fd_prev->fd_next = ev->fd_next;
    } else if (s != nullptr && s->writes == ev) {
        s->writes = ev->fd_next;
    }
    if (ev->fd_next != nullptr) {
        ev->fd_next->fd_prev = ev->fd_prev;
    } else if (s != nullptr && s->writes_tail == ev) {
        s->writes_tail = ev->fd_prev;
    }
    ev->fd_prev = nullptr;
    ev->fd_next = nullptr;
    ev->slot = 0;
}

// Takes an armed record out of every structure; `armed` is cleared last.
void disarm(tavo_master *m, tavo_event *ev)
{
    if (ev->kind == KIND_TIMER) {
        m->timers.remove(ev);
    } else if (ev->kind == KIND_WRITE && ev->slot == kOnFdList) {
        fd_slot *s = slot_of(m, ev->fd, false);
        fd_list_unlink(s, ev);
        // The last waiting writer is gone, so the descriptor's epoll interest is worked out again.
        if (s != nullptr && s->writes == nullptr) {
            io_update(m, ev->fd);
        }
    }
    m->by_arg.unlink(ev);
    ev->kind = KIND_NONE;
    ev->armed = 0;
}

// Fills in the record and links it by arg. When this returns false the caller must reset kind;
// armed is still 0, so a later cancel does nothing.
bool arm_common(tavo_master *m, tavo_event *ev, tavo_thread_func fn, void *arg, int fd,
                const char *name, uint32_t kind)
{
    ev->master = m;
    ev->func = fn;
    ev->arg = arg;
    ev->fd = fd;
    ev->name = name;
    ev->kind = kind;
    ev->seq = m->next_seq++;
    ev->fd_prev = nullptr;
    ev->fd_next = nullptr;
    return m->by_arg.link(ev);
}

} // namespace

void program_timerfd(tavo_master *m)
{
    tavo_event *top = m->timers.top();
    if (top == nullptr) {
        return; // a wake-up already programmed is harmless: nothing fires
    }
    // Zero means that no wake-up is recorded as programmed.
    if (m->timer_programmed_ns != 0 && m->timer_programmed_ns <= top->deadline_ns) {
        return; // an earlier wake-up comes first and reprograms then
    }
    itimerspec wake_at{};
    // A deadline of 2500000000 ns becomes 2 s and 500000000 ns. The time is absolute, so one
    // already past wakes the loop at once.
    wake_at.it_value.tv_sec = static_cast<time_t>(top->deadline_ns / 1000000000ull);
    wake_at.it_value.tv_nsec = static_cast<long>(top->deadline_ns % 1000000000ull);
    if (timerfd_settime(m->timerfd, TFD_TIMER_ABSTIME, &wake_at, nullptr) == 0) {
        m->timer_programmed_ns = top->deadline_ns;
    }
}

int fire_expired_timers(tavo_master *m)
{
    // Timers armed by the functions below wait for the next iteration, so a
    // zero-interval timer that re-arms itself cannot hold the loop.
    const uint64_t seq_limit = m->next_seq;
    const uint64_t now = monotonic_ns();
    int fired = 0;
    while (tavo_event *ev = m->timers.top()) {
        if (ev->deadline_ns > now || ev->seq >= seq_limit) {
            break;
        }
        // Disarmed before the call, and ev is not touched after it: the function may re-arm the
        // record or free the object holding it.
        disarm(m, ev);
        ++fired;
        if (ev->func != nullptr) {
            ev->func(ev);
        }
    }
    return fired;
}

void fire_write_events(tavo_master *m, int fd, uint64_t seq_limit)
{
    for (;;) {
        // Looked up afresh each round, and the list walked from its head, because the last
        // function may have cancelled other records or detached the list.
        fd_slot *s = slot_of(m, fd, false);
        if (s == nullptr) {
            return;
        }
        tavo_event *ev = s->writes;
        while (ev != nullptr && ev->seq >= seq_limit) {
            ev = ev->fd_next;
        }
        if (ev == nullptr) {
            return;
        }
        fd_list_unlink(s, ev);
        m->by_arg.unlink(ev);
        ev->kind = KIND_NONE;
        ev->armed = 0;
        if (ev->func != nullptr) {
            ev->func(ev);
        }
    }
}

// Empties the descriptor's list without calling anyone. With slot at 0, a later cancel leaves the
// descriptor's list and interest alone, even if the number is in use again.
void write_events_detach(tavo_master *m, int fd)
{
    fd_slot *s = slot_of(m, fd, false);
    if (s == nullptr) {
        return;
    }
    while (tavo_event *ev = s->writes) {
        fd_list_unlink(s, ev); // stays armed until its owner cancels it
    }
}

} // namespace tavo

using namespace tavo;

extern "C" {

int tavo_thread_insert_timer(struct tavo_master *master, tavo_event *ev,
                             tavo_thread_func fn, void *arg, uint32_t interval_s,
                             uint32_t msec) noexcept
{
    if (master == nullptr || ev == nullptr || fn == nullptr) {
        return -EINVAL;
    }
    if (ev->armed != 0) {
        return -EBUSY;
    }
    // With interval_s 2 and msec 500 the deadline is 2500000000 ns from now.
    ev->deadline_ns = monotonic_ns() + static_cast<uint64_t>(interval_s) * 1000000000ull +
                      static_cast<uint64_t>(msec) * 1000000ull;
    if (!arm_common(master, ev, fn, arg, -1, nullptr, KIND_TIMER)) {
        ev->kind = KIND_NONE;
        return -ENOMEM;
    }
    if (!master->timers.push(ev)) {
        // Undoes the link made by arm_common, so a failed call leaves nothing pointing at the
        // record.
        master->by_arg.unlink(ev);
        ev->kind = KIND_NONE;
        return -ENOMEM;
    }
    ev->armed = 1;
    program_timerfd(master);
    return 0;
}

int tavo_thread_insert_write(struct tavo_master *master, tavo_event *ev,
                             tavo_thread_func fn, void *arg, int fd, const char *name) noexcept
{
    if (master == nullptr || ev == nullptr || fn == nullptr || fd < 0) {
        return -EINVAL;
    }
    if (ev->armed != 0) {
        return -EBUSY;
    }
    fd_slot *s = slot_of(master, fd, true);
    if (s == nullptr || !arm_common(master, ev, fn, arg, fd, name, KIND_WRITE)) {
        ev->kind = KIND_NONE;
        return -ENOMEM;
    }
    // Appended at the tail, so writers on one descriptor fire in the order they were armed.
    ev->fd_prev = s->writes_tail;
    if (s->writes_tail != nullptr) {
        s->writes_tail->fd_next = ev;
    } else {
        s->writes = ev;
    }
    s->writes_tail = ev;
    ev->slot = kOnFdList;
    ev->armed = 1;
    const int err = io_update(master, fd);
    // Success is judged by whether the descriptor is now watched, not by err alone.
    if (!s->in_epoll) {
        // Not a descriptor epoll can watch (closed, or a regular file).
        disarm(master, ev);
        return -(err != 0 ? err : EBADF);
    }
    return 0;
}

void tavo_thread_cancel(tavo_event *ev) noexcept
{
    if (ev == nullptr || ev->armed == 0 || ev->master == nullptr) {
        return;
    }
    disarm(ev->master, ev);
}

void tavo_thread_cancel_arg_check(struct tavo_master *master, void *arg) noexcept
{
    if (master == nullptr) {
        return;
    }
    // Ends because disarm unlinks the record that first just returned; timers and write events go
    // alike, including detached ones.
    while (tavo_event *ev = master->by_arg.first(arg)) {
        disarm(master, ev);
    }
}

} // extern "C"
