// Busy-polling of the master: after I/O it polls without blocking for a
// while, otherwise it sleeps at once.  What the master did is read from its
// wait statistics (polls made, windows that found work, waits that could
// sleep), so no test depends on how fast anything runs.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "platform_test_support.h"
#include "tavo.h"

namespace {

using tavo_test::count_fire;
using tavo_test::run_until;
using tavo_test::wait_stats_of;

// Long enough never to run out while a test waits for its event.
constexpr uint32_t kLongWindowUs = 10000000;

// A socket pair whose end `full` cannot take another byte until `peer`
// is drained: a write event armed on `full` is I/O that arrives when the
// test decides.
struct clogged_pair {
    // A constructor cannot report failure, so -1 stays behind when no pair could be made and the
    // tests check for it before going on.
    int full = -1;
    int peer = -1;
    clogged_pair()
    {
        int sv[2];
        // Both ends are non-blocking because the fill and drain loops end when a call fails for
        // lack of room or data; on a blocking socket they would hang there.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) == 0) {
            full = sv[0];
            peer = sv[1];
            char chunk[4096] = {};
            // Writes until the kernel refuses more, which leaves this end not writable and so a
            // write event on it pending.
            while (write(full, chunk, sizeof chunk) > 0) {
            }
        }
    }
    ~clogged_pair()
    {
        close(full);
        close(peer);
    }
    // Emptying the peer makes room again, and that turns the other end writable. Tests call it
    // while the master is waiting in another thread or call.
    void drain() const
    {
        char chunk[4096];
        while (read(peer, chunk, sizeof chunk) > 0) {
        }
    }
};

struct BusyPoll : ::testing::Test {
    // Created before any test body runs, so a change a test makes to the environment comes too
    // late for this master.
    tavo_master *m = tavo_master_create();
    ~BusyPoll() override { tavo_master_destroy(m); }

    // One dispatched I/O event: opens a busy-poll window when it is on.
    void dispatch_io()
    {
        // A new socket pair has room to write, so the event armed below is ready at the first
        // wait.
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        tavo_thread ev{};
        int fired = 0;
        ASSERT_EQ(tavo_thread_insert_write(m, &ev, count_fire, &fired, sv[0], "busy_test"), 0);
        // An EXPECT and not an ASSERT, so that both descriptors are closed even when the event
        // never fires.
        EXPECT_TRUE(run_until(m, [&] { return fired == 1; }));
        close(sv[0]);
        close(sv[1]);
    }

    // One timer, run until it fired.
    void fire_timer()
    {
        tavo_thread ev{};
        int fired = 0;
        ASSERT_EQ(tavo_thread_insert_timer(m, &ev, count_fire, &fired, 0, 1), 0);
        EXPECT_TRUE(run_until(m, [&] { return fired == 1; }));
    }
};

TEST_F(BusyPoll, OffByDefault)
{
    unsetenv("PWD_POLICY_BUSY_POLL_US");
    // The fixture's master already exists, so a second one is needed to see the default with the
    // variable unset.
    tavo_master *fresh = tavo_master_create();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(tavo_master_get_busy_poll(fresh), 0u);
    tavo_master_destroy(fresh);

    dispatch_io();
    fire_timer();
    EXPECT_EQ(wait_stats_of(m).busy_polls, 0u);
}

TEST_F(BusyPoll, IdleMasterBlocksAtOnceAndTimersOpenNoWindow)
{
    ASSERT_EQ(tavo_master_set_busy_poll(m, kLongWindowUs), 0);
    fire_timer();
    fire_timer();
    const tavo_master_wait_stats s = wait_stats_of(m);
    EXPECT_EQ(s.busy_polls, 0u);
    // At least one sleep for each of the two timers; the bound is open above because a run may
    // wait more than once before its timer is due.
    EXPECT_GE(s.blocking_waits, 2u);
}

