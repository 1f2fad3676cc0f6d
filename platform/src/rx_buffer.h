// Per-connection receive buffer.  The transport fills it with one read per
// readiness report and calls the read callback only while a whole frame (or
// a header with an impossible length, or the end of the stream) is there;
// readn serves the callback's two exact reads from it.
#ifndef TAVO_RX_BUFFER_H
#define TAVO_RX_BUFFER_H

#include <cstdint>

namespace tavo {

constexpr uint32_t kFrameHeaderSize = 8;
constexpr uint32_t kFrameMin = 8;
constexpr uint32_t kFrameMax = 1024;
// Room for several frames, so one read takes a burst of small ones.
constexpr uint32_t kRxCapacity = 4 * kFrameMax;
static_assert(kRxCapacity >= kFrameMax, "a whole frame must fit");

struct rx_buffer {
    int fd = -1;
    uint32_t head = 0; // first unread byte
    uint32_t tail = 0; // one past the last byte received
    bool closed = false; // the peer closed, or the socket failed
    int error = 0;       // errno of the failure, 0 for an orderly close
    unsigned char data[kRxCapacity];
};

enum class frame_state { partial, whole, invalid };
enum class fill_result { data, nothing, closed };

void rx_reset(rx_buffer *rx, int fd);
uint32_t rx_pending(const rx_buffer *rx);
// What the bytes at the front make up.
frame_state rx_front(const rx_buffer *rx);
// One non-blocking read into the free space.
fill_result rx_fill(rx_buffer *rx);
// Copies up to n bytes out of the buffer; the number copied.
uint32_t rx_take(rx_buffer *rx, void *out, uint32_t n);

// Process-wide table descriptor -> buffer, read by readn on any thread.
// A buffer is published after its descriptor is open and withdrawn before
// the descriptor is closed.
bool rx_publish(int fd, rx_buffer *rx);
void rx_withdraw(int fd);
rx_buffer *rx_lookup(int fd);

} // namespace tavo

#endif
