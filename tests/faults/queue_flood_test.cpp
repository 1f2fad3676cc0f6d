// Many peers flood requests and never read their replies.  With default
// settings the server holds their queues within the total limit, stops
// reading them (its CPU falls once they are over their limits), a reading
// client keeps its round-trip times, and closing all of them at once does
// not stall the loop.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "fault_support.h"
#include "pwd_policy.h"
#include "library_client.h"
#include "raw_peer.h"

namespace faults {
namespace {

constexpr long kTotalLimitKb = PWD_POLICY_TOTAL_QUEUE_LIMIT_DEFAULT / 1024;
// What the full-scale run must show (kCheckFigures); the default suite, on
// a small shared machine, requires the events only.
constexpr std::chrono::microseconds kStallBound{50000};

class QueueFlood : public FaultTest {};

// Server CPU time spent between two samples, as a share of the wall time.
double cpu_share(long cpu_from_ms, long cpu_to_ms, Clock::time_point from, Clock::time_point to)
{
    const auto wall = std::chrono::duration_cast<ms>(to - from).count();
    return wall > 0 ? static_cast<double>(cpu_to_ms - cpu_from_ms) / static_cast<double>(wall)
                    : 0.0;
}

TEST_F(QueueFlood, peers_that_never_read_are_bounded_paused_and_closed_without_a_stall)
{
    const int peers = scale(20, 400);
    // The flood lasts this long at least, and goes on until every flooder
    // has been held (paused or closed) for the measuring window.
    const ms flood_time = scale(ms{1000}, ms{8000});
    const ms late_window = scale(ms{500}, ms{1000});
    const ms flood_bound = ms{30000};
    auto server = start_server({}, measured_env());
    const pid_t pid = server->pid();
    EventLoop loop;
    LibraryClient good(loop, 1);
    ASSERT_TRUE(good.wait_registered(kBound));
    Latencies warmup;
    for (int i = 0; i < 50; ++i) warmup.add(good.round_trip(kBound));
    const long fds_before = fd_count(pid);
    const long rss_before = rss_kb(pid);

    std::vector<std::unique_ptr<RawPeer>> flooders;
    for (int i = 0; i < peers; ++i) {
        flooders.push_back(std::make_unique<RawPeer>(socket_path()));
        ASSERT_NE(flooders.back()->register_as(static_cast<uint32_t>(100 + i), kBound), 0u);
    }

    // One thread floods on every peer whose socket takes more, until the time is up.
    Bytes batch;
    for (uint32_t i = 0; i < 256; ++i) {
        Bytes f = cfg_frame(i + 2, static_cast<int32_t>(i % 64), static_cast<int32_t>(i));
        batch.insert(batch.end(), f.begin(), f.end());
    }
    std::atomic<bool> flooding{true};
    // The flood ends here, counted from its start (set once measured).
    std::atomic<int64_t> stop_at_ms{INT64_MAX};
    // When a flooder last got a byte into its socket: once none can for a
    // while, the server reads none of them.
    std::atomic<int64_t> last_progress_ms{0};
    std::atomic<uint64_t> bytes_sent{0};
    const auto flood_start = Clock::now();
    std::thread flooder([&] {
        std::vector<pollfd> fds;
        for (auto &p : flooders) fds.push_back({p->fd(), POLLOUT, 0});
        while (std::chrono::duration_cast<ms>(Clock::now() - flood_start).count() <
               stop_at_ms.load()) {
            if (poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (pollfd &p : fds) {
                if ((p.revents & POLLOUT) == 0) continue;
                const ssize_t n = send(p.fd, batch.data(), batch.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) {
                    bytes_sent += static_cast<uint64_t>(n);
                    last_progress_ms = std::chrono::duration_cast<ms>(Clock::now() - flood_start)
                                           .count();
                }
                if (n < 0 && errno != EAGAIN && errno != EINTR) p.fd = -1; // closed by the server
            }
        }
        flooding = false;
    });

    // Round trips throughout; CPU sampled at the start and from the moment
    // no flooder gets anything more into its socket.  (The summary is not
    // asked for meanwhile: printing 400 rows is work of its own.)
    Latencies rtt;
    long rss_peak = rss_before;
    const long cpu_start = cpu_ms(pid);
    long cpu_late = -1;
    Clock::time_point late_from{};
    Latencies rtt_held; // once every flooder is held
    Clock::time_point next_check{};
    while (flooding) {
        const auto one = good.round_trip(kBound);
        rtt.add(one);
        if (cpu_late >= 0) rtt_held.add(one);
        rss_peak = std::max(rss_peak, rss_kb(pid));
        const auto now = Clock::now();
        const ms since_progress =
            std::chrono::duration_cast<ms>(now - flood_start) - ms{last_progress_ms.load()};
        // No flooder got a byte in for a while.  On the quiet machine of the
        // full-scale run that means the server holds them all; on a busy one
        // a starved flood thread looks the same, so the server's own count
        // decides (the full-scale run does not ask: printing 400 rows is
        // work of its own, which its figures would include).
        if (cpu_late < 0 && last_progress_ms > 0 && since_progress >= ms{250} &&
            now >= next_check) {
            std::optional<Summary> counted;
            if (!kCheckFigures) {
                counted = server->summary();
            }
            if (kCheckFigures ||
                (counted && counted->paused + counted->limit_closes == static_cast<uint32_t>(peers))) {
                cpu_late = cpu_ms(pid);
                late_from = Clock::now();
            } else {
                next_check = now + ms{250};
            }
        }
        if ((cpu_late >= 0 && now - flood_start >= flood_time && now - late_from >= late_window) ||
            now - flood_start >= flood_bound) {
            break;
        }
    }
    // A last window with the flooders still trying and the reading client
    // quiet: what the server spends now is what the held flooders cost.
    const auto flood_end = Clock::now();
    const long cpu_end = cpu_ms(pid);
    const uint64_t sent_before_idle = bytes_sent;
    stop_at_ms = std::chrono::duration_cast<ms>(flood_end - flood_start + late_window).count();
    flooder.join();
    const uint64_t sent_while_held = bytes_sent - sent_before_idle;
    const double idle_share = cpu_share(cpu_end, cpu_ms(pid), flood_end, Clock::now());
    ASSERT_GE(cpu_late, 0) << "the flooders were not all held within " << flood_bound.count()
                           << " ms";
    const double early_share = cpu_share(cpu_start, cpu_late, flood_start, late_from);
    const double late_share = cpu_share(cpu_late, cpu_end, late_from, flood_end);
    const auto held_after = std::chrono::duration_cast<ms>(late_from - flood_start);

    auto during = server->summary();
    ASSERT_TRUE(during);
    const uint32_t held_in = during->paused + during->limit_closes;

    // Every flooder goes at once; the reading client measures the stall.
    Latencies closing;
    for (auto &p : flooders) p->close_now();
    // Each descriptor the server lets go of is progress.
    e2e::ProgressBound release_bound(kBound, [&] { return static_cast<uint64_t>(fd_count(pid)); });
    bool released = false;
    while (!released && !release_bound.expired()) {
        closing.add(good.round_trip(kBound));
        released = fd_count(pid) == fds_before;
    }
    EXPECT_TRUE(released) << "server descriptors " << fd_count(pid) << ", before " << fds_before;
    auto after = server->summary();
    ASSERT_TRUE(after);

    const long growth_kb = rss_peak - rss_before;
    report("peers flooding without reading",
           std::to_string(peers) + " peers for " +
               std::to_string(std::chrono::duration_cast<ms>(flood_end - flood_start).count()) +
               " ms, " + std::to_string(bytes_sent / 16) + " requests taken: RSS " +
               std::to_string(rss_before) + " kB before, peak " + std::to_string(rss_peak) +
               " kB (+" + std::to_string(growth_kb) + " kB); queues held " +
               std::to_string(during->queued_total) + " B; " + std::to_string(during->paused) +
               " paused, " + std::to_string(during->limit_closes) +
               " closed; all held after " + std::to_string(held_after.count()) +
               " ms; server CPU " + std::to_string(static_cast<int>(early_share * 100)) +
               "% of a core until then, " + std::to_string(static_cast<int>(late_share * 100)) +
               "% after (serving the reading client), " +
               std::to_string(static_cast<int>(idle_share * 100)) + "% with it quiet; other client: " + rtt.text() + " (once all were held: " + rtt_held.text() +
               "); closing all: " +
               closing.text());
    EXPECT_EQ(held_in, static_cast<uint32_t>(peers)) << "every flooder paused or closed";
    EXPECT_LE(during->queued_total, static_cast<uint64_t>(kTotalLimitKb) * 1024);
    EXPECT_LE(growth_kb, kFloodGrowthBoundKb);
    EXPECT_EQ(sent_while_held, 0u) << "a held flooder is not read";
    EXPECT_EQ(rtt.failures, 0u);
    EXPECT_EQ(closing.failures, 0u);
    if (kCheckFigures) {
        EXPECT_LT(idle_share, 0.1) << "a held flooder costs no CPU";
        EXPECT_LT(rtt.max(), kStallBound);
        EXPECT_LT(closing.max(), kStallBound);
    }
    EXPECT_EQ(after->registered, 1u);
    EXPECT_EQ(after->queued_total, 0u);
    EXPECT_EQ(server->stop(), 0);
    EXPECT_EQ(server->sanitizer_report(), "");
}

} // namespace
} // namespace faults
