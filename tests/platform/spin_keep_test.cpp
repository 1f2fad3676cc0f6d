// Busy-polling reads a hot connection that holds a partial frame: the
// bytes kept from before go through the scratch and back into storage of
// their own on every empty read.  When that storage cannot be had, the
// connection is closed at once, never carried on without the bytes.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <new>

#include "transport_fixture.h"

namespace {

// The size of the next nothrow array allocation to fail; 0: none.
std::atomic<std::size_t> g_fail_size{0};

} // namespace

// The platform keeps a partial frame with new (std::nothrow) unsigned
// char[n]; other allocations go on as usual.
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept
{
    std::size_t want = n;
    if (n != 0 && g_fail_size.compare_exchange_strong(want, 0)) {
        return nullptr;
    }
    try {
        return ::operator new[](n);
    } catch (...) {
        return nullptr;
    }
}

namespace {

using tavo_test::frame;
using tavo_test::run_once_meanwhile;
using tavo_test::ServerFixture;

constexpr uint32_t kLongWindowUs = 10000000; // never runs out while a test waits
// Kept of a frame of 24 bytes: a size nothing else in the window allocates.
constexpr std::size_t kKept = 13;

class SpinKeep : public ServerFixture {};

TEST_F(SpinKeep, a_partial_frame_that_cannot_be_kept_closes_the_connection)
{
    ASSERT_EQ(tavo_master_set_busy_poll(m, kLongWindowUs), 0);
    const int hot = connect_raw();
    ASSERT_GE(hot, 0);
    ASSERT_TRUE(run_until([&] { return accepted == 1; }));
    // Two reports in a row make it the connection the window spins on.
    for (std::size_t i = 1; i <= 2; ++i) {
        send_bytes(hot, frame(3, 16));
        ASSERT_TRUE(run_until([&] { return received.size() == i; }));
    }
    const auto whole = frame(3, 24, 5);
    send_bytes(hot, whole, 0, kKept);
    const int server_fd = entries.at(0)->fd;
    ASSERT_TRUE(run_until([&] {
        int queued = -1;
        return ioctl(server_fd, FIONREAD, &queued) == 0 && queued == 0;
    }));
    // The window spins on the connection with nothing new to read.
    g_fail_size = kKept;
    run_once_meanwhile(m, [] {});
    EXPECT_EQ(g_fail_size.load(), 0u) << "the kept bytes were never moved";
    // The rest of the frame, to a connection that must not read it as a
    // frame of its own.
    send(hot, whole.data() + kKept, whole.size() - kKept, MSG_NOSIGNAL);
    ASSERT_TRUE(run_until([&] { return records[0].gone == 1; }));
    EXPECT_EQ(received.size(), 2u) << "a frame read out of step";
    message_server_close_stats closes{};
    ASSERT_EQ(message_server_get_close_stats(ms, &closes, sizeof closes), 0);
    EXPECT_EQ(closes.bad_length, 0u) << "read on out of step";
    EXPECT_EQ(closes.stalled, 0u) << "read on out of step";
}

} // namespace
