// Clients connect, register and leave in a loop: the server's descriptors
// and resident memory level off.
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
    };
    std::vector<Sample> samples;
    const auto started = Clock::now();
    int rounds = 0;
    while (rounds < kRounds) {
        std::vector<std::unique_ptr<LibraryClient>> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<LibraryClient>(loop, static_cast<uint32_t>(i + 1)));
            ASSERT_TRUE(clients.back()->created());
        }
        ASSERT_TRUE(loop.run_until([&] {
            for (auto &c : clients) {
                if (c->client_id() == 0) return false;
            }
            return true;
        }, kBound)) << "round " << rounds;
        clients.clear(); // all of them leave
        ++rounds;
        ASSERT_TRUE(wait_until(server->child(), [&] {
            auto s = server->summary();
            return s && s->registered == 0 && fd_count(pid) == fds_idle;
        }, kBound, ms{1})) << "round " << rounds << ": fds " << fd_count(pid);
        samples.push_back({fd_count(pid), rss_kb(pid)});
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
               " kB, at end " + std::to_string(last.rss_kb) + " kB");
    EXPECT_EQ(last.fds, fds_idle);
    // Level: the second half of the run adds next to nothing.
    EXPECT_LT(last.rss_kb - mid.rss_kb, 2048);
    EXPECT_EQ(server->stop(), 0);
    EXPECT_EQ(server->sanitizer_report(), "");
}

} // namespace
} // namespace faults
