// A storm of SIGUSR1 (each asks for a summary): the server prints a few
// summaries, not one per signal, and other clients keep their round trips.
#include <signal.h>

#include <atomic>
#include <thread>

#include "fault_support.h"
#include "library_client.h"

namespace faults {
namespace {

size_t summaries_in(const std::string &out)
{
    size_t n = 0;
    for (size_t at = out.find("clients: "); at != std::string::npos;
         at = out.find("clients: ", at + 1)) {
        ++n;
    }
    return n;
}

class SignalStorm : public FaultTest {};

TEST_F(SignalStorm, costs_a_few_summaries_and_others_keep_their_round_trips)
{
    const ms storm = scale(ms{500}, ms{2000});
    // The server prints at most one summary per 200 ms.
    constexpr ms kGap{200};
    constexpr std::chrono::microseconds kStormRoundTripBound{50000};
    auto server = start_server();
    const pid_t pid = server->pid();
    EventLoop loop;
    LibraryClient good(loop, 1);
    ASSERT_TRUE(good.wait_registered(kBound));

    std::atomic<bool> storming{true};
    std::atomic<uint64_t> sent{0};
    std::thread storm_thread([&] {
        while (storming.load()) {
            if (kill(pid, SIGUSR1) == 0) {
                sent.fetch_add(1);
            }
        }
    });
    Latencies rtt;
    const auto start = Clock::now();
    while (Clock::now() - start < storm) {
        rtt.add(good.round_trip(kBound));
    }
    storming.store(false);
    storm_thread.join();
    const auto lasted = std::chrono::duration_cast<ms>(Clock::now() - start);

    // The server still answers a request of its own, and says who is there.
    auto summary = server->summary();
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->registered, 1u);
    const size_t printed = summaries_in(server->child().out());
    report("SIGUSR1 storm",
           std::to_string(sent.load()) + " signals in " + std::to_string(lasted.count()) +
               " ms: " + std::to_string(printed) + " summaries printed; other client: " +
               rtt.text());
    EXPECT_EQ(rtt.failures, 0u);
    if (kCheckFigures) {
        EXPECT_LT(rtt.max(), kStormRoundTripBound);
    }
    EXPECT_GT(sent.load(), 100u);
    // One at once, one per gap during the storm, the last after it, and the
    // one asked for above.
    EXPECT_LE(printed, static_cast<size_t>(lasted / kGap) + 3);

    EXPECT_EQ(server->stop(), 0);
    EXPECT_EQ(server->sanitizer_report(), "");
}

} // namespace
} // namespace faults