TEST_F(BusyPoll, EventArrivingInTheWindowIsTakenWithoutBlocking)
{
    ASSERT_EQ(tavo_master_set_busy_poll(m, kLongWindowUs), 0);
    // Opens the window first. The snapshot of the statistics comes later, so polls made during
    // this setup are not counted.
    dispatch_io();
    clogged_pair pair;
    ASSERT_GE(pair.full, 0);
    tavo_thread ev{};
    int fired = 0;
    ASSERT_EQ(tavo_thread_insert_write(m, &ev, count_fire, &fired, pair.full, "busy_test"), 0);
    const tavo_master_wait_stats before = wait_stats_of(m);
    // The event arrives once the loop is polling.
    EXPECT_EQ(tavo_test::run_once_meanwhile(m, [&] { pair.drain(); }), 1);
    EXPECT_EQ(fired, 1);
    const tavo_master_wait_stats after = wait_stats_of(m);
    // The three counters together tell the whole story: the loop polled, exactly one window found
    // work, and no wait in between could sleep.
    EXPECT_GT(after.busy_polls, before.busy_polls);
    EXPECT_EQ(after.busy_hits, before.busy_hits + 1);
    EXPECT_EQ(after.blocking_waits, before.blocking_waits);
}

TEST_F(BusyPoll, MasterSleepsWhenTheWindowRunsOut)
{
    // A window of one microsecond is over almost at once, so the next wait has to give up polling
    // and block.
    ASSERT_EQ(tavo_master_set_busy_poll(m, 1), 0);
    dispatch_io();
    clogged_pair pair;
    ASSERT_GE(pair.full, 0);
    tavo_thread ev{};
    int fired = 0;
    ASSERT_EQ(tavo_thread_insert_write(m, &ev, count_fire, &fired, pair.full, "busy_test"), 0);
    const tavo_master_wait_stats before = wait_stats_of(m);

    std::promise<int> result;
    std::future<int> done = result.get_future();
    // The call blocks until the pair is drained, so it needs a thread of its own while this one
    // watches the counters.
    std::thread loop([&] { result.set_value(tavo_master_run_once(m, 5000)); });
    // The event exists only once the loop has gone to sleep.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The deadline keeps a master that never sleeps from hanging the test; slept then comes out
    // false.
    while (wait_stats_of(m).blocking_waits == before.blocking_waits &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    // Read before the drain, because waits made after the event could raise the counter further.
    const bool slept = wait_stats_of(m).blocking_waits == before.blocking_waits + 1;
    // Done even when the loop never slept, so that the call can return and the join does not wait
    // for its timeout.
    pair.drain();
    loop.join();
    EXPECT_TRUE(slept);
    EXPECT_EQ(done.get(), 1);
    EXPECT_EQ(fired, 1);
    // The event was found by the sleeping wait, so it must not count as a hit of the window.
    EXPECT_EQ(wait_stats_of(m).busy_hits, before.busy_hits);
}

TEST_F(BusyPoll, RunOnceKeepsItsTimeoutInsideTheWindow)
{
    ASSERT_EQ(tavo_master_set_busy_poll(m, kLongWindowUs), 0);
    dispatch_io();
    std::promise<int> result;
    std::future<int> done = result.get_future();
    std::thread loop([&] { result.set_value(tavo_master_run_once(m, 20)); });
    // Five seconds lies between the 20 ms timeout and the 10 s window, so a call that polls for
    // the whole window is told apart from one that returns on time.
    const bool returned = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!returned) {
        // Ends a call that ignored its timeout, since the join below would otherwise wait for it.
        tavo_master_stop(m);
    }
    loop.join();
    // Asserted after the join, because leaving the test with a thread still joinable would
    // terminate the program.
    ASSERT_TRUE(returned) << "a 20 ms wait spun for the whole window";
    EXPECT_EQ(done.get(), 0);
    EXPECT_GT(wait_stats_of(m).busy_polls, 0u);
    // The window outlives the caller's timeout: the next wait polls again.
    const tavo_master_wait_stats before = wait_stats_of(m);
    // About 30 ms of the 10 s window are used by the two waits, so this one still has to poll and
    // must not sleep.
    EXPECT_EQ(tavo_master_run_once(m, 10), 0);
    EXPECT_GT(wait_stats_of(m).busy_polls, before.busy_polls);
    EXPECT_EQ(wait_stats_of(m).blocking_waits, before.blocking_waits);
}

