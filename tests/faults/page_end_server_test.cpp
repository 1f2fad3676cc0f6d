// An application whose server object is exactly the three fields of the
// record, at the end of a mapped page with an unmapped one behind it: the
// library reads nothing past them and writes nothing but the callback
// table, so the server serves round trips and a burst of queued replies
// read after a pause, all in order (a stray access would fault).
#include "fault_support.h"
#include "loop_server.h"
#include "raw_peer.h"

namespace faults {
namespace {

class PageEndServer : public FaultTest {};

bool wait_answered(const LoopServer &server, uint64_t count, ms bound)
{
    const auto deadline = Clock::now() + bound;
    while (server.answered() < count) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms); // polling the server thread's counter
    }
    return true;
}

TEST_F(PageEndServer, serves_round_trips_and_a_queued_burst_in_order)
{
    const std::string path = dir.path() + "/page_end.sock";
    LoopServer server(path, pwd_policy_queue_limits{});
    ASSERT_TRUE(server.listening());
    RawPeer peer(path);
    ASSERT_TRUE(peer.connected());
    ASSERT_EQ(peer.register_as(7, kBound), 1u);

    constexpr uint32_t kRoundTrips = 1000;
    for (uint32_t i = 0; i < kRoundTrips; ++i) {
        ASSERT_TRUE(peer.send_all(cfg_frame(i + 2, 5, static_cast<int32_t>(i)), kBound));
        const auto reply = peer.read_frame(kBound);
        ASSERT_TRUE(reply) << "round trip " << i;
        EXPECT_EQ(reply->msg_id, i + 2);
        ASSERT_EQ(reply->body.size(), 8u);
    }

    // The burst: sent whole, then read only once the server has answered
    // all of it, so the replies wait in its queue meanwhile.
    constexpr uint32_t kBurst = 20000;
    Bytes burst;
    for (uint32_t i = 0; i < kBurst; ++i) {
        const Bytes f = cfg_frame(100000 + i, 6, static_cast<int32_t>(i));
        burst.insert(burst.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(peer.send_all(burst, kBound));
    ASSERT_TRUE(wait_answered(server, kRoundTrips + kBurst, kBound));
    EXPECT_GT(server.stats().queued_total, 0u) << "the replies waited in the queue";
    for (uint32_t i = 0; i < kBurst; ++i) {
        const auto reply = peer.read_frame(kBound);
        ASSERT_TRUE(reply) << "reply " << i << " of the burst";
        ASSERT_EQ(reply->msg_id, 100000 + i) << "out of order";
        ASSERT_EQ(reply->body.size(), 8u);
        const uint32_t value = static_cast<uint32_t>(reply->body[4]) << 24 |
                               static_cast<uint32_t>(reply->body[5]) << 16 |
                               static_cast<uint32_t>(reply->body[6]) << 8 | reply->body[7];
        ASSERT_EQ(value, i);
    }
    EXPECT_EQ(server.stats().unqueued_closes, 0u);
    EXPECT_EQ(server.stats().limit_closes, 0u);
}

} // namespace
} // namespace faults
