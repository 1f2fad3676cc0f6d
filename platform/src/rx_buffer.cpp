#include "rx_buffer.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <new>

#include <unistd.h>

namespace tavo {
namespace {

// Two levels, so the table covers large descriptor numbers without a big
// static array; leaves are created on first use and kept.
constexpr std::size_t kLeafBits = 10;
constexpr std::size_t kLeafSize = std::size_t{1} << kLeafBits;
constexpr std::size_t kRootSize = 4096; // descriptors below 4M

struct leaf {
    std::atomic<rx_buffer *> entry[kLeafSize];
};

std::atomic<leaf *> g_root[kRootSize];

std::atomic<rx_buffer *> *cell(int fd, bool create)
{
    if (fd < 0) {
        return nullptr;
    }
    auto index = static_cast<std::size_t>(fd);
    std::size_t r = index >> kLeafBits;
    if (r >= kRootSize) {
        return nullptr;
    }
    leaf *l = g_root[r].load(std::memory_order_acquire);
    if (l == nullptr) {
        if (!create) {
            return nullptr;
        }
        auto *fresh = new (std::nothrow) leaf{};
        if (fresh == nullptr) {
            return nullptr;
        }
        if (g_root[r].compare_exchange_strong(l, fresh, std::memory_order_acq_rel)) {
            l = fresh;
        } else {
            delete fresh; // another thread won; l holds its leaf
        }
    }
    return &l->entry[index & (kLeafSize - 1)];
}

// Lends the scratch to rx, whose data then points into it and holds the
// kept bytes (already copied to its front).
void lend_scratch(rx_buffer *rx, rx_scratch *scratch, uint32_t kept)
{
    rx->data = scratch->bytes;
    rx->capacity = kRxCapacity;
    rx->head = 0;
    rx->tail = kept;
    rx->lent = scratch;
    scratch->user = rx;
}

// Points data at room for the next read: the scratch, with the bytes kept
// from earlier moved to its front, or (the scratch being lent to another
// connection) own storage of full size.  False when that cannot be had.
// For a buffer without a scratch lent; out of line, so that rx_fill's path
// saves no registers for the allocation.
__attribute__((noinline)) bool make_room(rx_buffer *rx, rx_scratch *scratch)
{
    const uint32_t kept = rx_pending(rx);
    unsigned char *room = nullptr;
    const bool borrow = scratch != nullptr && scratch->user == nullptr;
    if (borrow) {
        room = scratch->bytes;
    } else if (rx->capacity == kRxCapacity) {
        return true; // own storage of full size already
    } else {
        room = new (std::nothrow) unsigned char[kRxCapacity];
        if (room == nullptr) {
            return false;
        }
    }
    if (kept != 0) {
        std::memcpy(room, rx->data + rx->head, kept);
    }
    delete[] rx->data; // never the scratch: lent is null here
    if (borrow) {
        lend_scratch(rx, scratch, kept);
    } else {
        rx->data = room;
        rx->capacity = kRxCapacity;
        rx->head = 0;
        rx->tail = kept;
    }
    return true;
}

// What a read that moved no bytes (n is its result) means, after reading
// again as long as it was interrupted.
__attribute__((noinline)) fill_result after_empty_read(rx_buffer *rx, ssize_t n)
{
    for (;;) {
        if (n > 0) {
            rx->tail += static_cast<uint32_t>(n);
            return fill_result::data;
        }
        if (n == 0) {
            rx->closed = true;
            return fill_result::closed;
        }
        if (errno == EINTR) {
            n = read(rx->fd, rx->data + rx->tail, rx->capacity - rx->tail);
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return fill_result::nothing;
        }
        rx->closed = true;
        rx->error = errno;
        return fill_result::closed;
    }
}

} // namespace

rx_buffer::~rx_buffer() { rx_release(this); }

void rx_release(rx_buffer *rx)
{
    if (rx->lent != nullptr) {
        rx->lent->user = nullptr;
        rx->lent = nullptr;
    } else {
        delete[] rx->data;
    }
    rx->data = nullptr;
    rx->capacity = 0;
    rx->head = 0;
    rx->tail = 0;
}

void rx_reset(rx_buffer *rx, int fd)
{
    rx_release(rx);
    rx->fd = fd;
    rx->closed = false;
    rx->error = 0;
}

fill_result rx_fill(rx_buffer *rx, rx_scratch *scratch)
{
    if (rx->closed) {
        return fill_result::closed;
    }
    if (rx->lent != nullptr) {
        // The scratch is this buffer's already (a client's own).
    } else if (rx->data == nullptr && scratch != nullptr && scratch->user == nullptr) {
        // Nothing kept and the scratch free: a server connection's usual
        // wake-up, without the call.
        lend_scratch(rx, scratch, 0);
    } else if (!make_room(rx, scratch)) {
        // The bytes stay in the socket; what is buffered is still handed
        // over, then the stream ends with the reason.
        rx->closed = true;
        rx->error = ENOMEM;
        return fill_result::closed;
    }
    if (rx->head == rx->tail) {
        rx->head = rx->tail = 0;
    } else if (rx->tail == rx->capacity && rx->head > 0) {
        std::memmove(rx->data, rx->data + rx->head, rx->tail - rx->head);
        rx->tail -= rx->head;
        rx->head = 0;
    }
    if (rx->tail == rx->capacity) {
        return fill_result::nothing; // whole frames wait for their reader
    }
    const ssize_t n = read(rx->fd, rx->data + rx->tail, rx->capacity - rx->tail);
    if (n > 0) {
        rx->tail += static_cast<uint32_t>(n);
        return fill_result::data;
    }
    return after_empty_read(rx, n);
}

// What rx_keep_rest does not do inline: bytes left over, or own storage.
bool rx_keep_rest_slow(rx_buffer *rx)
{
    const uint32_t rest = rx_pending(rx);
    if (rx->lent == nullptr) {
        if (rest == 0) {
            rx_release(rx); // own storage emptied by readn between wake-ups
        }
        return true;
    }
    unsigned char *own = nullptr;
    if (rest != 0) {
        own = new (std::nothrow) unsigned char[rest];
        if (own != nullptr) {
            std::memcpy(own, rx->data + rx->head, rest);
        }
    }
    rx_release(rx);
    if (own == nullptr) {
        return rest == 0;
    }
    rx->data = own;
    rx->capacity = rest;
    rx->tail = rest;
    return true;
}

bool rx_publish(int fd, rx_buffer *rx)
{
    std::atomic<rx_buffer *> *c = cell(fd, true);
    if (c == nullptr) {
        return false;
    }
    c->store(rx, std::memory_order_release);
    return true;
}

constinit thread_local rx_current tl_rx_current __attribute__((tls_model("initial-exec")));

void rx_withdraw(int fd)
{
    if (tl_rx_current.fd == fd) {
        tl_rx_current = rx_current{};
    }
    std::atomic<rx_buffer *> *c = cell(fd, false);
    if (c != nullptr) {
        c->store(nullptr, std::memory_order_release);
    }
}

rx_buffer *rx_lookup(int fd)
{
    std::atomic<rx_buffer *> *c = cell(fd, false);
    return c != nullptr ? c->load(std::memory_order_acquire) : nullptr;
}

} // namespace tavo