TEST_F(BusyPoll, StopEndsARunThatIsPolling)
{
    ASSERT_EQ(tavo_master_set_busy_poll(m, kLongWindowUs), 0);
    dispatch_io();
    std::promise<int> result;
    std::future<int> done = result.get_future();
    std::thread loop([&] { result.set_value(tavo_master_run(m)); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const uint64_t waits = wait_stats_of(m).blocking_waits;
    // Leaves as soon as the loop has either polled or slept, so a master that blocks fails the
    // check below at once instead of using up the deadline.
    while (wait_stats_of(m).busy_polls == 0 && wait_stats_of(m).blocking_waits == waits &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_GT(wait_stats_of(m).busy_polls, 0u);
    tavo_master_stop(m);
    const bool returned = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!returned) {
        tavo_master_stop(m);
    }
    loop.join();
    ASSERT_TRUE(returned);
    EXPECT_EQ(done.get(), 0);
}

TEST_F(BusyPoll, TurningItOffClosesAnOpenWindow)
{
    ASSERT_EQ(tavo_master_set_busy_poll(m, kLongWindowUs), 0);
    dispatch_io();
    // The window still has almost 10 s to run here, so setting zero must end it and not just keep
    // new ones from opening.
    ASSERT_EQ(tavo_master_set_busy_poll(m, 0), 0);
    const uint64_t polls = wait_stats_of(m).busy_polls;
    // Gives the master something to wait for; if the window were still open, this wait would raise
    // the poll count.
    fire_timer();
    EXPECT_EQ(wait_stats_of(m).busy_polls, polls);
}

TEST_F(BusyPoll, SettingOutOfRangeIsRefused)
{
    EXPECT_EQ(tavo_master_set_busy_poll(m, TAVO_BUSY_POLL_MAX_US + 1), -EINVAL);
    EXPECT_EQ(tavo_master_set_busy_poll(nullptr, 50), -EINVAL);
    EXPECT_EQ(tavo_master_get_busy_poll(m), 0u);
    EXPECT_EQ(tavo_master_set_busy_poll(m, TAVO_BUSY_POLL_MAX_US), 0);
    EXPECT_EQ(tavo_master_get_busy_poll(m), TAVO_BUSY_POLL_MAX_US);
    EXPECT_EQ(tavo_master_get_busy_poll(nullptr), 0u);
    tavo_master_get_wait_stats(m, nullptr); // no crash
}

TEST(BusyPollEnvironment, InitialValueOfEveryMaster)
{
    struct Case {
        const char *value;
        uint32_t expected;
        bool logged;
    };
    // The whole text has to be a number in range: 20us fails on its suffix, " 7" on its leading
    // space, and the last value does not fit in 64 bits. A refused value falls back to 0 and is
    // logged, while an accepted one stays silent.
    const Case cases[] = {
        {"50", 50, false},       {"0", 0, false},          {"", 0, false},
        {"10000000", 10000000, false},
        {"10000001", 0, true},   {"-5", 0, true},          {"abc", 0, true},
        {"20us", 0, true},       {" 7", 0, true},          {"99999999999999999999", 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("PWD_POLICY_BUSY_POLL_US=") + c.value);
        // Set up before the master is created, since that is when the variable is read and a bad
        // value reported. Being local to the loop, it starts empty for each case.
        tavo_test::log_capture log;
        setenv("PWD_POLICY_BUSY_POLL_US", c.value, 1);
        tavo_master *m = tavo_master_create();
        // Removed before the ASSERT can leave the test, so that no later master inherits the
        // value. The setting read back below was taken during creation.
        unsetenv("PWD_POLICY_BUSY_POLL_US");
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(tavo_master_get_busy_poll(m), c.expected);
        EXPECT_EQ(log.contains("PWD_POLICY_BUSY_POLL_US"), c.logged);
        // The call overrides the environment.
        EXPECT_EQ(tavo_master_set_busy_poll(m, 3), 0);
        EXPECT_EQ(tavo_master_get_busy_poll(m), 3u);
        tavo_master_destroy(m);
    }
}

} // namespace
