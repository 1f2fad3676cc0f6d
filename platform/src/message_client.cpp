// Message client: one non-blocking connection to a Unix stream socket path.
// The read callback (slot 3) runs only while a whole frame, an impossible
// header, or the end of the stream is in the receive buffer.  A connect
// refused because the server's listen queue is full is tried again here,
// after a short and growing pause, before the owner hears of a failure.
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "callback_guard.h"
#include "connection_fd.h"
#include "logger_internal.h"
#include "master_internal.h"
#include "frame_delivery.h"
#include "peer_trust.h"
#include "rx_buffer.h"
#include "socket_path.h"
#include "tavo.h"

namespace tavo {
namespace {

constexpr uint32_t kDefaultFrameTimeoutMs = 3000;
// A full listen queue means a live but busy server: it drains in moments,
// far sooner than an owner's reconnect timer would come round.
constexpr uint32_t kConnectRetryFirstMs = 5;
constexpr uint32_t kConnectRetryMaxMs = 100;
constexpr uint32_t kConnectRetryLimitMs = 1000;

using connected_fn = int (*)(message_client *);
using gone_fn = int (*)(message_client *);
using readable_fn = int (*)(message_client *, void *, int);

// waiting_for_room: the listen queue was full; the retry timer is armed.
enum class client_state { idle, waiting_for_room, connecting, connected };

struct client_impl {
    message_client pub; // first: the library sees only this part
    tavo_master *master = nullptr;
    uint32_t transport_arg = 0;
    uint32_t frame_timeout_ms = kDefaultFrameTimeoutMs;
    char path[kMaxSocketPath + 1] = {};
    message_callback cb[4] = {};
    client_state state = client_state::idle;
    unique_fd pending; // the socket while its connect waits for room
    uint32_t conn_seq = 0; // changes whenever the connection is closed
    int busy = 0;          // callback guards held on this client
    bool dead = false;     // deleted while busy: the last guard releases it
    tavo_event frame_timer{};
    tavo_event retry_timer{};
    uint32_t retry_delay_ms = 0;
    uint64_t retry_deadline_ns = 0;
    server_trust trust;
    int last_error = 0; // negative errno of the last failed connect
    rx_scratch scratch; // the client's own: its bytes stay here between reads
    rx_buffer rx;       // after scratch: it gives the scratch back when destroyed
    connection_fd conn; // after rx, which it lends: connecting or connected
};
static_assert(offsetof(client_impl, pub) == 0, "the visible part must come first");

client_impl *impl_of(message_client *mc) { return reinterpret_cast<client_impl *>(mc); }

using client_guard = callback_guard<client_impl>;

void close_connection(client_impl *c)
{
    if (c->state == client_state::idle) {
        return;
    }
    tavo_thread_cancel(&c->frame_timer);
    tavo_thread_cancel(&c->retry_timer);
    c->conn.reset();
    c->pending.reset();
    c->pub.fd = -1;
    c->state = client_state::idle;
    ++c->conn_seq;
}

// Closes the connection and reports it gone, once.
void drop_connection(client_impl *c)
{
    if (c->state == client_state::idle) {
        return;
    }
    close_connection(c);
    if (auto fn = reinterpret_cast<gone_fn>(c->cb[MESSAGE_CB_DISCONNECTED])) {
        client_guard hold(c);
        fn(&c->pub);
    }
}

int on_frame_timeout(tavo_event *ev)
{
    auto *c = static_cast<client_impl *>(ev->arg);
    log_line(LOG_PRIORITY_WARNING,
             "[TAVO] client %s: partial frame not completed within %u ms, closing\n", c->path,
             c->frame_timeout_ms);
    client_guard hold(c);
    drop_connection(c);
    return 0;
}

// Hands the read callback every whole frame that is buffered.  The caller
// holds a guard on the client.
void deliver_frames(client_impl *c)
{
    const uint32_t seq = c->conn_seq;
    auto fn = reinterpret_cast<readable_fn>(c->cb[MESSAGE_CB_READABLE]);
    const delivery_result res = tavo::deliver_frames(
        &c->rx, fn != nullptr, [&] { return !c->dead && c->conn_seq == seq; },
        [&] { return fn(&c->pub, nullptr, c->conn.get()); },
        [&](drop_reason) { drop_connection(c); });
    if (!res.ended) {
        rearm_frame_timer(&c->rx, res.delivered, &c->frame_timer, c->master, on_frame_timeout, c,
                          c->frame_timeout_ms);
    }
}

void read_and_deliver(client_impl *c)
{
    rx_fill(&c->rx, &c->scratch);
    deliver_frames(c);
}

// Busy-polling's read of the connection: as a readiness report would, but
// an empty socket leaves everything as it was.
bool spin_client(void *ctx)
{
    auto *c = static_cast<client_impl *>(ctx);
    if (c->dead || c->state != client_state::connected) {
        return false;
    }
    client_guard hold(c);
    if (rx_fill(&c->rx, &c->scratch) == fill_result::nothing) {
        return false;
    }
    deliver_frames(c);
    return true;
}

void finish_connect(client_impl *c)
{
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(c->conn.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
    }
    if (err == 0) {
        err = check_server_peer(c->conn.get(), c->path, c->trust);
    } else {
        log_line(LOG_PRIORITY_WARNING, "[TAVO] client %s: connect failed: %s\n", c->path,
                 std::strerror(err));
    }
    if (err != 0) {
        c->last_error = -err;
        drop_connection(c);
        return;
    }
    c->last_error = 0;
    c->state = client_state::connected;
    c->pub.fd = c->conn.get();
    io_want(c->master, c->conn.get(), true, false);
    io_spin(c->master, c->conn.get(), spin_client);
    const uint32_t seq = c->conn_seq;
    if (auto fn = reinterpret_cast<connected_fn>(c->cb[MESSAGE_CB_CONNECTED])) {
        int r = fn(&c->pub);
        if (!c->dead && c->conn_seq == seq && r < 0) {
            drop_connection(c);
        }
    }
}

void on_client_io(void *ctx, uint32_t events)
{
    auto *c = static_cast<client_impl *>(ctx);
    client_guard hold(c);
    const uint32_t seq = c->conn_seq;
    if (c->state == client_state::connecting && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        finish_connect(c);
    }
    if (!c->dead && c->conn_seq == seq && c->state == client_state::connected &&
        (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
        read_and_deliver(c);
    }
}

// One connect attempt with the pending socket: 0 once the connection is made
// or under way (reported from the loop when the socket is writable), else
// the errno.  Once under way the socket belongs to conn.
int try_connect(client_impl *c)
{
    if (int err = check_server_path(c->path, c->trust); err != 0) {
        c->last_error = -err;
        return err;
    }
    const SocketAddress addr(c->path);
    if (!addr.ok()) {
        c->last_error = errno != 0 ? -errno : -EINVAL;
        return -c->last_error;
    }
    if (connect(c->pending.get(), addr.get(), addr.size()) != 0 && errno != EINPROGRESS) {
        c->last_error = -errno;
        return errno;
    }
    c->conn = connection_fd(c->master, std::move(c->pending), &c->rx, on_client_io, c, false,
                            true);
    if (!c->conn) {
        int err = errno != 0 ? errno : ENOMEM;
        c->last_error = -err;
        return err;
    }
    c->state = client_state::connecting;
    return 0;
}

int on_connect_retry(tavo_event *ev);

bool arm_connect_retry(client_impl *c, uint32_t delay_ms)
{
    c->retry_delay_ms = delay_ms;
    return tavo_thread_insert_timer(c->master, &c->retry_timer, on_connect_retry, c,
                                    delay_ms / 1000, delay_ms % 1000) == 0;
}

int on_connect_retry(tavo_event *ev)
{
    auto *c = static_cast<client_impl *>(ev->arg);
    if (c->state != client_state::waiting_for_room) {
        return 0;
    }
    client_guard hold(c);
    int err = try_connect(c);
    if (err == EAGAIN || err == EWOULDBLOCK) {
        const uint64_t now = monotonic_ns();
        const uint64_t left_ms =
            c->retry_deadline_ns > now ? (c->retry_deadline_ns - now) / 1000000 : 0;
        uint32_t next = c->retry_delay_ms * 2;
        if (next > kConnectRetryMaxMs) {
            next = kConnectRetryMaxMs;
        }
        if (next > left_ms) {
            next = static_cast<uint32_t>(left_ms);
        }
        if (next > 0 && arm_connect_retry(c, next)) {
            return 0;
        }
    }
    if (err != 0) {
        // The owner was told the start succeeded: it hears of the failure
        // as a disconnect, and its own reconnect logic takes over.
        if (err == EAGAIN || err == EWOULDBLOCK) {
            log_line(LOG_PRIORITY_WARNING,
                     "[TAVO] client %s: listen queue still full after %u ms, giving up\n",
                     c->path, kConnectRetryLimitMs);
        } else {
            log_line(LOG_PRIORITY_WARNING, "[TAVO] client %s: connect failed: %s\n", c->path,
                     std::strerror(err));
        }
        drop_connection(c);
    }
    return 0;
}

} // namespace
} // namespace tavo

using namespace tavo;

extern "C" {

struct message_client *message_client_create(struct tavo_master *master, uint32_t transport_arg,
                                             int opt3, int opt4) noexcept
{
    (void)opt4; // reserved
    if (master == nullptr) {
        return nullptr;
    }
    auto *c = new (std::nothrow) client_impl;
    if (c == nullptr) {
        return nullptr;
    }
    c->pub.fd = -1;
    c->pub.user = nullptr;
    c->master = master;
    c->transport_arg = transport_arg;
    c->frame_timeout_ms = opt3 > 0 ? static_cast<uint32_t>(opt3) : kDefaultFrameTimeoutMs;
    c->trust.env_uid = server_uid_from_env();
    return &c->pub;
}

int message_client_set_server_uid(struct message_client *mc, uint32_t uid) noexcept
{
    if (mc == nullptr) {
        return -EINVAL;
    }
    impl_of(mc)->trust.app_uid = uid;
    return 0;
}

int message_client_last_error(const struct message_client *mc) noexcept
{
    return mc != nullptr ? reinterpret_cast<const client_impl *>(mc)->last_error : -EINVAL;
}

int message_client_set_style_domain(struct message_client *mc, const char *path) noexcept
{
    if (mc == nullptr || path == nullptr) {
        return -EINVAL;
    }
    client_impl *c = impl_of(mc);
    std::size_t len = std::strlen(path);
    if (len == 0 || len >= sizeof c->path) {
        log_line(LOG_PRIORITY_ERR, "[TAVO] client socket path too long or empty: %s\n", path);
        return len == 0 ? -EINVAL : -ENAMETOOLONG;
    }
    std::memcpy(c->path, path, len + 1);
    return 0;
}

int message_client_set_callback(struct message_client *mc, int slot, message_callback fn) noexcept
{
    if (mc == nullptr || slot < 0 || slot > 3) {
        return -EINVAL;
    }
    impl_of(mc)->cb[slot] = fn;
    return 0;
}

int message_client_start(struct message_client *mc) noexcept
{
    if (mc == nullptr) {
        return -EINVAL;
    }
    client_impl *c = impl_of(mc);
    if (c->dead || c->path[0] == '\0') {
        return -EINVAL;
    }
    if (c->state != client_state::idle) {
        return 0; // already started or connected
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        c->last_error = -errno;
        return c->last_error;
    }
    c->pending = unique_fd(fd);
    // Connected (or not) is reported from the loop, never from here.
    int err = try_connect(c);
    if ((err == EAGAIN || err == EWOULDBLOCK) && arm_connect_retry(c, kConnectRetryFirstMs)) {
        // The listen queue is full: the same socket tries again shortly.
        c->state = client_state::waiting_for_room;
        c->retry_deadline_ns = monotonic_ns() + uint64_t{kConnectRetryLimitMs} * 1000000u;
        return 0;
    }
    if (err != 0) {
        // Nobody listens (ENOENT, ECONNREFUSED) or no resources: the caller
        // decides when to start again.
        c->pending.reset();
        return -err;
    }
    return 0;
}

void message_client_stop(struct message_client *mc) noexcept
{
    if (mc != nullptr) {
        close_connection(impl_of(mc));
    }
}

void message_client_delete(struct message_client *mc) noexcept
{
    if (mc == nullptr) {
        return;
    }
    client_impl *c = impl_of(mc);
    if (c->dead) {
        return;
    }
    close_connection(c);
    tavo_thread_cancel(&c->frame_timer);
    release_when_idle(c);
}

void message_client_disconnect(struct message_client *mc, int fd) noexcept
{
    (void)fd; // the client has one connection: it is the one to end
    if (mc == nullptr) {
        return;
    }
    client_impl *c = impl_of(mc);
    if (c->dead) {
        return;
    }
    client_guard hold(c);
    drop_connection(c);
}

int message_client_read(tavo_event *ev) noexcept
{
    if (ev == nullptr || ev->arg == nullptr) {
        return -EINVAL;
    }
    client_impl *c = impl_of(static_cast<message_client *>(ev->arg));
    if (c->dead || c->state != client_state::connected || ev->fd != c->conn.get()) {
        return -ENOTCONN;
    }
    client_guard hold(c);
    read_and_deliver(c);
    return 0;
}

} // extern "C"
