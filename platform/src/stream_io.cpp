// readn and writen: move every byte or report the short count.  A
// descriptor held by the transport is read from its receive buffer; any
// other is read from the socket, waiting a bounded time when it is empty.
#include <atomic>
#include <chrono>
#include <cerrno>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "rx_buffer.h"
#include "tavo.h"

namespace {

constexpr int kReadWaitMs = 3000;
std::atomic<uint32_t> g_write_timeout_ms{1000};

// Waits for events on fd at most ms; false on timeout (errno ETIMEDOUT).
bool wait_for(int fd, short events, int ms)
{
    pollfd p{fd, events, 0};
    for (;;) {
        int r = poll(&p, 1, ms);
        if (r > 0) {
            return true;
        }
        if (r == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

// Out of line, so the fast path above stays a leaf without its frame.
__attribute__((noinline)) int read_buffered_or_socket(int fd, void *buf, int nbytes);
// After the first send of writen moved done bytes, not all (or failed,
// moving none): the rest, waiting a bounded time for room.
__attribute__((noinline)) int write_rest(int fd, const void *buf, int nbytes, std::size_t done);

} // namespace

extern "C" {

void tavo_set_write_timeout_ms(uint32_t timeout_ms)
    noexcept { g_write_timeout_ms.store(timeout_ms); }

int readn(int fd, void *buf, int nbytes) noexcept
{
    // A header or a small frame's rest, whole in the buffer being delivered
    // to a read callback: the path of nearly every call, a leaf without the
    // table and the checks below.  Everything else goes on there.
    const tavo::rx_current &cur = tavo::tl_rx_current;
    const auto n = static_cast<uint32_t>(nbytes);
    if (cur.fd == fd && fd >= 0 && n - tavo::kSmallTake <= tavo::kSmallTakeMax - tavo::kSmallTake &&
        buf != nullptr && cur.rx->tail - cur.rx->head >= n) {
        tavo::rx_take_small(cur.rx, buf, n);
        return nbytes;
    }
    return read_buffered_or_socket(fd, buf, nbytes);
}

} // extern "C"

namespace {

int read_buffered_or_socket(int fd, void *buf, int nbytes)
{
    if (nbytes < 0 || (buf == nullptr && nbytes > 0)) {
        errno = EINVAL;
        return -1;
    }
    auto *out = static_cast<unsigned char *>(buf);
    auto want = static_cast<uint32_t>(nbytes);
    uint32_t got = 0;
    if (tavo::rx_buffer *rx = tavo::rx_find(fd)) {
        got = tavo::rx_take(rx, out, want);
        if (got == want) {
            return nbytes;
        }
        if (rx->closed) {
            // End of stream: the short count, with the reason in errno (0
            // for an orderly close).
            errno = rx->error;
            return (got == 0 && rx->error != 0) ? -1 : static_cast<int>(got);
        }
    }
    while (got < want) {
        ssize_t r = read(fd, out + got, want - got);
        if (r > 0) {
            got += static_cast<uint32_t>(r);
            continue;
        }
        if (r == 0) {
            errno = 0; // an orderly close; a reset fails the read instead
            return static_cast<int>(got);
        }
        if (errno == EINTR) {
            continue;
        }
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLIN, kReadWaitMs)) {
            continue;
        }
        return got > 0 ? static_cast<int>(got) : -1;
    }
    return nbytes;
}

} // namespace

extern "C" {

int writen(int fd, const void *buf, int nbytes) noexcept
{
    // A frame on a socket with room: one send, the path of nearly every call.
    ssize_t first = 0;
    if (nbytes > 0 && buf != nullptr) {
        first = send(fd, buf, static_cast<std::size_t>(nbytes), MSG_NOSIGNAL);
        if (first == nbytes) {
            return nbytes;
        }
    }
    return write_rest(fd, buf, nbytes, first > 0 ? static_cast<std::size_t>(first) : 0);
}

} // extern "C"

namespace {

int write_rest(int fd, const void *buf, int nbytes, std::size_t done)
{
    if (nbytes < 0 || (buf == nullptr && nbytes > 0)) {
        errno = EINVAL;
        return -1;
    }
    const auto *in = static_cast<const unsigned char *>(buf);
    auto want = static_cast<std::size_t>(nbytes);
    bool is_socket = true;
    bool waiting = false;
    std::chrono::steady_clock::time_point deadline{};
    while (done < want) {
        // send with MSG_NOSIGNAL: a vanished peer gives EPIPE, not SIGPIPE.
        ssize_t r = is_socket ? send(fd, in + done, want - done, MSG_NOSIGNAL)
                              : write(fd, in + done, want - done);
        if (r > 0) {
            done += static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == ENOTSOCK && is_socket) {
            is_socket = false;
            continue;
        }
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // One bound for the whole call, however the peer trickles.
            auto now = std::chrono::steady_clock::now();
            if (!waiting) {
                waiting = true;
                deadline = now + std::chrono::milliseconds(g_write_timeout_ms.load());
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            if (left.count() > 0 && wait_for(fd, POLLOUT, static_cast<int>(left.count()))) {
                continue;
            }
            errno = EAGAIN;
        }
        return done > 0 ? static_cast<int>(done) : -1;
    }
    return nbytes;
}

} // namespace
