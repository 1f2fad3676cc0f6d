// The event master: one epoll instance holding every watched descriptor, a
// timerfd for the timer heap and an eventfd for stop requests.  The epoll
// descriptor itself is what an embedding loop polls.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "logger_internal.h"
#include "master_internal.h"

namespace tavo {
namespace {

constexpr int kMaxEventsPerWait = 64;
constexpr uint32_t kTimerTag = 0xFFFFFFFEu;
constexpr uint32_t kWakeTag = 0xFFFFFFFFu;

uint64_t pack(uint32_t gen, uint32_t fd) { return (static_cast<uint64_t>(gen) << 32) | fd; }

int epoll_add(int epfd, int fd, uint32_t events, uint64_t data)
{
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = data;
    return epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
}

void drain_counter(int fd)
{
    uint64_t value;
    while (read(fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

constexpr const char kBusyPollEnv[] = "PWD_POLICY_BUSY_POLL_US";

// The initial busy-poll window of every master, from the environment, for
// programs that cannot call tavo_master_set_busy_poll.  A value that is
// not a number of microseconds in range is ignored, with a log line.
uint32_t busy_poll_from_env()
{
    const char *text = std::getenv(kBusyPollEnv);
    if (text == nullptr || *text == '\0') {
        return 0;
    }
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || text[0] < '0' || text[0] > '9' ||
        v > TAVO_BUSY_POLL_MAX_US) {
        log_line(LOG_PRIORITY_WARNING,
                 "[TAVO] ignoring %s=%s: not a number of microseconds from 0 to %u\n",
                 kBusyPollEnv, text, TAVO_BUSY_POLL_MAX_US);
        return 0;
    }
    return static_cast<uint32_t>(v);
}

void bump(std::atomic<uint64_t> &counter)
{
    // One writer, the loop's thread: no read-modify-write needed.
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// No descriptor is hot, and the next report with input starts the count.
void forget_input(tavo_master *m)
{
    m->hot_fd = -1;
    m->last_input_fd = -1;
}

// Spins of the hot descriptor between two looks at every other event (and
// the timers) in a busy-poll window: a few microseconds at most.
constexpr int kSpinsPerPoll = 8;

// The hot descriptor's spin, if it still has one.
fd_slot *hot_slot(tavo_master *m)
{
    fd_slot *s = find_slot(m, m->hot_fd);
    return s != nullptr && s->gen == m->hot_gen && s->spin != nullptr ? s : nullptr;
}

// Spins on the hot descriptor up to kSpinsPerPoll times; true when a spin
// handed something over.
bool spin_hot(tavo_master *m)
{
    for (int i = 0; i < kSpinsPerPoll; ++i) {
        fd_slot *s = hot_slot(m);
        if (s == nullptr) {
            return false;
        }
        if (s->spin(s->ctx)) {
            return true;
        }
    }
    return false;
}

// epoll_wait, preceded by non-blocking polls while a busy-poll window is
// open: with a hot descriptor, reads of it and now and then a look at all
// the others; else epoll_wait(0).  The caller's timeout bounds the polls
// and the wait together.  *spun: a spin of the hot descriptor dispatched
// input (the result is 0 then).
int wait_for_events(tavo_master *m, epoll_event *events, int timeout_ms, bool *spun)
{
    *spun = false;
    if (timeout_ms != 0 && m->busy_until_ns != 0) {
        const uint64_t start = monotonic_ns();
        const uint64_t deadline =
            timeout_ms > 0 ? start + static_cast<uint64_t>(timeout_ms) * 1000000ull : UINT64_MAX;
        const uint64_t until = std::min(m->busy_until_ns, deadline);
        uint64_t now = start;
        while (now < until) {
            bump(m->busy_polls);
            if (spin_hot(m)) {
                bump(m->busy_hits);
                *spun = true;
                return 0;
            }
            const int n = epoll_wait(m->epfd, events, kMaxEventsPerWait, 0);
            if (n != 0) {
                if (n > 0) {
                    bump(m->busy_hits);
                }
                return n;
            }
            now = monotonic_ns();
        }
        if (now >= m->busy_until_ns) {
            // The window ran out without work: sleep until there is some.
            m->busy_until_ns = 0;
        }
        if (timeout_ms > 0) {
            if (now >= deadline) {
                return 0;
            }
            timeout_ms = static_cast<int>((deadline - now + 999999ull) / 1000000ull);
        }
    }
    if (timeout_ms != 0) {
        bump(m->blocking_waits);
    }
    return epoll_wait(m->epfd, events, kMaxEventsPerWait, timeout_ms);
}

} // namespace

uint64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

fd_slot *slot_of(tavo_master *m, int fd, bool grow)
{
    if (fd < 0) {
        return nullptr;
    }
    auto index = static_cast<std::size_t>(fd);
    if (index >= m->fds.size()) {
        if (!grow) {
            return nullptr;
        }
        try {
            std::size_t want = m->fds.size() ? m->fds.size() : 64;
            while (want <= index) {
                want *= 2;
            }
            m->fds.resize(want);
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
    }
    return &m->fds[index];
}

namespace {

uint32_t interest_of(const fd_slot *s)
{
    uint32_t want = 0;
    if (s->want_read) {
        want |= EPOLLIN | EPOLLRDHUP;
    }
    if (s->want_write || s->writes != nullptr) {
        want |= EPOLLOUT;
    }
    return want;
}

bool interest_current(const fd_slot *s) { return s->in_epoll && interest_of(s) == s->registered; }

// 0, or the errno with which epoll refused the interest.
int apply_interest(tavo_master *m, int fd, fd_slot *s)
{
    const uint32_t want = interest_of(s);
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = pack(s->gen, static_cast<uint32_t>(fd));
    if (s->in_epoll) {
        if (epoll_ctl(m->epfd, EPOLL_CTL_MOD, fd, &ev) == 0) {
            s->registered = want;
            return 0;
        }
        if (errno != ENOENT) {
            return errno;
        }
        // The descriptor was closed and reused behind our back.
        s->in_epoll = false;
    }
    if (epoll_ctl(m->epfd, EPOLL_CTL_ADD, fd, &ev) == 0 ||
        (errno == EEXIST && epoll_ctl(m->epfd, EPOLL_CTL_MOD, fd, &ev) == 0)) {
        s->in_epoll = true;
        s->registered = want;
        return 0;
    }
    return errno;
}

} // namespace

int io_update(tavo_master *m, int fd)
{
    fd_slot *s = find_slot(m, fd);
    if (s == nullptr) {
        return 0;
    }
    const int err = interest_current(s) ? 0 : apply_interest(m, fd, s);
    s->stale = !interest_current(s);
    return err;
}

int io_watch(tavo_master *m, int fd, io_handler fn, void *ctx, bool want_read, bool want_write)
{
    fd_slot *s = slot_of(m, fd, true);
    if (s == nullptr) {
        return -ENOMEM;
    }
    s->handler = fn;
    s->ctx = ctx;
    s->want_read = want_read;
    s->want_write = want_write;
    const int err = io_update(m, fd);
    if (!s->in_epoll) {
        // Closed, or not a descriptor epoll can watch: epoll_ctl said which.
        s->handler = nullptr;
        s->ctx = nullptr;
        return -(err != 0 ? err : EBADF);
    }
    return 0;
}

void io_spin(tavo_master *m, int fd, spin_handler fn)
{
    if (fd_slot *s = find_slot(m, fd); s != nullptr && s->handler != nullptr) {
        s->spin = fn;
    }
}

void io_want(tavo_master *m, int fd, bool want_read, bool want_write)
{
    fd_slot *s = find_slot(m, fd);
    if (s == nullptr || s->handler == nullptr) {
        return;
    }
    s->want_read = want_read;
    s->want_write = want_write;
    io_update(m, fd);
}

void io_unwatch(tavo_master *m, int fd)
{
    fd_slot *s = find_slot(m, fd);
    if (s == nullptr) {
        return;
    }
    write_events_detach(m, fd);
    if (s->in_epoll) {
        epoll_ctl(m->epfd, EPOLL_CTL_DEL, fd, nullptr);
    }
    uint32_t gen = s->gen + 1;
    *s = fd_slot{};
    s->gen = gen; // events of this batch for the old owner are dropped
}

namespace {

// After the handler of fd saw mask: write events it makes due, then the
// registration the slot now needs.  gen is the slot's at the event.
void settle_slot(tavo_master *m, int fd, uint32_t gen, uint32_t mask, uint64_t seq_limit)
{
    fd_slot *s = find_slot(m, fd);
    if (s->writes != nullptr && (mask & (EPOLLOUT | EPOLLHUP | EPOLLERR))) {
        fire_write_events(m, fd, seq_limit);
        s = find_slot(m, fd);
        if (s == nullptr || s->gen != gen) {
            return;
        }
    }
    if (s->writes == nullptr && s->handler == nullptr && s->in_epoll) {
        // Only write events used this descriptor: forget it entirely.
        epoll_ctl(m->epfd, EPOLL_CTL_DEL, fd, nullptr);
        s->in_epoll = false;
        s->registered = 0;
    } else {
        io_update(m, fd); // also clears a refusal that no longer holds
    }
}

} // namespace

} // namespace tavo

using namespace tavo;

extern "C" {

struct tavo_master *tavo_master_create(void) noexcept
{
    auto *m = new (std::nothrow) tavo_master;
    if (m == nullptr) {
        return nullptr;
    }
    m->epfd = epoll_create1(EPOLL_CLOEXEC);
    m->timerfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    m->wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m->epfd < 0 || m->timerfd < 0 || m->wakefd < 0 ||
        epoll_add(m->epfd, m->timerfd, EPOLLIN, pack(0, kTimerTag)) != 0 ||
        epoll_add(m->epfd, m->wakefd, EPOLLIN, pack(0, kWakeTag)) != 0) {
        log_line(LOG_PRIORITY_ERR, "[TAVO] cannot create the event master: %s\n",
                 std::strerror(errno));
        tavo_master_destroy(m);
        return nullptr;
    }
    m->busy_poll_ns = static_cast<uint64_t>(busy_poll_from_env()) * 1000ull;
    return m;
}

void tavo_master_destroy(struct tavo_master *m) noexcept
{
    if (m == nullptr) {
        return;
    }
    while (tavo_event *ev = m->timers.top()) {
        tavo_thread_cancel(ev);
    }
    for (std::size_t fd = 0; fd < m->fds.size(); ++fd) {
        while (m->fds[fd].writes != nullptr) {
            tavo_thread_cancel(m->fds[fd].writes);
        }
    }
    for (int fd : {m->epfd, m->timerfd, m->wakefd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    delete m;
}

int tavo_master_run_once(struct tavo_master *m, int timeout_ms) noexcept
{
    if (m == nullptr) {
        return -EINVAL;
    }
    epoll_event events[kMaxEventsPerWait];
    bool spun = false;
    int n = wait_for_events(m, events, timeout_ms, &spun);
    if (n < 0) {
        return errno == EINTR ? 0 : -errno;
    }
    // Write events armed from now on wait for the next readiness report.
    const uint64_t seq_limit = m->next_seq;
    int handled = spun ? 1 : 0;
    bool timer_due = false;
    int input_fds = 0; // descriptors whose input was dispatched, and the last
    int input_fd = -1;
    uint32_t input_gen = 0;
    for (int i = 0; i < n; ++i) {
        const uint32_t tag = static_cast<uint32_t>(events[i].data.u64);
        const uint32_t gen = static_cast<uint32_t>(events[i].data.u64 >> 32);
        const uint32_t mask = events[i].events;
        if (tag == kTimerTag) {
            drain_counter(m->timerfd);
            m->timer_programmed_ns = 0;
            timer_due = true;
            continue;
        }
        if (tag == kWakeTag) {
            drain_counter(m->wakefd);
            continue;
        }
        const int fd = static_cast<int>(tag);
        fd_slot *s = find_slot(m, fd);
        if (s == nullptr || s->gen != gen) {
            continue; // released earlier in this batch
        }
        ++handled;
        uint32_t handler_mask = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
        if (s->want_write) {
            handler_mask |= EPOLLOUT;
        }
        if (s->handler != nullptr && (mask & handler_mask) != 0) {
            if ((mask & EPOLLIN) != 0) {
                ++input_fds;
                input_fd = fd;
                input_gen = gen;
            }
            s->handler(s->ctx, mask);
            s = find_slot(m, fd); // the handler may have grown the table
            if (s == nullptr || s->gen != gen) {
                continue;
            }
        }
        // Every change of interest goes through io_update, so with no write
        // events and a handler the registration is as wanted unless epoll
        // refused it.
        if (s->writes != nullptr || s->handler == nullptr || s->stale) {
            settle_slot(m, fd, gen, mask, seq_limit);
        }
    }
    if (input_fds > 0 && m->busy_poll_ns != 0) {
        // Hot: the one connection with input in two reports in a row.  With
        // several connections taking turns no single one is spun on.  Only
        // a busy-poll window spins, so without one nothing is tracked.
        const bool again = input_fds == 1 && input_fd == m->last_input_fd &&
                           input_gen == m->last_input_gen;
        m->hot_fd = again ? input_fd : -1;
        m->hot_gen = input_gen;
        m->last_input_fd = input_fds == 1 ? input_fd : -1;
        m->last_input_gen = input_gen;
    }
    const bool dispatched_io = handled > 0;
    if (timer_due || (!m->timers.empty() && m->timers.top()->deadline_ns <= monotonic_ns())) {
        handled += fire_expired_timers(m);
        program_timerfd(m);
    }
    if ((n > 0 || spun) && m->iteration_end != nullptr) {
        m->iteration_end(m->iteration_end_ctx);
    }
    if (dispatched_io && m->busy_poll_ns != 0) {
        // I/O now makes more I/O soon likely (the peer's next request, the
        // reply to what was just sent).  Timers alone predict nothing.
        m->busy_until_ns = monotonic_ns() + m->busy_poll_ns;
    }
    return handled;
}

int tavo_master_run(struct tavo_master *m) noexcept
{
    if (m == nullptr) {
        return -EINVAL;
    }
    while (m->stop_requested.exchange(0) == 0) {
        if (const int r = tavo_master_run_once(m, -1); r < 0) {
            log_line(LOG_PRIORITY_ERR, "[TAVO] event loop failed: %s\n", std::strerror(-r));
            return r;
        }
    }
    return 0;
}

void tavo_master_stop(struct tavo_master *m) noexcept
{
    if (m == nullptr) {
        return;
    }
    // Only an atomic store and write(2): both are async-signal-safe.
    m->stop_requested.store(1);
    uint64_t one = 1;
    ssize_t r = write(m->wakefd, &one, sizeof one);
    (void)r;
}

int tavo_master_fd(const struct tavo_master *m) noexcept { return m ? m->epfd : -EINVAL; }

void tavo_master_set_iteration_end(struct tavo_master *m, void (*fn)(void *ctx), void *ctx) noexcept
{
    if (m == nullptr) {
        return;
    }
    m->iteration_end = fn;
    m->iteration_end_ctx = fn != nullptr ? ctx : nullptr;
}

int tavo_master_set_busy_poll(struct tavo_master *m, uint32_t usec) noexcept
{
    if (m == nullptr || usec > TAVO_BUSY_POLL_MAX_US) {
        return -EINVAL;
    }
    if (m->busy_poll_ns == 0) {
        // Reports seen while polling was off were not tracked: a hot
        // descriptor is found afresh.
        forget_input(m);
    }
    m->busy_poll_ns = static_cast<uint64_t>(usec) * 1000ull;
    if (usec == 0) {
        m->busy_until_ns = 0;
    } else if (m->busy_until_ns != 0) {
        // A window already open keeps its start; only its length changes.
        m->busy_until_ns = std::min(m->busy_until_ns, monotonic_ns() + m->busy_poll_ns);
    }
    return 0;
}

uint32_t tavo_master_get_busy_poll(const struct tavo_master *m) noexcept
{
    return m != nullptr ? static_cast<uint32_t>(m->busy_poll_ns / 1000ull) : 0;
}

void tavo_master_get_wait_stats(const struct tavo_master *m,
                                struct tavo_master_wait_stats *out) noexcept
{
    if (out == nullptr) {
        return;
    }
    *out = tavo_master_wait_stats{};
    if (m != nullptr) {
        out->busy_polls = m->busy_polls.load(std::memory_order_relaxed);
        out->busy_hits = m->busy_hits.load(std::memory_order_relaxed);
        out->blocking_waits = m->blocking_waits.load(std::memory_order_relaxed);
    }
}

} // extern "C"
