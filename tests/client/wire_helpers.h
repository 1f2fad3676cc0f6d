// Byte-level helpers for the client tests: frame builders and a socket
// peer's reads and writes, bounded by a poll timeout.
#ifndef TESTS_CLIENT_WIRE_HELPERS_H
#define TESTS_CLIENT_WIRE_HELPERS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "pwd_policy.h"

namespace client_test {

using Bytes = std::vector<uint8_t>;

// Bound for waiting on a socket event; the data is normally there already.
constexpr int kWaitMs = 2000;

inline void put16(Bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

inline void put32(Bytes &b, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        b.push_back(static_cast<uint8_t>(v >> shift));
    }
}

inline Bytes header_bytes(uint16_t type, uint16_t length, uint32_t msg_id)
{
    Bytes b;
    put16(b, type);
    put16(b, length);
    put32(b, msg_id);
    return b;
}

inline Bytes service_frame(uint16_t type, uint32_t msg_id, uint16_t version, uint32_t protocol_id,
                           uint32_t client_id, uint32_t flags)
{
    Bytes b = header_bytes(type, 24, msg_id);
    put16(b, version);
    put16(b, 0);
    put32(b, protocol_id);
    put32(b, client_id);
    put32(b, flags);
    return b;
}

inline Bytes cfg_info_frame(uint32_t msg_id, int32_t msg_type, int32_t msg_value)
{
    Bytes b = header_bytes(PWD_POLICY_MSG_CFG_INFO, 16, msg_id);
    put32(b, static_cast<uint32_t>(msg_type));
    put32(b, static_cast<uint32_t>(msg_value));
    return b;
}

// Reads exactly n bytes, waiting at most kWaitMs for each chunk.  Fewer
// bytes come back when the stream ends or nothing arrives in time.
inline Bytes read_bytes(int fd, size_t n)
{
    Bytes out(n);
    size_t done = 0;
    while (done < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) != 1) {
            break;
        }
        const ssize_t got = ::read(fd, out.data() + done, n - done);
        if (got <= 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    out.resize(done);
    return out;
}

// True when the peer's end holds no unread byte right now.  The client's
// writes are synchronous, so there is nothing to wait for.
inline bool nothing_pending(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

// True when the other end has been closed: the stream reads as ended.
inline bool stream_ended(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) != 1) {
        return false;
    }
    char c;
    return ::read(fd, &c, 1) == 0;
}

// The peer has received exactly these bytes and nothing more.
inline void expect_received(int fd, const Bytes &expected)
{
    EXPECT_EQ(read_bytes(fd, expected.size()), expected);
    EXPECT_TRUE(nothing_pending(fd));
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

inline void write_bytes(int fd, const Bytes &b)
{
    ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
}

} // namespace client_test

#endif
