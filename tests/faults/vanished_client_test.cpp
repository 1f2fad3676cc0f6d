// A client goes away while replies wait in its queue: the server takes no
// SIGPIPE, frees the entry with its queue, and leaks nothing (the server
// runs under LeakSanitizer and must exit 0).
#include "fault_support.h"
#include "library_client.h"
#include "raw_peer.h"

namespace faults {
namespace {

class VanishedClient : public FaultTest {};

TEST_F(VanishedClient, its_entry_and_queued_replies_are_freed_and_the_server_carries_on)
{
    const int peers = scale(5, 100);
    constexpr uint32_t kRequests = 20000; // replies far beyond the socket buffer
    auto server = start_server();
    const pid_t pid = server->pid();
    EventLoop loop;
    LibraryClient good(loop, 1);
    ASSERT_TRUE(good.wait_registered(kBound));
    const long fds_before = fd_count(pid);

    Bytes burst;
    for (uint32_t i = 0; i < kRequests; ++i) {
        Bytes f = cfg_frame(i + 2, 1, static_cast<int32_t>(i));
        burst.insert(burst.end(), f.begin(), f.end());
    }
    uint32_t queued_min = UINT32_MAX, queued_max = 0;
    for (int i = 0; i < peers; ++i) {
        RawPeer peer(socket_path());
        const uint32_t id = peer.register_as(2, kBound);
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(peer.send_all(burst, kBound));
        std::optional<ClientRow> row;
        ASSERT_TRUE(wait_until(server->child(), [&] {
            auto s = server->summary();
            row = s ? s->row_of(id) : std::nullopt;
            return row && row->recv_cfg == kRequests;
        }, kBound, ms{1}));
        ASSERT_GT(row->queued, 0u) << "nothing was queued: the case would not be tested";
        queued_min = std::min(queued_min, row->queued);
        queued_max = std::max(queued_max, row->queued);
        // Closing with unread data resets the connection under the queue.
        peer.close_now();
    }

    std::optional<Summary> after;
    EXPECT_TRUE(wait_until(server->child(), [&] {
        after = server->summary();
        return after && after->registered == 1 && fd_count(pid) == fds_before;
    }, kBound, ms{1}, [&] { return static_cast<uint64_t>(fd_count(pid)); }));
    const auto rtt = good.round_trip(kBound);
    EXPECT_TRUE(rtt);
    report("client vanishing with replies queued",
           std::to_string(peers) + " peers gone with " + std::to_string(queued_min) + " to " +
               std::to_string(queued_max) + " B queued; server fds " +
               std::to_string(fds_before) + " before, " + std::to_string(fd_count(pid)) +
               " after; registered after: " + std::to_string(after ? after->registered : 0));
    EXPECT_TRUE(process_alive(pid));
    EXPECT_EQ(server->stop(), 0);
    EXPECT_EQ(server->sanitizer_report(), "");
}

} // namespace
} // namespace faults
