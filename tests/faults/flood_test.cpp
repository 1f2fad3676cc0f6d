// A peer floods requests and never reads a reply: the server's memory is
// bounded by the write-queue limit, the drops show in that entry's
// send_err, and other clients keep their round-trip times.
#include <atomic>
#include <thread>

#include "fault_support.h"
#include "library_client.h"
#include "raw_peer.h"

namespace faults {
namespace {

constexpr uint32_t kQueueLimit = 1024 * 1024; // the library's default
constexpr uint32_t kReplyLen = 16;

class Flood : public FaultTest {};

TEST_F(Flood, a_peer_that_never_reads_is_held_to_the_queue_limit_and_others_keep_their_times)
{
    const uint32_t requests = scale(100000u, 1000000u);
    auto server = start_server({}, measured_env());
    const pid_t pid = server->pid();
    EventLoop loop;
    LibraryClient good(loop, 1);
    ASSERT_TRUE(good.wait_registered(kBound));
    Latencies warmup;
    for (int i = 0; i < 50; ++i) warmup.add(good.round_trip(kBound));
    const long fds_before = fd_count(pid);
    const long rss_before = rss_kb(pid);

    RawPeer flood(socket_path());
    const uint32_t flood_id = flood.register_as(2, kBound);
    ASSERT_NE(flood_id, 0u);

    std::atomic<bool> sending{true};
    std::atomic<bool> sent_all{false};
    std::thread flooder([&] {
        constexpr uint32_t kBatch = 1024;
        Bytes batch;
        for (uint32_t i = 0; i < kBatch; ++i) {
            Bytes f = cfg_frame(i + 2, static_cast<int32_t>(i % 64), static_cast<int32_t>(i));
            batch.insert(batch.end(), f.begin(), f.end());
        }
        bool ok = true;
        for (uint32_t sent = 0; ok && sent < requests; sent += kBatch) {
            const uint32_t n = std::min(kBatch, requests - sent);
            ok = flood.send_all(n == kBatch ? batch : Bytes(batch.begin(), batch.begin() + n * 16),
                                ms{60000});
        }
        sent_all = ok;
        sending = false;
    });

    Latencies rtt;
    long rss_peak = rss_before;
    while (sending) {
        rtt.add(good.round_trip(kBound));
        rss_peak = std::max(rss_peak, rss_kb(pid));
    }
    flooder.join();
    ASSERT_TRUE(sent_all);

    // The server has read every request once its row counts them all.
    std::optional<ClientRow> row;
    EXPECT_TRUE(wait_until(server->child(), [&] {
        rtt.add(good.round_trip(kBound));
        rss_peak = std::max(rss_peak, rss_kb(pid));
        auto s = server->summary();
        row = s ? s->row_of(flood_id) : std::nullopt;
        return row && row->recv_cfg == requests;
    }, ms{120000}, ms{1}));
    ASSERT_TRUE(row);

    const long growth_kb = rss_peak - rss_before;
    report("flood that never reads",
           std::to_string(requests) + " requests: RSS " + std::to_string(rss_before) +
               " kB before, peak " + std::to_string(rss_peak) + " kB (+" +
               std::to_string(growth_kb) + " kB); queued " + std::to_string(row->queued) +
               " B (limit " + std::to_string(kQueueLimit) + "), send_err " +
               std::to_string(row->send_err) + ", written " + std::to_string(row->sent_cfg) +
               "; other client: " + rtt.text());
    EXPECT_GT(row->send_err, 0u);
    EXPECT_LE(row->queued, kQueueLimit);
    // Every reply was written (into the socket), is queued, or was dropped.
    EXPECT_EQ(row->sent_cfg + row->send_err + row->queued / kReplyLen, requests);
    // A frame copy costs its node and two allocations: a few times its 16
    // bytes, far below what an unbounded queue of all replies would take.
    EXPECT_LT(growth_kb, 48 * 1024);
    EXPECT_EQ(rtt.failures, 0u);
    EXPECT_LT(rtt.max(), kRoundTripBound);

    flood.close_now();
    EXPECT_TRUE(wait_until(server->child(), [&] {
        auto s = server->summary();
        return s && s->registered == 1 && fd_count(pid) == fds_before;
    }, kBound, ms{1}));
    EXPECT_EQ(server->stop(), 0);
    EXPECT_EQ(server->sanitizer_report(), "");
}

} // namespace
} // namespace faults
