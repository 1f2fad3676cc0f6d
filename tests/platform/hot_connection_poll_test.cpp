// Busy-polling while one connection carries the traffic: the window reads
// that connection directly, and every other connection and every timer is
// still served inside the window, without the loop going to sleep.
#include <gtest/gtest.h>

#include "transport_fixture.h"

namespace {

using tavo_test::frame;
using tavo_test::run_once_meanwhile;
using tavo_test::count_fire;
using tavo_test::ServerFixture;
using tavo_test::wait_stats_of;

constexpr uint32_t kLongWindowUs = 10000000; // never runs out while a test waits

class HotConnection : public ServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        ASSERT_EQ(tavo_master_set_busy_poll(m, kLongWindowUs), 0);
        hot = connect_raw();
        other = connect_raw();
        ASSERT_GE(hot, 0);
        ASSERT_GE(other, 0);
        ASSERT_TRUE(run_until([&] { return accepted == 2; }));
        // Two reports in a row with input on `hot` alone make it the one
        // the window spins on.
        for (std::size_t i = 1; i <= 2; ++i) {
            send_bytes(hot, frame(3, 16));
            ASSERT_TRUE(run_until([&] { return received.size() == i; }));
        }
    }

    int hot = -1;
    int other = -1;
};

TEST_F(HotConnection, AFrameOnTheHotConnectionIsTakenInTheWindow)
{
    const tavo_master_wait_stats before = wait_stats_of(m);
    EXPECT_EQ(run_once_meanwhile(m, [&] { send_bytes(hot, frame(3, 24, 7)); }), 1);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received.back(), frame(3, 24, 7));
    const tavo_master_wait_stats after = wait_stats_of(m);
    EXPECT_EQ(after.busy_hits, before.busy_hits + 1);
    EXPECT_EQ(after.blocking_waits, before.blocking_waits);
}

TEST_F(HotConnection, AnotherConnectionsFrameIsServedInTheWindow)
{
    const tavo_master_wait_stats before = wait_stats_of(m);
    EXPECT_EQ(run_once_meanwhile(m, [&] { send_bytes(other, frame(3, 16, 9)); }), 1);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received.back(), frame(3, 16, 9));
    EXPECT_EQ(records[1].frames, 1);
    EXPECT_EQ(wait_stats_of(m).blocking_waits, before.blocking_waits);
}

TEST_F(HotConnection, ATimerIsServedInTheWindow)
{
    tavo_thread ev{};
    int fired = 0;
    const tavo_master_wait_stats before = wait_stats_of(m);
    ASSERT_EQ(tavo_thread_insert_timer(m, &ev, count_fire, &fired, 0, 1), 0);
    EXPECT_GE(run_once_meanwhile(m, [] {}), 1);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(wait_stats_of(m).blocking_waits, before.blocking_waits);
}

TEST_F(HotConnection, TheHotConnectionsEndIsReportedFromTheWindow)
{
    EXPECT_GE(run_once_meanwhile(m, [&] { close_raw(hot); }), 1);
    EXPECT_EQ(records[0].gone, 1);
    EXPECT_EQ(records[1].gone, 0);
    // The other connection is still served afterwards.
    send_bytes(other, frame(3, 16, 11));
    EXPECT_TRUE(run_until([&] { return records[1].frames == 1; }));
}

} // namespace
