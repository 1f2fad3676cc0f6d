// Peers of four local users flood the reference server without ever
// reading: each user is held to its share of the write queues.  With 1,000
// of them the server grows by at most 64 MiB and a reading client of a
// fifth user keeps getting every reply (its round-trip times are what the
// full-scale run reports; see docs/reliability.md).  With enough of them to
// hold their whole shares, a fifth user's bulk client, whose replies wait
// for it, still gets every one of them.  Root only: the users are processes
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

// The flooders of `users` users with unused uids from above `from`,
// `per_user` connections each, forked before any thread of the test; fewer
// when no unused uid is left.
std::vector<std::unique_ptr<OtherUserFlood>> user_floods(const std::string &path, int users,
                                                         int per_user, uid_t from)
{
    std::vector<std::unique_ptr<OtherUserFlood>> floods;
    uid_t uid = from;
    for (int u = 0; u < users; ++u) {
        uid = unused_uid(uid + 1);
        if (uid == 0) {
            break;
        }
        floods.push_back(std::make_unique<OtherUserFlood>(uid, path, per_user, 0,
                                                          static_cast<uint32_t>(1000 * (u + 1))));
    }
    return floods;
}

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
    auto users = user_floods(path, kUsers, per_user, 61200);
    ASSERT_EQ(users.size(), static_cast<size_t>(kUsers)) << "no unused uids";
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
    // Each user held, and each kilobyte the server grows by, is progress.
    e2e::ProgressBound bound(kBound, [&] {
        return static_cast<uint64_t>(held) << 32 | static_cast<uint64_t>(rss_peak);
    });
    std::vector<bool> done(users.size(), false);
    while (held < users.size() && !bound.expired()) {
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

TEST_F(UserFlood, four_users_holding_their_shares_leave_a_fifth_user_every_reply)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: other users' processes are made with setresuid";
    }
    constexpr int kUsers = 4;
    // Enough connections, each held at its soft limit at most, for every
    // user to reach its share of the default total.
    constexpr int kPerUser = 20;
    constexpr uint32_t kBurst = 20000;
    e2e::SharedTempDir shared;
    const std::string path = shared.path() + "/s";
    auto users = user_floods(path, kUsers, kPerUser, 61300);
    ASSERT_EQ(users.size(), static_cast<size_t>(kUsers)) << "no unused uids";
    ServerProcess server(path, {"--mode", "666"}, measured_env());
    ASSERT_TRUE(server.ready()) << server.child().out();

    for (auto &u : users) ASSERT_TRUE(u->start());
    // Until every user reports its sockets full; the bound is on the queues
    // moving, not on the whole fill.
    std::vector<bool> held(users.size(), false);
    size_t held_count = 0;
    uint64_t last_queued = UINT64_MAX;
    auto last_move = Clock::now();
    while (held_count < users.size() && Clock::now() - last_move < kBound) {
        for (size_t u = 0; u < users.size(); ++u) {
            if (!held[u] && users[u]->wait_held(100ms)) {
                held[u] = true;
                ++held_count;
                last_move = Clock::now();
            }
        }
        const auto now = server.summary();
        ASSERT_TRUE(now);
        if (now->queued_total != last_queued) {
            last_queued = now->queued_total;
            last_move = Clock::now();
        }
    }
    ASSERT_EQ(held_count, users.size()) << "the users' floods were not all held";
    const auto filled = server.summary();
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->limit_closes, 0u) << "the users holding their shares were closed";

    // The bulk client of a fifth user (root) sends its burst and reads only
    // once the server has read all of it: its replies wait meanwhile.
    RawPeer bulk(path);
    const uint32_t bulk_id = bulk.register_as(7, kBound);
    ASSERT_NE(bulk_id, 0u);
    Bytes burst;
    for (uint32_t i = 0; i < kBurst; ++i) {
        const Bytes f = cfg_frame(i + 2, 2, static_cast<int32_t>(i));
        burst.insert(burst.end(), f.begin(), f.end());
    }
    // (A server that ends the connection ends the sending too.)
    const bool sent = bulk.send_all(burst, kBound);
    uint32_t read_by_server = 0;
    last_move = Clock::now();
    while (sent && read_by_server < kBurst && Clock::now() - last_move < kBound) {
        const auto now = server.summary();
        ASSERT_TRUE(now);
        const auto row = now->row_of(bulk_id);
        if (!row) {
            break; // its connection is gone
        }
        if (row->recv_cfg != read_by_server) {
            read_by_server = row->recv_cfg;
            last_move = Clock::now();
        }
    }
    uint32_t got = 0;
    for (; got < kBurst; ++got) {
        const auto reply = bulk.read_frame(kBound);
        if (!reply || reply->msg_id != got + 2) {
            break;
        }
    }
    EXPECT_EQ(got, kBurst) << "replies of the fifth user lost (or out of order)";

    // Round trips of the fifth user while the four are held.
    Latencies rtt;
    uint32_t msg_id = kBurst + 2;
    for (int i = 0; i < 200 && got == kBurst; ++i, ++msg_id) {
        const auto start = Clock::now();
        std::optional<std::chrono::microseconds> took;
        if (bulk.send_all(cfg_frame(msg_id, 3, 4), kBound)) {
            const auto reply = bulk.read_frame(kBound);
            if (reply && reply->msg_id == msg_id) {
                took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
            }
        }
        rtt.add(took);
    }
    const auto after = server.summary();
    ASSERT_TRUE(after);
    report("four users holding their shares",
           std::to_string(kUsers * kPerUser) + " peers of " + std::to_string(kUsers) +
               " users held " + std::to_string(filled->queued_total) + " B (" +
               std::to_string(filled->paused) + " not read); a fifth user's bulk client got " +
               std::to_string(got) + " of " + std::to_string(kBurst) + " replies, in order; " +
               std::to_string(after->limit_closes) +
               " of the four users' connections closed to make room; its round trips then: " +
               rtt.text());
    EXPECT_EQ(rtt.failures, 0u);
    if (kCheckFigures) {
        EXPECT_LT(rtt.max(), std::chrono::microseconds{50000});
    }
    EXPECT_LE(after->queued_total, uint64_t{PWD_POLICY_TOTAL_QUEUE_LIMIT_DEFAULT});
    bulk.close_now();
    users.clear();
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.sanitizer_report(), "");
}

} // namespace
} // namespace faults
