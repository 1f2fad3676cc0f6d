// Message server: listens on a Unix stream socket path and keeps one message
// entry per accepted connection.  Entries are read like clients: the read
// callback (slot 3) sees only whole frames, impossible headers, or the end
// of the stream.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "callback_guard.h"
#include "connection_fd.h"
#include "connection_limits.h"
#include "logger_internal.h"
#include "master_internal.h"
#include "frame_delivery.h"
#include "read_pause.h"
#include "peer_trust.h"
#include "rx_buffer.h"
#include "server_listener.h"
#include "socket_path.h"
#include "tavo.h"

namespace tavo {
namespace {

constexpr uint32_t kDefaultFrameTimeoutMs = 3000;
constexpr mode_t kDefaultSocketMode = 0600;
constexpr uint32_t kAcceptPauseMs = 100; // after running out of descriptors
constexpr int kAcceptsPerWakeup = 64;
// Frames one connection is handed per turn of the loop: a peer with many
// requests buffered cannot make the others wait for all of them.
constexpr uint32_t kFramesPerTurn = 32;

// The library refers weakly to the optional message_server_adopt_listener,
// and a weak reference takes no member out of an archive: this strong one
// brings it into every static link that takes the message server.
[[gnu::used]] int (*const adopt_listener_kept)(message_server *, int) TAVO_NOEXCEPT =
    &message_server_adopt_listener;

using accepted_fn = int (*)(message_server *, message_entry *, int);
using readable_fn = int (*)(message_server *, message_entry *, int);
using gone_fn = int (*)(message_server *, message_entry *);

struct server_impl;

struct entry_impl {
    message_entry pub; // first: the library sees only this part
    server_impl *srv = nullptr; // null once detached from its server
    entry_impl *prev = nullptr;
    entry_impl *next = nullptr;
    ucred cred{};
    bool has_cred = false;
    int busy = 0;
    bool dead = false; // released by its owner while busy
    tavo_event frame_timer{};
    read_pause reading;
    rx_buffer rx;
    connection_fd conn; // after rx, which it lends; empty once closed
    // Connection limits: the deadline (registering, then idleness) and
    // whether the entry is counted for its user.
    tavo_event deadline_timer{};
    uint64_t since_ns = 0; // accept, then registration or the last frame
    bool registered = false;
    bool counted = false;
};
static_assert(offsetof(entry_impl, pub) == 0, "the visible part must come first");

struct server_impl {
    message_server pub; // first
    tavo_master *master = nullptr;
    char path[kMaxSocketPath + 1] = {};
    message_callback cb[4] = {};
    int backlog = SOMAXCONN;
    mode_t mode = kDefaultSocketMode;
    uint32_t frame_timeout_ms = kDefaultFrameTimeoutMs;
    int listen_fd = -1;
    dev_t sock_dev = 0;
    ino_t sock_ino = 0;
    entry_impl *entries = nullptr;
    uint32_t entry_count = 0;
    tavo_event resume_timer{};
    accept_gate gate;
    connection_limits limits;
    message_server_close_stats closes{};
    int busy = 0;
    bool dead = false;
};
static_assert(offsetof(server_impl, pub) == 0, "the visible part must come first");

server_impl *impl_of(message_server *ms) { return reinterpret_cast<server_impl *>(ms); }
entry_impl *impl_of(message_entry *me) { return reinterpret_cast<entry_impl *>(me); }

// Both the entry and its server stay allocated while a callback runs; the
// entry is let go first.
struct hold {
    explicit hold(entry_impl *e) noexcept : server(e->srv), entry(e) {}
    callback_guard<server_impl> server; // declared first: released last
    callback_guard<entry_impl> entry;
};

unsigned uid_of(const entry_impl *e) { return connection_limits::uid_of(e->cred, e->has_cred); }

void unlink_entry(entry_impl *e)
{
    server_impl *s = e->srv;
    if (s == nullptr) {
        return;
    }
    if (e->prev != nullptr) {
        e->prev->next = e->next;
    } else {
        s->entries = e->next;
    }
    if (e->next != nullptr) {
        e->next->prev = e->prev;
    }
    e->prev = e->next = nullptr;
    --s->entry_count;
    if (e->counted) {
        s->limits.count_out(uid_of(e));
        e->counted = false;
    }
    e->srv = nullptr;
}

void close_entry(entry_impl *e)
{
    if (!e->conn) {
        return;
    }
    tavo_thread_cancel(&e->frame_timer);
    tavo_thread_cancel(&e->deadline_timer);
    read_pause_release(&e->reading);
    e->conn.reset();
    e->pub.fd = -1;
}

// Releases an entry now or, while one of its callbacks runs, when it returns.
void release_entry(entry_impl *e)
{
    unlink_entry(e);
    release_when_idle(e);
}

// Closes the entry, reports it gone once (slot 1) and releases it: after
// slot 1 returns no callback is made for it again.
void drop_entry(entry_impl *e)
{
    if (!e->conn || e->dead) {
        return;
    }
    server_impl *s = e->srv;
    close_entry(e);
    {
        hold h(e);
        if (auto fn = reinterpret_cast<gone_fn>(s->cb[MESSAGE_CB_DISCONNECTED])) {
            fn(&s->pub, &e->pub);
        }
        if (!e->dead) {
            release_entry(e);
        }
    }
}

int on_frame_timeout(tavo_event *ev)
{
    auto *e = static_cast<entry_impl *>(ev->arg);
    server_impl *s = e->srv;
    ++s->closes.stalled;
    log_line(LOG_PRIORITY_WARNING,
             "[TAVO] server %s: partial frame from fd %d of uid %u not completed within %u ms, "
             "closing\n",
             s->path, e->pub.fd, uid_of(e), s->frame_timeout_ms);
    drop_entry(e);
    return 0;
}

// A header whose length no frame can have: the stream cannot be followed
// past it, so its connection ends.
void drop_bad_length(entry_impl *e, uint32_t length)
{
    server_impl *s = e->srv;
    ++s->closes.bad_length;
    log_line(LOG_PRIORITY_WARNING,
             "[TAVO] server %s: fd %d of uid %u sent a frame header with the impossible length "
             "%u, closing\n",
             s->path, e->pub.fd, uid_of(e), length);
    drop_entry(e);
}

int on_deadline(tavo_event *ev);

void arm_deadline(entry_impl *e, uint64_t now_ns)
{
    server_impl *s = e->srv;
    const uint64_t due = s->limits.due_ns(e->registered, e->since_ns);
    if (due == 0 || e->deadline_timer.armed != 0) {
        return;
    }
    const uint64_t wait_ms = due > now_ns ? (due - now_ns + 999999u) / 1000000u : 0;
    tavo_thread_insert_timer(s->master, &e->deadline_timer, on_deadline, e,
                             static_cast<uint32_t>(wait_ms / 1000),
                             static_cast<uint32_t>(wait_ms % 1000));
}

// Frames move the idle deadline without touching the timer: when it fires
// early it is armed again for what is left.
int on_deadline(tavo_event *ev)
{
    auto *e = static_cast<entry_impl *>(ev->arg);
    server_impl *s = e->srv;
    const uint64_t now = monotonic_ns();
    const uint64_t due = s->limits.due_ns(e->registered, e->since_ns);
    if (due == 0) {
        return 0;
    }
    if (due > now) {
        arm_deadline(e, now);
        return 0;
    }
    const connection_limits::deadline kind = s->limits.applies(e->registered);
    const unsigned uid = uid_of(e);
    const unsigned after_ms = s->limits.timeout_ms(kind);
    if (kind == connection_limits::deadline::unregistered) {
        ++s->limits.stats.closed_unregistered;
        log_line(LOG_PRIORITY_WARNING,
                 "[TAVO] server %s: fd %d of uid %u did not register within %u ms, closing\n",
                 s->path, e->pub.fd, uid, after_ms);
    } else {
        ++s->limits.stats.closed_idle;
        log_line(LOG_PRIORITY_INFO, "[TAVO] server %s: fd %d of uid %u idle for %u ms, closing\n",
                 s->path, e->pub.fd, uid, after_ms);
    }
    drop_entry(e);
    return 0;
}

int on_reading_resumed(tavo_event *ev);

bool socket_has_bytes(int fd)
{
    int pending = 0;
    return ioctl(fd, FIONREAD, &pending) == 0 && pending > 0;
}

// Hands the read callback every whole frame that is buffered.  The caller
// holds the entry.
void deliver_frames(entry_impl *e)
{
    server_impl *s = e->srv;
    auto fn = reinterpret_cast<readable_fn>(s->cb[MESSAGE_CB_READABLE]);
    uint32_t budget = kFramesPerTurn;
    const delivery_result res = tavo::deliver_frames(
        &e->rx, fn != nullptr,
        [&] { return !e->dead && e->conn && !s->dead && !e->reading.paused && budget > 0; },
        [&] {
            --budget;
            return fn(&s->pub, &e->pub, e->pub.fd);
        },
        [&](drop_reason why) {
            if (why.bad_length) {
                drop_bad_length(e, why.length);
            } else {
                drop_entry(e);
            }
        });
    const bool served_out = budget == 0 && !e->dead && e->conn && !s->dead && !e->reading.paused;
    if (served_out && !socket_has_bytes(e->pub.fd)) {
        // Its turn is over: the rest waits for the other connections.  With
        // bytes still in the socket the loop reports it again by itself.
        read_pause_kick(&e->reading, s->master, on_reading_resumed, e);
    }
    if (!res.ended || served_out) {
        if (res.delivered &&
            s->limits.applies(e->registered) == connection_limits::deadline::idle) {
            e->since_ns = monotonic_ns();
        }
        rearm_frame_timer(&e->rx, res.delivered, &e->frame_timer, s->master, on_frame_timeout, e,
                          s->frame_timeout_ms);
    }
}

// Gives the scratch back, the bytes of a partial frame moved into storage
// of the entry's own; without that storage the stream cannot go on in
// step, and the connection is closed.  False when it was.
bool keep_rest_or_close(entry_impl *e)
{
    if (rx_keep_rest(&e->rx)) {
        return true;
    }
    log_line(LOG_PRIORITY_ERR,
             "[TAVO] server %s: no memory to keep a partial frame from fd %d, closing\n",
             e->srv->path, e->pub.fd);
    drop_entry(e);
    return false;
}

// After a read: the frames to the callback, then what is left of a frame
// kept by the entry.  The caller holds the entry.
void serve_buffered(entry_impl *e)
{
    server_impl *s = e->srv;
    deliver_frames(e);
    if (e->dead || !e->conn || s->dead) {
        return; // closing released what it held
    }
    keep_rest_or_close(e);
}

void on_entry_io(void *ctx, uint32_t events)
{
    auto *e = static_cast<entry_impl *>(ctx);
    if (e->dead || !e->conn || (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) {
        return;
    }
    hold h(e);
    server_impl *s = e->srv;
    if (e->reading.paused) {
        // Not read while paused; a hang-up still ends the connection.
        if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
            drop_entry(e);
        }
        return;
    }
    // Read into the master's scratch; only a partial frame is kept per entry.
    rx_fill(&e->rx, &s->master->rx_scratch);
    serve_buffered(e);
}

// Busy-polling's read of a hot connection: as a readiness report would,
// but an empty socket leaves everything as it was.
bool spin_entry(void *ctx)
{
    auto *e = static_cast<entry_impl *>(ctx);
    if (e->dead || !e->conn || e->reading.paused) {
        return false;
    }
    hold h(e);
    if (rx_fill(&e->rx, &e->srv->master->rx_scratch) == fill_result::nothing) {
        // Nothing new, but a partial frame kept from before went through
        // the scratch; closing the connection is something done.
        return !keep_rest_or_close(e);
    }
    serve_buffered(e);
    return true;
}

// After a resume: the frames that waited, then the socket again.
int on_reading_resumed(tavo_event *ev)
{
    on_entry_io(ev->arg, EPOLLIN);
    return 0;
}

int on_resume_accepting(tavo_event *ev)
{
    auto *s = static_cast<server_impl *>(ev->arg);
    if (s->listen_fd >= 0) {
        io_want(s->master, s->listen_fd, true, false);
    }
    return 0;
}

void pause_accepting(server_impl *s, int err)
{
    log_line(LOG_PRIORITY_ERR, "[TAVO] server %s: accept: %s; pausing accepts for %u ms\n",
             s->path, std::strerror(err), kAcceptPauseMs);
    io_want(s->master, s->listen_fd, false, false);
    if (s->resume_timer.armed == 0) {
        tavo_thread_insert_timer(s->master, &s->resume_timer, on_resume_accepting, s, 0,
                                 kAcceptPauseMs);
    }
}

void admit(server_impl *s, int fd)
{
    ucred cred{};
    bool has_cred = false;
    if (!admit_peer(s->gate, fd, s->path, &cred, &has_cred)) {
        ++s->limits.stats.refused_filter;
        close(fd);
        return;
    }
    // Descriptors are given out lowest first: all below fd are open.
    const uint64_t in_use = std::max<uint64_t>(static_cast<uint64_t>(fd) + 1,
                                               static_cast<uint64_t>(s->listen_fd) + 2 +
                                                   s->entry_count);
    if (!s->limits.admit(fd, cred, has_cred, in_use, connection_limits::descriptor_limit(),
                          s->path)) {
        close(fd);
        return;
    }
    auto *e = new (std::nothrow) entry_impl;
    if (e == nullptr) {
        log_line(LOG_PRIORITY_ERR, "[TAVO] server %s: no memory for a connection\n", s->path);
        close(fd);
        return;
    }
    e->pub.fd = fd;
    e->pub.user = nullptr;
    e->cred = cred;
    e->has_cred = has_cred;
    e->conn = connection_fd(s->master, unique_fd(fd), &e->rx, on_entry_io, e, true, false);
    if (!e->conn) {
        log_line(LOG_PRIORITY_ERR, "[TAVO] server %s: cannot watch fd %d: %s\n", s->path, fd,
                 std::strerror(errno));
        delete e;
        return;
    }
    io_spin(s->master, fd, spin_entry);
    e->srv = s;
    e->next = s->entries;
    if (s->entries != nullptr) {
        s->entries->prev = e;
    }
    s->entries = e;
    ++s->entry_count;
    e->counted = s->limits.count_in(connection_limits::uid_of(cred, has_cred));
    if (!e->counted) {
        log_line(LOG_PRIORITY_ERR, "[TAVO] server %s: no memory for a connection\n", s->path);
        close_entry(e);
        release_entry(e);
        return;
    }
    e->since_ns = monotonic_ns();
    arm_deadline(e, e->since_ns);
    hold h(e);
    if (auto fn = reinterpret_cast<accepted_fn>(s->cb[MESSAGE_CB_CONNECTED])) {
        int r = fn(&s->pub, &e->pub, fd);
        if (r < 0 && !e->dead && e->conn) {
            // The owner could not take the connection: nothing hangs on it,
            // so it ends without a disconnect report.
            close_entry(e);
            release_entry(e);
        }
    }
}

void on_listen_io(void *ctx, uint32_t events)
{
    (void)events;
    auto *s = static_cast<server_impl *>(ctx);
    callback_guard<server_impl> hold_server(s);
    for (int i = 0; i < kAcceptsPerWakeup && !s->dead && s->listen_fd >= 0; ++i) {
        int fd = accept4(s->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            admit(s, fd);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) {
            continue;
        }
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            pause_accepting(s, errno);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            log_line(LOG_PRIORITY_ERR, "[TAVO] server %s: accept: %s\n", s->path,
                     std::strerror(errno));
        }
        break;
    }
}

} // namespace

