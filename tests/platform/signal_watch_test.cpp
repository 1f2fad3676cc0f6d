// Signals read through the loop: a storm of them costs one callback per
// iteration, and the loop goes on serving its timers meanwhile.
#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "platform_test_support.h"
#include "tavo.h"

namespace {

struct seen {
    std::vector<int> signals;
};

void record(void *ctx, int signo) { static_cast<seen *>(ctx)->signals.push_back(signo); }

int count_tick(tavo_thread *ev)
{
    ++*static_cast<int *>(ev->arg);
    return 0;
}

class SignalWatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        m = tavo_master_create();
        ASSERT_NE(m, nullptr);
        static const int kSignals[] = {SIGUSR1, SIGUSR2};
        watch = tavo_signal_watch_create(m, kSignals, 2, record, &got);
        ASSERT_NE(watch, nullptr);
    }
    void TearDown() override
    {
        tavo_signal_watch_delete(watch);
        tavo_master_destroy(m);
        // Nothing of this test may stay pending once the signals are
        // unblocked again for the next test.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        sigaddset(&set, SIGUSR2);
        timespec none{};
        while (sigtimedwait(&set, nullptr, &none) > 0) {
        }
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
    tavo_master *m = nullptr;
    tavo_signal_watch *watch = nullptr;
    seen got;
};

TEST_F(SignalWatch, AStormIsOneCallbackPerIterationAndSignalsAreToldApart)
{
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(kill(getpid(), SIGUSR1), 0); // blocked: it stays pending, no handler runs
    }
    ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
    ASSERT_TRUE(tavo_test::run_until(m, [&] { return got.signals.size() >= 2; }));
    EXPECT_EQ(got.signals, (std::vector<int>{SIGUSR1, SIGUSR2}));
    EXPECT_EQ(tavo_master_run_once(m, 0), 0) << "nothing is left to read";
}

TEST_F(SignalWatch, TheLoopKeepsServingTimersDuringAStorm)
{
    tavo_thread tick{};
    int ticks = 0;
    ASSERT_EQ(tavo_thread_insert_timer(m, &tick, count_tick, &ticks, 0, 20), 0);
    size_t rounds = 0;
    // Raise a signal before every iteration until the timer has fired.
    while (ticks == 0 && rounds < 100000) {
        kill(getpid(), SIGUSR1);
        tavo_master_run_once(m, 50);
        ++rounds;
    }
    EXPECT_EQ(ticks, 1);
    EXPECT_LE(got.signals.size(), rounds);
}

TEST(SignalWatchArgs, RefusesWhatItCannotWatch)
{
    tavo_master *m = tavo_master_create();
    const int bad[] = {0};
    const int good[] = {SIGUSR1};
    seen got;
    EXPECT_EQ(tavo_signal_watch_create(nullptr, good, 1, record, &got), nullptr);
    EXPECT_EQ(tavo_signal_watch_create(m, good, 0, record, &got), nullptr);
    EXPECT_EQ(tavo_signal_watch_create(m, good, 1, nullptr, &got), nullptr);
    EXPECT_EQ(tavo_signal_watch_create(m, bad, 1, record, &got), nullptr);
    tavo_signal_watch_delete(nullptr);
    tavo_master_destroy(m);
}

} // namespace
