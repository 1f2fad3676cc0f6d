/*
 * Exercises the event loop's one-shot timers and write events, cancellation, stopping and the
 * iteration-end hook. Each test arms records that it owns on a master, drives the loop with
 * run_until, run_once or run, and reads the outcome from a log or counter that the callbacks reach
 * through the record's arg. A record's armed field is nonzero from insertion until it fires or is
 * cancelled, and it must be zero before the record can be armed again. Checks that something does
 * not happen run the loop for a short bounded time and expect the condition to stay false.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform_test_support.h"
#include "tavo.h"

namespace {

using tavo_test::run_until;

// The master is destroyed after the test body has returned, when the body's local records are
// gone. Destroying a master writes to records that are still armed, so a test must leave none of
// its locals armed on m.
struct Scheduler : ::testing::Test {
    tavo_master *m = tavo_master_create();
    ~Scheduler() override { tavo_master_destroy(m); }
};

// armed_seen starts at -1 so that a callback that never ran cannot pass for one that saw 0.
struct fire_log {
    std::vector<int> order;
    int armed_seen = -1;
    tavo_master *master_seen = nullptr;
    int rearm_left = 0;
};

// Stores what the record looked like from inside the callback. When rearm_left is positive it arms
// the same record again, which works because the loop clears armed before making the call.
int record(tavo_thread *ev)
{
    auto *log = static_cast<fire_log *>(ev->arg);
    log->order.push_back(1);
    log->armed_seen = static_cast<int>(ev->armed);
    log->master_seen = ev->master;
    if (log->rearm_left > 0) {
        --log->rearm_left;
        EXPECT_EQ(tavo_thread_insert_timer(ev->master, ev, record, ev->arg, 0, 1), 0);
    }
    return 0;
}

TEST_F(Scheduler, TimerFiresOnceWithItsRecordClearOfTheArmedMark)
{
    tavo_thread ev{};
    fire_log log;
    ASSERT_EQ(tavo_thread_insert_timer(m, &ev, record, &log, 0, 20), 0);
    EXPECT_NE(ev.armed, 0u);
    ASSERT_TRUE(run_until(m, [&] { return log.order.size() == 1; }));
    EXPECT_EQ(log.armed_seen, 0);
    EXPECT_EQ(log.master_seen, m);
    EXPECT_EQ(ev.armed, 0u);
    // One-shot: nothing more arrives.
    EXPECT_FALSE(run_until(m, [&] { return log.order.size() > 1; }, 60));
}

TEST_F(Scheduler, ArmedRecordIsNeverArmedTwice)
{
    tavo_thread ev{};
    fire_log log;
    ASSERT_EQ(tavo_thread_insert_timer(m, &ev, record, &log, 10, 0), 0);
    // The refused call asks for a much earlier deadline than the first. If it had replaced the
    // first, the timer would fire within the bounded wait at the end.
    EXPECT_LT(tavo_thread_insert_timer(m, &ev, record, &log, 0, 1), 0);
    EXPECT_EQ(ev.deadline_ns != 0, true);
    tavo_thread_cancel(&ev);
    EXPECT_EQ(ev.armed, 0u);
    EXPECT_FALSE(run_until(m, [&] { return !log.order.empty(); }, 30));
}

TEST_F(Scheduler, FunctionMayArmItsOwnRecordAgain)
{
    tavo_thread ev{};
    fire_log log;
    // One firing plus two re-arms makes three calls; the third finds rearm_left at 0 and leaves
    // the record unarmed.
    log.rearm_left = 2;
    ASSERT_EQ(tavo_thread_insert_timer(m, &ev, record, &log, 0, 1), 0);
    ASSERT_TRUE(run_until(m, [&] { return log.order.size() == 3; }));
    EXPECT_EQ(ev.armed, 0u);
}

// Identifies a timer by its record's seq. A record whose fd is not -1 would log 0, so the order
// test also relies on timers carrying -1 there.
int push_tag(tavo_thread *ev)
{
    auto *out = static_cast<std::vector<int> *>(ev->arg);
    out->push_back(static_cast<int>(ev->fd == -1 ? ev->seq : 0));
    return 0;
}

// Armed as 30, 10, 20 and expected back as indexes 1, 2, 0, so neither insertion order nor its
// reverse would pass. The seq values are read after the firing, which leaves them in the record.
TEST_F(Scheduler, TimersFireInDeadlineOrder)
{
    std::vector<int> fired;
    struct {
        tavo_thread ev{};
        uint32_t ms;
    } timers[] = {{{}, 30}, {{}, 10}, {{}, 20}};
    std::vector<uint64_t> seq_by_ms;
    for (auto &t : timers) {
        ASSERT_EQ(tavo_thread_insert_timer(m, &t.ev, push_tag, &fired, 0, t.ms), 0);
    }
    ASSERT_TRUE(run_until(m, [&] { return fired.size() == 3; }));
    EXPECT_EQ(fired[0], static_cast<int>(timers[1].ev.seq));
    EXPECT_EQ(fired[1], static_cast<int>(timers[2].ev.seq));
    EXPECT_EQ(fired[2], static_cast<int>(timers[0].ev.seq));
}

int count_call(tavo_thread *ev)
{
    ++*static_cast<int *>(ev->arg);
    return 0;
}

// All four events share one callback, so only the argument tells them apart. The write event is on
// an empty socket, writable at once, and would fire in the first iteration if the cancel missed
// it.
TEST_F(Scheduler, CancelArgCheckCancelsEveryEventCarryingTheArgumentOnly)
{
    int mine = 0, other = 0;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    tavo_thread t1{}, t2{}, w1{}, keep{};
    ASSERT_EQ(tavo_thread_insert_timer(m, &t1, count_call, &mine, 0, 5), 0);
    ASSERT_EQ(tavo_thread_insert_timer(m, &t2, count_call, &mine, 0, 5), 0);
    ASSERT_EQ(tavo_thread_insert_write(m, &w1, count_call, &mine, sv[0], "w"), 0);
    ASSERT_EQ(tavo_thread_insert_timer(m, &keep, count_call, &other, 0, 5), 0);
    tavo_thread_cancel_arg_check(m, &mine);
    EXPECT_EQ(t1.armed | t2.armed | w1.armed, 0u);
    EXPECT_NE(keep.armed, 0u);
    ASSERT_TRUE(run_until(m, [&] { return other == 1; }));
    // The timers on mine had the same 5 ms delay as keep, so by now they would have fired too if
    // they were still armed.
    EXPECT_FALSE(run_until(m, [&] { return mine != 0; }, 30));
    close(sv[0]);
    close(sv[1]);
}

TEST_F(Scheduler, CancellingTenThousandArgumentsOneAfterAnotherLeavesNothingArmed)
{
    constexpr int n = 10000;
    // Sized once and never grown: an armed record has to stay at its address. Each args element
    // gives its timer an argument of its own, so each cancel matches a single event.
    std::vector<tavo_thread> evs(n);
    std::vector<int> args(n);
    for (int i = 0; i < n; ++i) {
        // The deadline is far enough off that armed drops to 0 through the cancel and not through
        // a firing.
        ASSERT_EQ(tavo_thread_insert_timer(m, &evs[i], count_call, &args[i], 60, 0), 0);
    }
    for (int i = 0; i < n; ++i) {
        tavo_thread_cancel_arg_check(m, &args[i]);
        ASSERT_EQ(evs[i].armed, 0u);
    }
}

TEST_F(Scheduler, WriteEventFiresOnceWhenTheDescriptorIsWritable)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    tavo_thread ev{};
    int calls = 0;
    ASSERT_EQ(tavo_thread_insert_write(m, &ev, count_call, &calls, sv[0], "pwd_policy_srv_w"), 0);
    EXPECT_STREQ(ev.name, "pwd_policy_srv_w");
    ASSERT_TRUE(run_until(m, [&] { return calls == 1; }));
    EXPECT_EQ(ev.armed, 0u);
    EXPECT_EQ(ev.fd, sv[0]);
    // The socket is still writable, so a second call would come at once if the event stayed armed.
    EXPECT_FALSE(run_until(m, [&] { return calls > 1; }, 30));
    close(sv[0]);
    close(sv[1]);
}

TEST_F(Scheduler, WriteEventWaitsWhileTheSocketIsFull)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    char junk[4096] = {};
    // Fills the socket until write fails. SOCK_NONBLOCK is what ends this loop; a blocking socket
    // would hang here.
    while (write(sv[0], junk, sizeof junk) > 0) {
    }
    tavo_thread ev{};
    int calls = 0;
    ASSERT_EQ(tavo_thread_insert_write(m, &ev, count_call, &calls, sv[0], "w"), 0);
    EXPECT_FALSE(run_until(m, [&] { return calls != 0; }, 50));
    // Draining the other end makes sv[0] writable again, which should release the waiting event.
    while (read(sv[1], junk, sizeof junk) > 0) {
    }
    ASSERT_TRUE(run_until(m, [&] { return calls == 1; }));
    close(sv[0]);
    close(sv[1]);
}

// Shows a host program waiting in its own poll: the master's descriptor turns readable when work
// is due, and run_once with a wait of 0 handles it without blocking.
TEST_F(Scheduler, MasterDescriptorEmbedsInAPlainPollLoop)
{
    tavo_thread ev{};
    int calls = 0;
    ASSERT_EQ(tavo_thread_insert_timer(m, &ev, count_call, &calls, 0, 20), 0);
    pollfd p{tavo_master_fd(m), POLLIN, 0};
    // The descriptor may wake without the timer having fired, so several rounds are allowed; the
    // cap keeps a fault from looping forever.
    for (int rounds = 0; calls == 0 && rounds < 100; ++rounds) {
        int r = poll(&p, 1, 2000);
        ASSERT_GT(r, 0) << "the timer did not wake the master descriptor";
        ASSERT_GE(tavo_master_run_once(m, 0), 0);
    }
    EXPECT_EQ(calls, 1);
    // Nothing armed: the descriptor stays quiet.
    EXPECT_EQ(poll(&p, 1, 30), 0);
}

int stop_master(tavo_thread *ev)
{
    tavo_master_stop(ev->master);
    return 0;
}

TEST_F(Scheduler, RunReturnsWhenACallbackStopsTheMaster)
{
    tavo_thread ev{};
    ASSERT_EQ(tavo_thread_insert_timer(m, &ev, stop_master, nullptr, 0, 5), 0);
    EXPECT_EQ(tavo_master_run(m), 0);
}

// A signal handler is given only the signal number, so the master has to come from a global, set
// before the handler is installed.
tavo_master *g_signal_master = nullptr;
void on_signal(int) { tavo_master_stop(g_signal_master); }

// raise runs the handler on this thread before it returns, so the stop arrives in the middle of a
// dispatch. tavo_master_stop must therefore stay async-signal-safe.
int send_signal(tavo_thread *)
{
    raise(SIGUSR1);
    return 0;
}

TEST_F(Scheduler, RunReturnsWhenASignalHandlerStopsTheMaster)
{
    g_signal_master = m;
    struct sigaction sa{}, old{};
    sa.sa_handler = on_signal;
    sigaction(SIGUSR1, &sa, &old);
    tavo_thread ev{};
    ASSERT_EQ(tavo_thread_insert_timer(m, &ev, send_signal, nullptr, 0, 5), 0);
    EXPECT_EQ(tavo_master_run(m), 0);
    // Puts the earlier action back, as signal handling is shared by the whole process and later
    // tests would inherit this handler.
    sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(Scheduler, DestroyingAMasterClearsWhatIsStillArmed)
{
    tavo_master *other = tavo_master_create();
    tavo_thread ev{};
    int calls = 0;
    ASSERT_EQ(tavo_thread_insert_timer(other, &ev, count_call, &calls, 5, 0), 0);
    // The pending timer is disarmed without its callback being called, which leaves the caller
    // free to reuse or drop the record.
    tavo_master_destroy(other);
    EXPECT_EQ(ev.armed, 0u);
    EXPECT_EQ(calls, 0);
}

// The iteration-end function sees everything its iteration dispatched, runs
// once per iteration, and what it arms waits for the next one.
struct iteration_log {
    std::vector<char> order; // 't' a timer fired, 'e' the iteration ended
    tavo_master *master = nullptr;
    tavo_thread rearmed{};
    bool arm_in_hook = false;
};

int note_timer(tavo_thread *ev)
{
    static_cast<iteration_log *>(ev->arg)->order.push_back('t');
    return 0;
}

// Clears arm_in_hook before arming, so this happens once; otherwise each iteration's end would
// start another and the log would never settle.
void note_end(void *ctx)
{
    auto *log = static_cast<iteration_log *>(ctx);
    log->order.push_back('e');
    if (log->arm_in_hook) {
        log->arm_in_hook = false;
        EXPECT_EQ(tavo_thread_insert_timer(log->master, &log->rearmed, note_timer, log, 0, 0), 0);
    }
}

TEST_F(Scheduler, IterationEndRunsOnceAfterEverythingItsIterationDispatched)
{
    iteration_log log;
    log.master = m;
    log.arm_in_hook = true;
    tavo_master_set_iteration_end(m, note_end, &log);
    tavo_thread a{}, b{};
    ASSERT_EQ(tavo_thread_insert_timer(m, &a, note_timer, &log, 0, 0), 0);
    ASSERT_EQ(tavo_thread_insert_timer(m, &b, note_timer, &log, 0, 0), 0);
    ASSERT_TRUE(run_until(m, [&] { return !log.order.empty(); }));
    // Both timers were due at once, so one iteration fires both and the hook follows a single
    // time. An "e" between them would mean it ran per event.
    EXPECT_EQ(std::string(log.order.begin(), log.order.end()), "tte");
    // The timer armed by the hook fires in a later iteration, which ends
    // with the hook again.
    ASSERT_TRUE(run_until(m, [&] { return log.order.size() >= 5; }));
    EXPECT_EQ(std::string(log.order.begin(), log.order.end()), "ttete");
    // An iteration that only waits and times out dispatches nothing.
    EXPECT_EQ(tavo_master_run_once(m, 10), 0);
    EXPECT_EQ(log.order.size(), 5u);
    // Removed: timers still fire, the hook no longer runs.
    tavo_master_set_iteration_end(m, nullptr, &log);
    // Record a has fired and is unarmed, so it can be used again. The log grows from 5 entries to
    // 6, a lone "t" with no "e" after it.
    ASSERT_EQ(tavo_thread_insert_timer(m, &a, note_timer, &log, 0, 0), 0);
    ASSERT_TRUE(run_until(m, [&] { return log.order.size() >= 6; }));
    EXPECT_EQ(std::string(log.order.begin(), log.order.end()), "ttetet");
}

} // namespace
