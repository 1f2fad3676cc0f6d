// readn, writen and the receive buffer on the paths a plain round trip never
// takes: short sends, a peer that trickles, reads shorter than a header, a
// buffer compacted after its head moved, kept bytes moved when room is
// made, and keeping bytes when no memory is left.  Every buffer the code
// writes into sits between guard bytes.
//
// The test binary wraps send and the nothrow array new, so that one call can
// be cut short or fail on demand; every other call goes to the real one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "rx_buffer.h"
#include "tavo.h"

// operator new[](std::size_t, const std::nothrow_t &), as the linker names it.
#if __SIZEOF_SIZE_T__ == 8
#define NOTHROW_ARRAY_NEW(prefix) prefix##_ZnamRKSt9nothrow_t
#else
#define NOTHROW_ARRAY_NEW(prefix) prefix##_ZnajRKSt9nothrow_t
#endif

extern "C" ssize_t __real_send(int fd, const void *buf, size_t len, int flags);
extern "C" void *NOTHROW_ARRAY_NEW(__real_)(std::size_t size, const std::nothrow_t &tag);

namespace {
std::size_t g_send_cut = 0;           // the next send moves at most this (0: no cut)
bool g_fail_array_new = false;        // the next nothrow new[] fails
} // namespace

extern "C" ssize_t __wrap_send(int fd, const void *buf, size_t len, int flags)
{
    if (g_send_cut != 0 && len > g_send_cut) {
        len = g_send_cut;
        g_send_cut = 0;
    }
    return __real_send(fd, buf, len, flags);
}

extern "C" void *NOTHROW_ARRAY_NEW(__wrap_)(std::size_t size, const std::nothrow_t &tag)
{
    if (g_fail_array_new) {
        g_fail_array_new = false;
        return nullptr;
    }
    return NOTHROW_ARRAY_NEW(__real_)(size, tag);
}

namespace {

using tavo::fill_result;
using tavo::kRxCapacity;
using tavo::rx_buffer;
using tavo::rx_scratch;

constexpr unsigned char kGuard = 0x5A;
constexpr std::size_t kGuardSize = 32;

// A buffer of n bytes with guard bytes on both sides.
struct guarded {
    std::vector<unsigned char> all;
    explicit guarded(std::size_t n) : all(n + 2 * kGuardSize, kGuard) {}
    unsigned char *data() { return all.data() + kGuardSize; }
    std::size_t size() const { return all.size() - 2 * kGuardSize; }
    bool guards_intact() const
    {
        auto intact = [](auto from, auto to) {
            return std::all_of(from, to, [](unsigned char c) { return c == kGuard; });
        };
        return intact(all.begin(), all.begin() + kGuardSize) &&
               intact(all.end() - kGuardSize, all.end());
    }
    std::vector<unsigned char> contents() const
    {
        return {all.begin() + kGuardSize, all.end() - kGuardSize};
    }
};

// The scratch with guard bytes after it: bytes is its last member.
struct guarded_scratch {
    rx_scratch scratch;
    unsigned char after[kGuardSize];
    guarded_scratch() { std::memset(after, kGuard, sizeof after); }
    bool guard_intact() const
    {
        return std::all_of(after, after + kGuardSize, [](unsigned char c) { return c == kGuard; });
    }
};

// Bytes that differ from one position to the next, so a copy from the wrong
// place shows.
std::vector<unsigned char> stream_bytes(std::size_t n, unsigned seed = 1)
{
    std::vector<unsigned char> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<unsigned char>((i * 7 + seed * 13 + i / 251) & 0xFF);
    }
    return out;
}

struct socket_pair {
    int a = -1; // the side under test
    int b = -1; // the peer
    explicit socket_pair(int flags_a = 0)
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            a = sv[0];
            b = sv[1];
            if (flags_a != 0) {
                fcntl(a, F_SETFL, fcntl(a, F_GETFL) | flags_a);
            }
        }
    }
    ~socket_pair()
    {
        close_a();
        close_b();
    }
    void close_a()
    {
        if (a >= 0) {
            close(a);
        }
        a = -1;
    }
    void close_b()
    {
        if (b >= 0) {
            close(b);
        }
        b = -1;
    }
};

void send_all(int fd, const std::vector<unsigned char> &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }
}

// Everything readable on fd until the peer closes it.
std::vector<unsigned char> read_to_end(int fd)
{
    std::vector<unsigned char> out;
    unsigned char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            return out;
        }
        out.insert(out.end(), chunk, chunk + n);
    }
}

std::vector<unsigned char> take(rx_buffer *rx, uint32_t n)
{
    std::vector<unsigned char> out(n);
    out.resize(tavo::rx_take(rx, out.data(), n));
    return out;
}

// ---- writen ------------------------------------------------------------

