// A peer floods requests and never reads a reply: once its queue is past
// the soft limit the server stops reading it (its memory stays bounded and
// its requests cost no more CPU), closes it when it stays past the limit
// for the soft time, and other clients keep their round-trip times.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "fault_support.h"
#include "pwd_policy.h"
#include "library_client.h"
#include "raw_peer.h"

namespace faults {
namespace {

constexpr uint32_t kHardLimit =
    PWD_POLICY_WRITE_QUEUE_LIMIT_DEFAULT * PWD_POLICY_WRITE_QUEUE_HARD_PER_SOFT; // the default

class Flood : public FaultTest {};

TEST_F(Flood, a_peer_that_never_reads_is_paused_then_closed_and_others_keep_their_times)
{
    const uint32_t requests = scale(100000u, 1000000u);
    // The default suite shortens the soft time; the full scale keeps the default.
    const uint32_t soft_seconds = scale(1u, 10u);
    std::vector<std::string> args;
    if (!kLong) args = {"--queue-soft-seconds", std::to_string(soft_seconds)};
    auto server = start_server(args, measured_env());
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

    // Sends until every request is out or the server ends the connection.
    std::atomic<bool> sending{true};
    std::atomic<uint64_t> sent_bytes{0};
    std::atomic<bool> ended_by_server{false};
    const auto start = Clock::now();
    std::thread flooder([&] {
        Bytes all;
        for (uint32_t i = 0; i < requests; ++i) {
            Bytes f = cfg_frame(i + 2, static_cast<int32_t>(i % 64), static_cast<int32_t>(i));
            all.insert(all.end(), f.begin(), f.end());
        }
        size_t off = 0;
        pollfd p{flood.fd(), POLLOUT, 0};
        // Bounded: a server that never closes it fails the test, not hangs it.
        while (off < all.size() && Clock::now() - start < ms{soft_seconds * 1000} + 2 * kBound) {
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = send(flood.fd(), all.data() + off, all.size() - off,
                                   MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                off += static_cast<size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                ended_by_server = true;
                break;
            } else if ((p.revents & (POLLHUP | POLLERR)) != 0) {
                ended_by_server = true;
                break;
            }
        }
        sent_bytes = off;
        sending = false;
    });

    Latencies rtt;
    long rss_peak = rss_before;
    std::optional<ClientRow> paused_row;
    std::optional<ClientRow> still_paused_row; // a later look while it is paused
    Clock::time_point paused_at{};
    long cpu_at_pause = -1;
    auto last_look = Clock::now();
    while (sending) {
        rtt.add(good.round_trip(kBound));
        rss_peak = std::max(rss_peak, rss_kb(pid));
        if (!still_paused_row && Clock::now() - last_look >= ms{50}) {
            last_look = Clock::now();
            auto s = server->summary();
            if (s && s->paused == 1 && !paused_row) {
                paused_row = s->row_of(flood_id);
                paused_at = Clock::now();
                cpu_at_pause = cpu_ms(pid);
            } else if (s && s->paused == 1) {
                still_paused_row = s->row_of(flood_id);
            }
        }
    }
    flooder.join();
    const auto closed_at = Clock::now();
    const long cpu_at_close = cpu_ms(pid);
    ASSERT_TRUE(paused_row) << "the peer was never paused";
    EXPECT_TRUE(ended_by_server) << "the peer was not closed";

    std::optional<Summary> after;
    EXPECT_TRUE(wait_until(server->child(), [&] {
        after = server->summary();
        return after && after->registered == 1 && fd_count(pid) == fds_before;
    }, kBound, ms{1}, [&] { return static_cast<uint64_t>(fd_count(pid)); }));
    ASSERT_TRUE(after);

    const long growth_kb = rss_peak - rss_before;
    const auto paused_for = std::chrono::duration_cast<ms>(closed_at - paused_at);
    const double pause_cpu = paused_for.count() > 0
                                 ? static_cast<double>(cpu_at_close - cpu_at_pause) /
                                       static_cast<double>(paused_for.count())
                                 : 0.0;
    report("flood that never reads",
           std::to_string(requests) + " requests offered, " + std::to_string(sent_bytes / 16) +
               " taken by the socket; at the pause " + std::to_string(paused_row->recv_cfg) +
               " read, " + std::to_string(paused_row->sent_cfg) + " written, " +
               std::to_string(paused_row->queued) + " B queued, send_err " +
               std::to_string(paused_row->send_err) + "; closed " +
               std::to_string(paused_for.count()) + " ms after the pause (soft time " +
               std::to_string(soft_seconds) + " s), server CPU meanwhile " +
               std::to_string(static_cast<int>(pause_cpu * 100)) + "% of a core; RSS " +
               std::to_string(rss_before) + " kB before, peak " + std::to_string(rss_peak) +
               " kB (+" + std::to_string(growth_kb) + " kB); other client: " + rtt.text());
    EXPECT_LT(paused_row->recv_cfg, requests) << "paused before it had sent everything";
    if (still_paused_row) {
        EXPECT_EQ(still_paused_row->recv_cfg, paused_row->recv_cfg)
            << "a paused peer's requests are not parsed";
    }
    EXPECT_LE(paused_row->queued, kHardLimit);
    EXPECT_EQ(after->limit_closes, 1u);
    // Closed after the soft time, not before.  The pause is seen through
    // summaries, some time after it began, so the bound is taken from the
    // start of the flood, which the pause cannot precede.
    EXPECT_GE(std::chrono::duration_cast<ms>(closed_at - start), ms{soft_seconds * 1000});
    EXPECT_LT(growth_kb, 16 * 1024);
    EXPECT_EQ(rtt.failures, 0u);
    if (kCheckFigures) {
        EXPECT_LT(paused_for, ms{soft_seconds * 1000} + ms{2000}) << "closed soon after the soft time";
        EXPECT_LT(pause_cpu, 0.5) << "a paused peer costs little CPU";
        EXPECT_LT(rtt.max(), kRoundTripBound);
    }
    EXPECT_EQ(server->stop(), 0);
    EXPECT_EQ(server->sanitizer_report(), "");
}

} // namespace
} // namespace faults
