// Handing buffered frames to a connection's readable callback, shared by the
// message client and the message server: every whole frame that is buffered
// (or an impossible header, or the end of the stream) is delivered in turn;
// a negative result or the end of the stream ends the connection; and the
// partial-frame timer runs exactly while part of a frame waits.
#ifndef TAVO_FRAME_DELIVERY_H
#define TAVO_FRAME_DELIVERY_H

#include <cstdint>

#include "rx_buffer.h"
#include "tavo.h"

namespace tavo {

struct delivery_result {
    bool ended;     // the connection is gone or being dropped: touch nothing
    bool delivered; // at least one frame was handed over
};

// Why a delivery ends a connection: bad_length when the callback refused a
// header with an impossible length (the length it gave), else the end of
// the stream or the callback's refusal of a frame.
struct drop_reason {
    bool bad_length = false;
    uint32_t length = 0;
};

// alive(): the connection is still the one being served.  readable(): calls
// the callback, its result.  drop(drop_reason): closes the connection and
// reports it gone.  has_reader is false when no readable callback is set: the bytes are
// discarded.
template <typename Alive, typename Readable, typename Drop>
delivery_result deliver_frames(rx_buffer *rx, bool has_reader, Alive alive, Readable readable,
                               Drop drop)
{
    bool delivered = false;
    // Asked once on the way in and once after each callback: nothing between
    // two frames can end the connection.
    if (!alive()) {
        return {true, delivered};
    }
    for (;;) {
        const frame_state st = rx_front(rx);
        if (st == frame_state::partial && !rx->closed) {
            return {false, delivered};
        }
        if (!has_reader) {
            // Nobody reads: discard, and end a closed stream.
            rx->head = rx->tail = 0;
            if (rx->closed) {
                drop(drop_reason{});
            }
            return {true, delivered};
        }
        const uint32_t before = rx_pending(rx);
        const bool last = (st == frame_state::partial); // end of stream
        const drop_reason reason = st == frame_state::invalid
                                       ? drop_reason{true, rx_front_length(rx)}
                                       : drop_reason{};
        int r;
        {
            rx_delivering current(rx);
            r = readable();
        }
        if (!alive()) {
            return {true, delivered};
        }
        if (r < 0 || last) {
            drop(reason);
            return {true, delivered};
        }
        delivered = true;
        if (rx_pending(rx) == before) {
            return {false, delivered}; // the callback took nothing: wait for the next report
        }
    }
}

// After a delivery: a frame handed over (or nothing left) ends the wait for
// the rest of a frame; bytes of an incomplete frame start it if it is not
// running.
inline void rearm_frame_timer(const rx_buffer *rx, bool delivered, tavo_event *timer,
                              tavo_master *master, tavo_thread_func on_timeout, void *arg,
                              uint32_t timeout_ms)
{
    if ((delivered || rx_pending(rx) == 0) && timer->armed != 0) {
        tavo_thread_cancel(timer);
    }
    if (rx_pending(rx) != 0 && timer->armed == 0) {
        tavo_thread_insert_timer(master, timer, on_timeout, arg, timeout_ms / 1000,
                                 timeout_ms % 1000);
    }
}

} // namespace tavo

#endif