TEST(WriteAll, AShortFirstSendIsFollowedByTheRestBeforeSuccessIsReported)
{
    for (std::size_t cut : {1u, 5u, 8u, 15u}) {
        socket_pair p(O_NONBLOCK);
        const auto bytes = stream_bytes(16, static_cast<unsigned>(cut));
        g_send_cut = cut;
        EXPECT_EQ(writen(p.a, bytes.data(), 16), 16) << "first send cut to " << cut;
        g_send_cut = 0;
        p.close_a();
        EXPECT_EQ(read_to_end(p.b), bytes) << "first send cut to " << cut;
    }
}

TEST(WriteAll, TheDeadlineHoldsForTheWholeCallAgainstAPeerThatTrickles)
{
    // The writer's buffer is small, so every few kilobytes the peer reads
    // give room again: a deadline counted from each wait would never come.
    socket_pair p(O_NONBLOCK);
    int small = 4096;
    ASSERT_EQ(setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(setsockopt(p.b, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    constexpr uint32_t kTimeoutMs = 100;
    // Far more than the peer takes within the bound below.
    const std::vector<unsigned char> bytes(64u << 20, 0x11);

    std::atomic<bool> writer_done{false};
    std::atomic<bool> peer_gave_up{false};
    std::thread peer([&] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        unsigned char chunk[2048];
        while (!writer_done.load()) {
            if (std::chrono::steady_clock::now() > give_up) {
                peer_gave_up = true;
                return;
            }
            pollfd pf{p.b, POLLIN, 0};
            if (poll(&pf, 1, 10) > 0 && read(p.b, chunk, sizeof chunk) <= 0) {
                return;
            }
            // The trickle itself: a little, well within the write timeout.
            std::this_thread::sleep_for(std::chrono::milliseconds(kTimeoutMs / 10));
        }
    });
    tavo_set_write_timeout_ms(kTimeoutMs);
    errno = 0;
    const int n = writen(p.a, bytes.data(), static_cast<int>(bytes.size()));
    const int err = errno;
    writer_done = true;
    peer.join();
    tavo_set_write_timeout_ms(1000);
    EXPECT_FALSE(peer_gave_up) << "writen held its caller as long as the peer trickled";
    EXPECT_GT(n, 0);
    EXPECT_LT(n, static_cast<int>(bytes.size()));
    EXPECT_EQ(err, EAGAIN);
}

// ---- readn -------------------------------------------------------------

// A buffer of the transport's, holding bytes, being delivered on fd.
struct delivering_buffer {
    socket_pair p{O_NONBLOCK};
    rx_scratch scratch;
    rx_buffer rx;
    explicit delivering_buffer(const std::vector<unsigned char> &bytes)
    {
        tavo::rx_reset(&rx, p.a);
        send_all(p.b, bytes);
        EXPECT_EQ(tavo::rx_fill(&rx, &scratch), fill_result::data);
        EXPECT_TRUE(tavo::rx_publish(p.a, &rx));
    }
    ~delivering_buffer() { tavo::rx_withdraw(p.a); }
};

TEST(ReadAll, EveryCountUpToTwoHeadersFromTheDeliveredBufferStaysInsideTheCallersBuffer)
{
    for (int n = 1; n <= 16; ++n) {
        const auto bytes = stream_bytes(32, static_cast<unsigned>(n));
        delivering_buffer d(bytes);
        tavo::rx_delivering current(&d.rx);
        guarded out(static_cast<std::size_t>(n));
        ASSERT_EQ(readn(d.p.a, out.data(), n), n) << n << " bytes";
        EXPECT_TRUE(out.guards_intact()) << n << " bytes";
        EXPECT_EQ(out.contents(), std::vector<unsigned char>(bytes.begin(), bytes.begin() + n))
            << n << " bytes";
        EXPECT_EQ(tavo::rx_pending(&d.rx), static_cast<uint32_t>(32 - n)) << n << " bytes";
    }
}

TEST(ReadAll, AnOrderlyEndOfStreamIsToldApartFromAReset)
{
    {
        socket_pair p;
        ASSERT_EQ(write(p.b, "abc", 3), 3);
        p.close_b();
        guarded out(8);
        errno = EBADMSG;
        EXPECT_EQ(readn(p.a, out.data(), 8), 3);
        EXPECT_EQ(errno, 0) << "an orderly end is no error";
        errno = EBADMSG;
        EXPECT_EQ(readn(p.a, out.data(), 8), 0);
        EXPECT_EQ(errno, 0);
        EXPECT_TRUE(out.guards_intact());
    }
    {
        // The peer closes with bytes it never read: the kernel resets.
        socket_pair p;
        ASSERT_EQ(write(p.a, "unread", 6), 6);
        ASSERT_EQ(write(p.b, "abc", 3), 3);
        p.close_b();
        guarded out(8);
        errno = 0;
        const int n = readn(p.a, out.data(), 8);
        EXPECT_TRUE(n == 3 || n == -1) << n;
        EXPECT_EQ(errno, ECONNRESET);
    }
    {
        // The same ends seen through the transport's buffer.
        for (bool reset : {false, true}) {
            delivering_buffer d(stream_bytes(3));
            if (reset) {
                ASSERT_EQ(write(d.p.a, "unread", 6), 6);
            }
            d.p.close_b();
            EXPECT_EQ(tavo::rx_fill(&d.rx, &d.scratch), fill_result::closed);
            tavo::rx_delivering current(&d.rx);
            guarded out(8);
            errno = EBADMSG;
            EXPECT_EQ(readn(d.p.a, out.data(), 8), 3) << (reset ? "reset" : "orderly");
            EXPECT_EQ(errno, reset ? ECONNRESET : 0) << (reset ? "reset" : "orderly");
        }
    }
}

// ---- the receive buffer ------------------------------------------------

TEST(RxBufferEdges, AFullBufferWhoseHeadMovedIsCompactedWithEveryUnreadByte)
{
    socket_pair p(O_NONBLOCK);
    guarded_scratch gs;
    rx_buffer rx;
    tavo::rx_reset(&rx, p.a);
    const auto bytes = stream_bytes(kRxCapacity + 1000);
    send_all(p.b, bytes);
    ASSERT_EQ(tavo::rx_fill(&rx, &gs.scratch), fill_result::data);
    ASSERT_EQ(rx.tail, kRxCapacity) << "the first read fills the buffer";
    std::vector<unsigned char> got = take(&rx, 1500);
    // Full with its head moved: the unread bytes go to the front first.
    ASSERT_EQ(tavo::rx_fill(&rx, &gs.scratch), fill_result::data);
    EXPECT_EQ(rx.head, 0u);
    const std::vector<unsigned char> rest = take(&rx, kRxCapacity);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, std::vector<unsigned char>(bytes.begin(), bytes.begin() + got.size()));
    EXPECT_EQ(got.size(), bytes.size());
    EXPECT_TRUE(gs.guard_intact());
}

TEST(RxBufferEdges, MakingRoomMovesTheUnreadBytesFromTheHead)
{
    // Kept bytes in own storage, partly taken since: the room made for the
    // next read, in the scratch or (lent elsewhere) in own full storage,
    // starts with the bytes not taken.
    for (bool scratch_busy : {false, true}) {
        socket_pair p(O_NONBLOCK);
        guarded_scratch gs;
        rx_buffer other;
        rx_buffer rx;
        tavo::rx_reset(&rx, p.a);
        const auto bytes = stream_bytes(40);
        send_all(p.b, std::vector<unsigned char>(bytes.begin(), bytes.begin() + 10));
        ASSERT_EQ(tavo::rx_fill(&rx, &gs.scratch), fill_result::data);
        ASSERT_TRUE(tavo::rx_keep_rest(&rx));
        ASSERT_EQ(rx.lent, nullptr);
        std::vector<unsigned char> got = take(&rx, 4);
        ASSERT_EQ(rx.head, 4u);
        if (scratch_busy) {
            gs.scratch.user = &other;
        }
        send_all(p.b, std::vector<unsigned char>(bytes.begin() + 10, bytes.end()));
        ASSERT_EQ(tavo::rx_fill(&rx, &gs.scratch), fill_result::data);
        const std::vector<unsigned char> rest = take(&rx, 64);
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(got, bytes) << (scratch_busy ? "own storage" : "scratch");
        EXPECT_TRUE(gs.guard_intact());
        gs.scratch.user = nullptr;
        tavo::rx_release(&rx);
    }
}

TEST(RxBufferEdges, KeepingBytesWithoutMemoryForThemIsReportedAsAFailure)
{
    socket_pair p(O_NONBLOCK);
    rx_scratch scratch;
    rx_buffer rx;
    tavo::rx_reset(&rx, p.a);
    send_all(p.b, stream_bytes(5));
    ASSERT_EQ(tavo::rx_fill(&rx, &scratch), fill_result::data);
    g_fail_array_new = true;
    EXPECT_FALSE(tavo::rx_keep_rest(&rx)) << "five bytes were dropped";
    g_fail_array_new = false;
    EXPECT_EQ(scratch.user, nullptr) << "the scratch is given back all the same";

    // Nothing to keep needs no memory.
    tavo::rx_reset(&rx, p.a);
    send_all(p.b, stream_bytes(16));
    ASSERT_EQ(tavo::rx_fill(&rx, &scratch), fill_result::data);
    take(&rx, 16);
    g_fail_array_new = true;
    EXPECT_TRUE(tavo::rx_keep_rest(&rx));
    g_fail_array_new = false;
}

} // namespace
