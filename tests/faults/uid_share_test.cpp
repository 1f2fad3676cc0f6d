// One local user keeps 70 connections' worth of replies waiting, each just
// under the soft limit, which together would hold the server's whole total:
// the user is held to its share, and another user's bulk client gets every
// one of its 20,000 replies.  The other user is a forked child running
// under an unused numeric uid (no account needed); root only.  The server
// is the library on our platform in a thread of the test, with a total of
// 8 MiB, so 70 queues under the 1 MiB soft limit would hold all of it.
#include <unistd.h>

#include <memory>

#include "child_process.h"
#include "fault_support.h"
#include "loop_server.h"
#include "other_user.h"
#include "raw_peer.h"

namespace faults {
namespace {

constexpr uint32_t kSoft = 1024 * 1024;
constexpr uint32_t kTotal = 8 * 1024 * 1024; // a quarter: 2 MiB per user
constexpr int kHoggerConnections = 70;
// Replies that keep one connection's queue just under the soft limit
// (48 bytes each with their node; a few hundred wait in the socket).
constexpr uint32_t kHoggerRequests = 19000;
constexpr uint32_t kBurst = 20000;

class UidShare : public FaultTest {
protected:
    void SetUp() override
    {
        FaultTest::SetUp();
        if (IsSkipped()) return;
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root: another user's process is made with setresuid";
        }
        // A directory every user can enter, whatever the checkout's modes.
        shared_ = std::make_unique<e2e::SharedTempDir>();
    }
    std::unique_ptr<e2e::SharedTempDir> shared_;
};

TEST_F(UidShare, one_user_holding_its_share_costs_another_user_no_reply)
{
    const uid_t hog_uid = unused_uid(61000);
    ASSERT_NE(hog_uid, 0u);
    const std::string path = shared_->path() + "/s";
    // Forked before the server's thread.
    OtherUserFlood hogger(hog_uid, path, kHoggerConnections, kHoggerRequests, 200);
    pwd_policy_queue_limits limits{};
    limits.soft = kSoft;
    limits.total = kTotal;
    limits.soft_seconds = 3600; // nothing is closed for time here
    LoopServer server(path, limits, 0666);
    ASSERT_TRUE(server.listening());

    ASSERT_TRUE(hogger.start());
    ASSERT_TRUE(hogger.wait_held(30s)) << "the other user's connections did not fill";
    const pwd_policy_queue_stats held = server.stats();
    EXPECT_LE(held.queued_total, kTotal / 4 + kHoggerConnections * 4096u)
        << "the user is held near its share";
    EXPECT_GT(held.paused_entries, 0u);

    RawPeer bulk(path);
    ASSERT_TRUE(bulk.connected());
    ASSERT_NE(bulk.register_as(7, kBound), 0u);
    const uint64_t before = server.answered();
    Bytes burst;
    for (uint32_t i = 0; i < kBurst; ++i) {
        const Bytes f = cfg_frame(i + 2, 2, static_cast<int32_t>(i));
        burst.insert(burst.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(bulk.send_all(burst, 30s));
    // Read only once all of it was answered: the replies waited meanwhile.
    // Each request answered is progress.
    e2e::ProgressBound bound(kBound, [&] { return server.answered(); });
    while (server.answered() < before + kBurst && !bound.expired()) {
        std::this_thread::sleep_for(1ms); // polling the server thread's counter
    }
    uint32_t got = 0;
    for (; got < kBurst; ++got) {
        const auto reply = bulk.read_frame(kBound);
        if (!reply || reply->msg_id != got + 2) {
            break;
        }
    }
    EXPECT_EQ(got, kBurst) << "replies of the bulk client lost";
    EXPECT_EQ(server.stats().unqueued_closes, 0u);
    report("one user holding its share",
           std::to_string(kHoggerConnections) + " connections of uid " + std::to_string(hog_uid) +
               " held " + std::to_string(held.queued_total) + " B (" +
               std::to_string(held.paused_entries) + " paused); another user got " +
               std::to_string(got) + " of " + std::to_string(kBurst) + " replies");
}

} // namespace
} // namespace faults
