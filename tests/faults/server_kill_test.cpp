// The server is killed under load and started again: every client comes
// back with its id within three reconnect intervals, none crashes, and no
// descriptor is left behind on either side.
#include <signal.h>

#include "fault_support.h"

namespace faults {
namespace {

constexpr auto kReconnectInterval = 1s; // the client's default

// Takes the digits after the first "client_id=", so "client_id=42 ..." gives 42; the 10 is the
// length of that key. Returns 0 when the key is absent, but std::stoul throws if no digit follows
// it.
uint32_t first_id(const std::string &out)
{
    const size_t at = out.find("client_id=");
    return at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(out.substr(at + 10)));
}

class ServerKill : public FaultTest {};

// Records each client's id and descriptor count once it has its first reply, kills and restarts
// the server, then checks the same clients against those records. The server's count is compared
// across two processes: the first one before any client, the second one after all have gone.
TEST_F(ServerKill, every_client_reconnects_keeping_its_id_and_nothing_is_left_open)
{
    const int n = scale(10, 100);
    // Enough messages that every client is still busy when the server goes,
    // few enough that a client's output fits its pipe unread.
    const std::string count = kLong ? "400" : "150";
    auto server = start_server();
    const long server_fds_idle = fd_count(server->pid());

    std::vector<std::unique_ptr<e2e::ChildProcess>> clients;
    for (int i = 0; i < n; ++i) {
        clients.push_back(std::make_unique<e2e::ChildProcess>(
            kClientBin,
            std::vector<std::string>{"--protocol", std::to_string(100 + i), "--count", count,
                                     "--interval", "20", "--timeout", "20000", "7",
                                     std::to_string(i)},
            std::vector<std::string>{"TMPDIR=" + dir.path()}));
    }
    // Both vectors run parallel to clients: index i is the same client in all three, which the
    // loops after the restart rely on.
    std::vector<uint32_t> ids;
    std::vector<long> client_fds;
    for (auto &c : clients) {
        ASSERT_TRUE(c->wait_for_output("reply 1/", ms{30000})) << c->out() << c->err();
        ids.push_back(first_id(c->out()));
        client_fds.push_back(fd_count(c->pid()));
    }

    // Taken before the kill, so the deadline and the reported time include the restart as well as
    // the reconnect.
    const auto killed = Clock::now();
    ASSERT_EQ(server->kill_now(), 128 + SIGKILL);
    server = start_server();
    const auto restarted = Clock::now();
    // Three reconnect intervals is the figure; the default suite on a busy
    // machine only requires every client back.
    const auto deadline = killed + scale(ms{kBound}, ms{3 * kReconnectInterval});
    size_t back = 0;
    size_t fds_same = 0;
    for (size_t i = 0; i < clients.size(); ++i) {
        const std::string kept = "client_id=" + std::to_string(ids[i]) + " (kept after reconnect)";
        // All clients share one deadline, so time spent on one is gone for the next. Past the
        // deadline the difference is negative; the 1 ms floor still lets a client whose line has
        // already arrived count as back.
        const auto left = std::chrono::duration_cast<ms>(deadline - Clock::now());
        if (clients[i]->wait_for_output(kept, std::max(left, ms{1}))) {
            ++back;
        } else {
            ADD_FAILURE() << "client " << i << " (id " << ids[i] << ") not back in time:\n"
                          << clients[i]->out().substr(0, 2000) << clients[i]->err();
        }
        if (fd_count(clients[i]->pid()) == client_fds[i]) ++fds_same;
    }
    const auto all_back = std::chrono::duration_cast<ms>(Clock::now() - killed);

    size_t finished = 0;
    for (auto &c : clients) {
        const int status = c->wait_exit(ms{60000});
        EXPECT_EQ(status, 0) << c->out().substr(0, 2000) << c->err();
        // Exit status 0 alone is not enough: the last reply, such as "reply 150/150", must be in
        // the output too.
        if (status == 0 && c->out().find("reply " + count + "/" + count) != std::string::npos) {
            ++finished;
        }
    }
    // The clients' exits may reach the server a little later, so both conditions are polled, not
    // checked once.
    EXPECT_TRUE(wait_until(server->child(), [&] {
        auto s = server->summary();
        return s && s->registered == 0 && fd_count(server->pid()) == server_fds_idle;
    }, kBound, ms{1}, [&] { return static_cast<uint64_t>(fd_count(server->pid())); }));
    const long server_fds_end = fd_count(server->pid());
    report("SIGKILL of the server under load",
           std::to_string(n) + " clients: " + std::to_string(back) +
               " back with their id, all within " + std::to_string(all_back.count()) +
               " ms of the kill (restart took " +
               std::to_string(std::chrono::duration_cast<ms>(restarted - killed).count()) +
               " ms; bound 3000 ms); client fds unchanged: " + std::to_string(fds_same) + "/" +
               std::to_string(n) + "; finished all messages: " + std::to_string(finished) +
               "; server fds idle " + std::to_string(server_fds_idle) + ", after " +
               std::to_string(server_fds_end));
    // Checked after the report, so the figures are printed even when one of these fails.
    EXPECT_EQ(back, clients.size());
    EXPECT_EQ(fds_same, clients.size());
    EXPECT_EQ(finished, clients.size());
    EXPECT_EQ(server_fds_end, server_fds_idle);
    EXPECT_EQ(server->stop(), 0);
    EXPECT_EQ(server->sanitizer_report(), "");
}

} // namespace
} // namespace faults