int server_take_listener(message_server *ms, int fd, const char *path)
{
    server_impl *s = impl_of(ms);
    if (s->dead || s->listen_fd >= 0) {
        return -EBUSY;
    }
    if (path != nullptr && message_server_set_style_domain(ms, path) != 0) {
        return -EINVAL;
    }
    if (const int r = io_watch(s->master, fd, on_listen_io, s, true, false); r != 0) {
        return r;
    }
    // sock_dev and sock_ino stay 0, so the socket file is never removed.
    s->listen_fd = fd;
    return 0;
}

} // namespace tavo

using namespace tavo;

extern "C" {

struct message_server *message_server_create(struct tavo_master *master, const char *path,
                                             int opt3, int opt4) noexcept
{
    if (master == nullptr) {
        return nullptr;
    }
    auto *s = new (std::nothrow) server_impl;
    if (s == nullptr) {
        return nullptr;
    }
    s->pub.user = nullptr;
    s->master = master;
    s->backlog = opt3 > 0 ? opt3 : SOMAXCONN;
    s->mode = opt4 > 0 ? static_cast<mode_t>(opt4 & 0777) : kDefaultSocketMode;
    if (path != nullptr && message_server_set_style_domain(&s->pub, path) != 0) {
        delete s;
        return nullptr;
    }
    return &s->pub;
}

int message_server_set_style_domain(struct message_server *ms, const char *path) noexcept
{
    if (ms == nullptr || path == nullptr) {
        return -EINVAL;
    }
    server_impl *s = impl_of(ms);
    std::size_t len = std::strlen(path);
    if (len == 0 || len >= sizeof s->path) {
        log_line(LOG_PRIORITY_ERR, "[TAVO] server socket path too long or empty: %s\n", path);
        return len == 0 ? -EINVAL : -ENAMETOOLONG;
    }
    if (s->listen_fd >= 0) {
        return std::strcmp(s->path, path) == 0 ? 0 : -EBUSY; // cannot move a live server
    }
    std::memcpy(s->path, path, len + 1);
    return 0;
}

int message_server_set_callback(struct message_server *ms, int slot, message_callback fn) noexcept
{
    if (ms == nullptr || slot < 0 || slot > 3) {
        return -EINVAL;
    }
    impl_of(ms)->cb[slot] = fn;
    return 0;
}

void message_server_set_frame_timeout_ms(struct message_server *ms, uint32_t timeout_ms) noexcept
{
    if (ms != nullptr) {
        impl_of(ms)->frame_timeout_ms = timeout_ms > 0 ? timeout_ms : kDefaultFrameTimeoutMs;
    }
}

int message_server_start(struct message_server *ms) noexcept
{
    if (ms == nullptr) {
        return -EINVAL;
    }
    server_impl *s = impl_of(ms);
    if (s->dead || s->path[0] == '\0') {
        return -EINVAL;
    }
    if (s->listen_fd >= 0) {
        return 0;
    }
    if (const int r = prepare_parent_dirs(s->path); r != 0) {
        return r;
    }
    int fd = listen_on_path(s->path, s->backlog, s->mode, &s->sock_dev, &s->sock_ino);
    if (fd < 0) {
        return fd;
    }
    if (const int r = io_watch(s->master, fd, on_listen_io, s, true, false); r != 0) {
        log_line(LOG_PRIORITY_ERR, "[TAVO] server %s: cannot watch the listener\n", s->path);
        remove_socket_file(s->path, s->sock_dev, s->sock_ino);
        close(fd);
        return r;
    }
    s->listen_fd = fd;
    return 0;
}

void message_server_delete(struct message_server *ms) noexcept
{
    if (ms == nullptr) {
        return;
    }
    server_impl *s = impl_of(ms);
    if (s->dead) {
        return;
    }
    callback_guard<server_impl> hold_server(s); // while the entries are reported gone
    tavo_thread_cancel(&s->resume_timer);
    if (s->listen_fd >= 0) {
        io_unwatch(s->master, s->listen_fd);
        close(s->listen_fd);
        s->listen_fd = -1;
        remove_socket_file(s->path, s->sock_dev, s->sock_ino);
    }
    // Every live entry is reported gone, so its owner frees what hangs on it.
    while (entry_impl *e = s->entries) {
        if (e->conn && !e->dead) {
            drop_entry(e);
        } else {
            release_entry(e);
        }
    }
    s->dead = true; // the guard releases it
}

void message_entry_free(struct message_entry *me) noexcept
{
    if (me == nullptr) {
        return;
    }
    entry_impl *e = impl_of(me);
    if (e->dead) {
        return;
    }
    if (e->srv != nullptr) {
        close_entry(e);
    }
    release_entry(e);
}

int message_entry_peer_cred(const struct message_entry *me, uint32_t *uid, uint32_t *gid,
                            int32_t *pid) noexcept
{
    if (me == nullptr) {
        return -EINVAL;
    }
    const auto *e = reinterpret_cast<const entry_impl *>(me);
    if (!e->has_cred) {
        return -ENODATA;
    }
    if (uid != nullptr) {
        *uid = e->cred.uid;
    }
    if (gid != nullptr) {
        *gid = e->cred.gid;
    }
    if (pid != nullptr) {
        *pid = e->cred.pid;
    }
    return 0;
}

void message_server_set_accept_filter(struct message_server *ms, message_accept_filter fn,
                                      void *ctx) noexcept
{
    if (ms != nullptr) {
        impl_of(ms)->gate.fn = fn;
        impl_of(ms)->gate.ctx = fn != nullptr ? ctx : nullptr;
    }
}

void message_server_set_max_conns_per_uid(struct message_server *ms, uint32_t max_per_uid) noexcept
{
    if (ms != nullptr) {
        impl_of(ms)->limits.max_per_uid = max_per_uid;
    }
}

void message_server_set_fd_reserve(struct message_server *ms, uint32_t descriptors) noexcept
{
    if (ms != nullptr) {
        impl_of(ms)->limits.fd_reserve = descriptors;
    }
}

void message_server_set_register_timeout_ms(struct message_server *ms, uint32_t timeout_ms) noexcept
{
    if (ms != nullptr) {
        impl_of(ms)->limits.register_timeout_ms = timeout_ms;
    }
}

void message_server_set_idle_timeout_ms(struct message_server *ms, uint32_t timeout_ms) noexcept
{
    if (ms != nullptr) {
        impl_of(ms)->limits.idle_timeout_ms = timeout_ms;
    }
}

void message_entry_set_registered(struct message_entry *me) noexcept
{
    if (me == nullptr) {
        return;
    }
    entry_impl *e = impl_of(me);
    if (e->dead || !e->conn || e->srv == nullptr || e->registered) {
        return;
    }
    e->registered = true;
    e->since_ns = monotonic_ns();
    tavo_thread_cancel(&e->deadline_timer);
    arm_deadline(e, e->since_ns);
}

int message_server_get_limit_stats(const struct message_server *ms,
                                   struct message_server_limit_stats *out) noexcept
{
    if (ms == nullptr || out == nullptr) {
        return -EINVAL;
    }
    const connection_limits &limits = reinterpret_cast<const server_impl *>(ms)->limits;
    *out = limits.stats;
    limits.in_force(connection_limits::descriptor_limit(), &out->max_conns_per_uid,
                    &out->fd_reserve);
    return 0;
}

int message_server_get_close_stats(const struct message_server *ms,
                                   struct message_server_close_stats *out, size_t size) noexcept
{
    if (ms == nullptr || out == nullptr) {
        return -EINVAL;
    }
    const message_server_close_stats &closes = reinterpret_cast<const server_impl *>(ms)->closes;
    std::memcpy(out, &closes, std::min(size, sizeof closes));
    return 0;
}

int message_entry_set_reading(struct message_entry *me, int on) noexcept
{
    if (me == nullptr) {
        return -EINVAL;
    }
    entry_impl *e = impl_of(me);
    if (e->dead || !e->conn || e->srv == nullptr) {
        return -EINVAL;
    }
    read_pause_set(&e->reading, e->srv->master, e->pub.fd, on == 0, on_reading_resumed, e);
    if (on == 0) {
        // The peer cannot finish a frame that is not read.
        tavo_thread_cancel(&e->frame_timer);
    }
    return 0;
}

uint32_t message_server_entry_count(const struct message_server *ms) noexcept
{
    return ms != nullptr ? reinterpret_cast<const server_impl *>(ms)->entry_count : 0;
}

} // extern "C"
