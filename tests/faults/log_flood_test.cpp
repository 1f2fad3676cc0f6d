// Thousands of connections stall in the middle of a header and are closed
// by the partial-frame limit, one after another: the server's log stays at
// a few lines a second however many there are.
#include <sys/resource.h>

#include <deque>

#include "fault_support.h"
#include "raw_peer.h"

namespace faults {
namespace {

class LogFlood : public FaultTest {};

TEST_F(LogFlood, connections_stalling_mid_header_write_a_bounded_log)
{
    const size_t total = scale(size_t{1500}, size_t{12000});
    const ms frame_timeout = scale(ms{300}, ms{3000});
    constexpr size_t kMaxLines = 200;
    // Stalled connections held at once; the oldest is closed first, so
    // waiting for it paces the run at about concurrent / frame_timeout.
    size_t concurrent = scale(size_t{300}, size_t{4000});
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    rl.rlim_cur = rl.rlim_max; // the server inherits it
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    // Room for the descriptor reserve and everything else both processes hold.
    concurrent = std::min<size_t>(concurrent, rl.rlim_cur > 256 ? rl.rlim_cur - 256 : 0);
    ASSERT_GE(concurrent, 50u) << "descriptor limit " << rl.rlim_cur << " too low for this test";

    auto server = start_server({"--frame-timeout", std::to_string(frame_timeout.count()),
                                "--max-conns-per-uid", std::to_string(concurrent + 16)});
    const Bytes header = header_bytes(3, 16, 7);
    const Bytes partial(header.begin(), header.begin() + 3);

    std::deque<std::unique_ptr<RawPeer>> stalled;
    auto close_oldest = [&] {
        ASSERT_TRUE(stalled.front()->wait_closed(frame_timeout + kBound));
        stalled.pop_front();
    };
    const auto start = Clock::now();
    size_t made = 0;
    while (made < total) {
        if (stalled.size() >= concurrent) {
            close_oldest();
            continue;
        }
        auto peer = std::make_unique<RawPeer>(socket_path());
        if (!peer->connected()) { // the listen queue is full: let the server catch up
            ASSERT_FALSE(stalled.empty());
            close_oldest();
            continue;
        }
        ASSERT_TRUE(peer->send_all(partial, kBound));
        stalled.push_back(std::move(peer));
        ++made;
    }
    while (!stalled.empty()) {
        close_oldest();
    }
    const auto took = std::chrono::duration_cast<ms>(Clock::now() - start);
    auto summary = server->summary();
    ASSERT_TRUE(summary);
    ASSERT_EQ(server->stop(), 0);
    EXPECT_EQ(server->sanitizer_report(), "");

    const std::string &log = server->child().err();
    const size_t lines = line_count(log);
    const size_t partial_lines = count_logged(log, "not completed within");
    size_t written_partial = 0; // the lines themselves
    for (size_t at = log.find("not completed within"); at != std::string::npos;
         at = log.find("not completed within", at + 1)) {
        ++written_partial;
    }
    report("log flood",
           std::to_string(total) + " connections stalled mid-header over " +
               std::to_string(took.count()) + " ms (" + std::to_string(concurrent) +
               " at once, closed after " + std::to_string(frame_timeout.count()) + " ms): " +
               std::to_string(lines) + " log lines in all, standing for " +
               std::to_string(partial_lines) + " partial-frame closes; " +
               std::to_string(summary->accepted) + " accepted");
    EXPECT_LE(lines, kMaxLines) << log.substr(0, 4000);
    EXPECT_NE(log.find(" similar lines suppressed"), std::string::npos);
    EXPECT_EQ(summary->accepted, total);
    // Every close is accounted for: its line, or a count of lines withheld
    // (the last count written at shutdown).
    EXPECT_GT(partial_lines, lines);
    EXPECT_EQ(written_partial + withheld_total(log), total) << log.substr(0, 4000);
}

} // namespace
} // namespace faults
