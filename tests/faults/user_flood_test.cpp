// 1,000 peers of four local users flood the reference server without ever
// reading: each user is held to its share of the write queues, the server
// grows by at most 64 MiB, and a reading client of a fifth user keeps
// getting every reply.  (Its round-trip times are what the full-scale run
// reports; see docs/reliability.md.)  Root only: the users are processes
// forked with setresuid to numeric uids that have no account.
#include <unistd.h>

#include <memory>
#include <vector>

#include "child_process.h"
#include "fault_support.h"
#include "pwd_policy.h"
#include "other_user.h"
#include "raw_peer.h"

namespace faults {
namespace {

class UserFlood : public FaultTest {};

TEST_F(UserFlood, four_users_of_non_readers_are_bounded_and_a_reading_client_is_served)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: other users' processes are made with setresuid";
    }
    constexpr int kUsers = 4;
    const int per_user = scale(250, 250);
    e2e::SharedTempDir shared;
    const std::string path = shared.path() + "/s";
    std::vector<std::unique_ptr<OtherUserFlood>> users; // forked before any thread
    uid_t uid = 61200;
    for (int u = 0; u < kUsers; ++u) {
        uid = unused_uid(uid + 1);
        ASSERT_NE(uid, 0u);
        users.push_back(std::make_unique<OtherUserFlood>(uid, path, per_user, 0,
                                                         static_cast<uint32_t>(1000 * (u + 1))));
    }
    ServerProcess server(path, {"--mode", "666"}, measured_env());
    ASSERT_TRUE(server.ready()) << server.child().out();
    const pid_t pid = server.pid();

    RawPeer reader(path);
    ASSERT_NE(reader.register_as(7, kBound), 0u);
    uint32_t msg_id = 2;
    Latencies rtt;
    auto round_trip = [&] {
        const auto start = Clock::now();
        std::optional<std::chrono::microseconds> took;
        if (reader.send_all(cfg_frame(msg_id, 3, 4), kBound)) {
            const auto reply = reader.read_frame(kBound);
            if (reply && reply->msg_id == msg_id) {
                took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
            }
        }
        ++msg_id;
        rtt.add(took);
    };
    for (int i = 0; i < 50; ++i) round_trip();
    const long rss_before = rss_kb(pid);
    long rss_peak = rss_before;

    for (auto &u : users) ASSERT_TRUE(u->start());
    // Round trips all along, until every user reports its sockets full.
    size_t held = 0;
    const auto deadline = Clock::now() + 120s;
    std::vector<bool> done(users.size(), false);
    while (held < users.size() && Clock::now() < deadline) {
        round_trip();
        rss_peak = std::max(rss_peak, rss_kb(pid));
        for (size_t u = 0; u < users.size(); ++u) {
            if (!done[u] && users[u]->wait_held(0ms)) {
                done[u] = true;
                ++held;
            }
        }
    }
    ASSERT_EQ(held, users.size()) << "the users' floods were not all held in time";
    for (int i = 0; i < 200; ++i) {
        round_trip();
        rss_peak = std::max(rss_peak, rss_kb(pid));
    }
    const auto summary = server.summary();
    ASSERT_TRUE(summary);
    const long growth_kb = rss_peak - rss_before;
    report("four users flooding without reading",
           std::to_string(kUsers * per_user) + " peers of " + std::to_string(kUsers) +
               " users: RSS " + std::to_string(rss_before) + " kB before, peak " +
               std::to_string(rss_peak) + " kB (+" + std::to_string(growth_kb) +
               " kB); queues held " + std::to_string(summary->queued_total) + " B, " +
               std::to_string(summary->limit_closes) + " closed over a limit; reading client: " +
               rtt.text());
    EXPECT_EQ(rtt.failures, 0u) << "the reading client lost a reply";
    EXPECT_LE(growth_kb, kFloodGrowthBoundKb);
    EXPECT_LE(summary->queued_total, uint64_t{PWD_POLICY_TOTAL_QUEUE_LIMIT_DEFAULT});
    reader.close_now();
    users.clear();
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.sanitizer_report(), "");
}

} // namespace
} // namespace faults
