// Clients connect, register and leave in a loop: the server's descriptors
// and resident memory level off.
#include <algorithm>

#include "fault_support.h"
#include "library_client.h"

namespace faults {
namespace {

class Churn : public FaultTest {};

TEST_F(Churn, descriptors_and_memory_level_off_over_many_rounds_of_clients)
{
    constexpr int kClients = 1000;
    // Rounds, not a duration: the run ends after the same work however
    // busy the machine is.
    const int kRounds = scale(10, 600);
    auto server = start_server({}, measured_env());
    const pid_t pid = server->pid();
    const long fds_idle = fd_count(pid);
    EventLoop loop;

    struct Sample {
        long fds, rss_kb;
        ms registering; // from the first connect to the last registration
    };
    std::vector<Sample> samples;
    const auto started = Clock::now();
    int rounds = 0;
    while (rounds < kRounds) {
        const auto round_start = Clock::now();
        std::vector<std::unique_ptr<LibraryClient>> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<LibraryClient>(loop, static_cast<uint32_t>(i + 1)));
            ASSERT_TRUE(clients.back()->created());
        }
        const auto registered = [&] {
            return static_cast<uint64_t>(std::count_if(clients.begin(), clients.end(),
                [](const auto &c) { return c->client_id() != 0; }));
        };
        // Each registration is progress: a slow machine takes longer over
        // the round, a server that stops registering fails within the bound.
        ASSERT_TRUE(loop.run_until([&] { return registered() == clients.size(); }, kBound,
                                   registered))
            << "round " << rounds << ": " << clients.size() - registered()
            << " clients not registered";
        const auto registering = std::chrono::duration_cast<ms>(Clock::now() - round_start);
        clients.clear(); // all of them leave
        ++rounds;
        long fds = 0;
        ASSERT_TRUE(wait_until(server->child(), [&] {
            auto s = server->summary();
            fds = fd_count(pid);
            return s && s->registered == 0 && fds == fds_idle;
        }, kBound, ms{1}, [&] { return static_cast<uint64_t>(fds); }))
            << "round " << rounds << ": fds " << fd_count(pid);
        samples.push_back({fd_count(pid), rss_kb(pid), registering});
    }

    const Sample &first = samples.front();
    const Sample &mid = samples[samples.size() / 2];
    const Sample &last = samples.back();
    report("churn",
           std::to_string(rounds) + " rounds of " + std::to_string(kClients) + " clients (" +
               std::to_string(rounds * kClients) + " connections) in " +
               std::to_string(std::chrono::duration_cast<ms>(Clock::now() - started).count()) +
               " ms: fds idle " +
               std::to_string(fds_idle) + ", after first round " + std::to_string(first.fds) +
               ", at end " + std::to_string(last.fds) + "; RSS after first round " +
               std::to_string(first.rss_kb) + " kB, midway " + std::to_string(mid.rss_kb) +
               " kB, at end " + std::to_string(last.rss_kb) + " kB; registering a round: first " +
               std::to_string(first.registering.count()) + " ms, last " +
               std::to_string(last.registering.count()) + " ms");
    EXPECT_EQ(last.fds, fds_idle);
    // Every ended connection's id stays reserved for its owner the whole run:
    // a registration must not cost more as the ids remembered grow.  The
    // quickest of the last rounds against the quickest of the first (the
    // first round, with nothing remembered, left out), a ratio within the
    // run that a busy machine's odd slow round does not move.
    const auto quickest = [&](size_t from, size_t to) {
        ms best = ms::max();
        for (size_t i = from; i < to; ++i) best = std::min(best, samples[i].registering);
        return std::max(best, ms{1});
    };
    const size_t third = std::max<size_t>(1, (samples.size() - 1) / 3);
    const ms early = quickest(1, 1 + third);
    const ms late = quickest(samples.size() - third, samples.size());
    EXPECT_LE(late.count(), 3 * early.count())
        << "registration rounds grew from " << early.count() << " ms to " << late.count() << " ms";
    // Level: the second half of the run adds next to nothing.
    EXPECT_LT(last.rss_kb - mid.rss_kb, 2048);
    EXPECT_EQ(server->stop(), 0);
    EXPECT_EQ(server->sanitizer_report(), "");
}

} // namespace
} // namespace faults
