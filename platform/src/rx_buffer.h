// Receive side of a connection.  The transport reads each readiness report
// once, into a scratch area, and calls the read callback only while a whole
// frame (or a header with an impossible length, or the end of the stream) is
// there; readn serves the callback's two exact reads from it.
//
// The scratch is lent to one connection at a time: a server shares one per
// master among all its connections, a client keeps its own.  Between wake-ups
// a server connection keeps only the bytes it could not hand over yet (a
// partial frame), in heap storage of their exact size, so an idle connection
// holds no buffer at all.
#ifndef TAVO_RX_BUFFER_H
#define TAVO_RX_BUFFER_H

#include <cassert>
#include <cstdint>
#include <cstring>

#include "pwd_policy_host.h"

namespace tavo {

// The library's framing, as the seam states it.
constexpr uint32_t kFrameHeaderSize = PWD_POLICY_FRAME_HEADER_SIZE;
constexpr uint32_t kFrameLengthOffset = PWD_POLICY_FRAME_LENGTH_OFFSET;
constexpr uint32_t kFrameMin = PWD_POLICY_FRAME_MIN_LEN;
constexpr uint32_t kFrameMax = PWD_POLICY_FRAME_MAX_LEN;
static_assert(kFrameLengthOffset + 2 <= kFrameHeaderSize, "the length is in the header");
static_assert(kFrameHeaderSize <= kFrameMin && kFrameMin <= kFrameMax);
static_assert(kFrameMax <= UINT16_MAX, "a 16-bit length holds every frame");
// Room for several frames, so one read takes a burst of small ones.
constexpr uint32_t kRxCapacity = 4 * kFrameMax;
static_assert(kRxCapacity >= kFrameMax, "a whole frame must fit");

struct rx_buffer;

struct rx_scratch {
    rx_buffer *user = nullptr; // the connection whose bytes are in it
    unsigned char bytes[kRxCapacity];
};

struct rx_buffer {
    int fd = -1;
    uint32_t head = 0; // first unread byte of data
    uint32_t tail = 0; // one past the last byte received
    uint32_t capacity = 0; // of data
    bool closed = false; // the peer closed, or the socket failed
    int error = 0;       // errno of the failure, 0 for an orderly close
    unsigned char *data = nullptr; // the scratch while lent, else own storage
    rx_scratch *lent = nullptr;    // the scratch data points into, if any

    rx_buffer() = default;
    ~rx_buffer(); // gives back what it holds
    rx_buffer(const rx_buffer &) = delete;
    rx_buffer &operator=(const rx_buffer &) = delete;
};

enum class frame_state { partial, whole, invalid };
enum class fill_result { data, nothing, closed };

// Starts a new stream on fd; releases what the buffer still holds.
void rx_reset(rx_buffer *rx, int fd);
// Drops every buffered byte and gives back the scratch or own storage.
void rx_release(rx_buffer *rx);
inline uint32_t rx_pending(const rx_buffer *rx)
{
    assert(rx->head <= rx->tail && rx->tail <= rx->capacity && "bytes stay inside the buffer");
    assert((rx->data != nullptr || rx->capacity == 0) && "storage behind a capacity");
    return rx->tail - rx->head;
}
// The length the header at the front gives; the buffer holds a header.
inline uint32_t rx_front_length(const rx_buffer *rx)
{
    assert(rx_pending(rx) >= kFrameHeaderSize && "a whole header is there");
    const unsigned char *h = rx->data + rx->head + kFrameLengthOffset;
    return static_cast<uint32_t>((h[0] << 8) | h[1]);
}
// What the bytes at the front make up.
inline frame_state rx_front(const rx_buffer *rx)
{
    const uint32_t have = rx_pending(rx);
    if (have < kFrameHeaderSize) {
        return frame_state::partial;
    }
    const uint32_t len = rx_front_length(rx);
    if (len < kFrameMin || len > kFrameMax) {
        return frame_state::invalid;
    }
    return have >= len ? frame_state::whole : frame_state::partial;
}
// One non-blocking read.  The bytes kept from earlier move into the scratch
// first; when the scratch is lent to another connection (a read from inside
// a callback), the buffer reads into storage of its own instead.
fill_result rx_fill(rx_buffer *rx, rx_scratch *scratch);
// Gives the scratch back, moving the bytes not handed over yet into own
// storage of their exact size.  False when that storage cannot be had: the
// bytes are dropped and the stream cannot go on.
bool rx_keep_rest_slow(rx_buffer *rx);
inline bool rx_keep_rest(rx_buffer *rx)
{
    // The common case, inline: every frame handed over, the scratch lent.
    if (rx_pending(rx) == 0 && rx->lent != nullptr) {
        rx->lent->user = nullptr;
        rx->lent = nullptr;
        rx->data = nullptr;
        rx->capacity = rx->head = rx->tail = 0;
        return true;
    }
    return rx_keep_rest_slow(rx);
}
// Copies n bytes, 8 to 16, out of the buffer, which holds at least n: two
// overlapping words, without a call.  Headers and small frames' rests.
constexpr uint32_t kSmallTake = 8;
constexpr uint32_t kSmallTakeMax = 16;
inline void rx_take_small(rx_buffer *rx, void *out, uint32_t n)
{
    const unsigned char *from = rx->data + rx->head;
    auto *to = static_cast<unsigned char *>(out);
    uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
    rx->head += n;
}

// Copies up to n bytes out of the buffer; the number copied.
inline uint32_t rx_take(rx_buffer *rx, void *out, uint32_t n)
{
    const uint32_t have = rx->tail - rx->head;
    const uint32_t k = n < have ? n : have;
    if (k != 0) {
        std::memcpy(out, rx->data + rx->head, k);
        rx->head += k;
    }
    return k;
}

// Process-wide table descriptor -> buffer, read by readn on any thread.
// A buffer is published after its descriptor is open and withdrawn before
// the descriptor is closed: connection_fd (connection_fd.h) is the only
// caller, so that the order follows from its construction and destruction.
bool rx_publish(int fd, rx_buffer *rx);
void rx_withdraw(int fd);
rx_buffer *rx_lookup(int fd);

// The buffer whose frames this thread is handing to a read callback: the
// callback's readn calls find it without the table.  Set only by
// rx_delivering; a withdrawn buffer is never current.
struct rx_current {
    int fd = -1;
    rx_buffer *rx = nullptr;
};
// Initial-exec: one instruction to reach it on the hot path, from a few
// bytes of the static TLS that the C library keeps even for libraries
// loaded later.
extern constinit thread_local rx_current tl_rx_current __attribute__((tls_model("initial-exec")));

inline rx_buffer *rx_find(int fd)
{
    const rx_current &cur = tl_rx_current;
    return cur.fd == fd && fd >= 0 ? cur.rx : rx_lookup(fd);
}

// Makes rx current for one read callback.  A callback may deliver another
// connection's frames (nested) and that one's callback may withdraw the
// outer buffer: what is put back is checked against the table then.
class rx_delivering {
public:
    explicit rx_delivering(rx_buffer *rx) noexcept : saved_(tl_rx_current)
    {
        tl_rx_current = rx_current{rx->fd, rx};
    }
    ~rx_delivering()
    {
        if (saved_.fd >= 0 && rx_lookup(saved_.fd) != saved_.rx) {
            saved_ = rx_current{};
        }
        tl_rx_current = saved_;
    }
    rx_delivering(const rx_delivering &) = delete;
    rx_delivering &operator=(const rx_delivering &) = delete;

private:
    rx_current saved_;
};

} // namespace tavo

#endif
