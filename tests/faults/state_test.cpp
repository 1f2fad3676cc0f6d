// The server's state on disk against the real binary: acknowledged updates
// survive SIGKILL, a failed write acknowledges nothing and the server goes
// on, a damaged state file stops the server naming it.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "fault_support.h"
#include "raw_peer.h"

namespace faults {
namespace {

namespace fs = std::filesystem;

class State : public FaultTest {
protected:
    std::string state_file() const { return socket_path() + ".state/state.log"; }
};

// The policy table of the summary a SIGUSR1 makes the server print.
std::optional<std::map<int32_t, int32_t>> policy_table(ServerProcess &server)
{
    const size_t from = server.child().out().size();
    server.child().signal(SIGUSR1);
    auto complete = [&] {
        const std::string &out = server.child().out();
        const size_t end = out.find("ids remembered:", from);
        return end != std::string::npos && out.find('\n', end) != std::string::npos;
    };
    if (!wait_until(server.child(), complete, kBound)) {
        return std::nullopt;
    }
    const std::string &out = server.child().out();
    std::istringstream text(out.substr(out.find("policy table:", from)));
    std::map<int32_t, int32_t> table;
    std::string line;
    std::getline(text, line);
    while (std::getline(text, line) && line.rfind("  msg_type ", 0) == 0) {
        int type = 0, value = 0;
        if (std::sscanf(line.c_str(), "  msg_type %d = %d", &type, &value) == 2) {
            table[type] = value;
        }
    }
    return table;
}

// A client keeps a window of updates of 50 types in flight, reading every
// reply; the server is killed in the middle.  After the restart every type
// holds its last acknowledged value or a later one that was sent.
TEST_F(State, acknowledged_updates_of_50_types_survive_sigkill)
{
    constexpr int kTypes = 50;
    constexpr int kWindow = 16;
    const int acked_before_kill = scale(3000, 100000);
    auto server = start_server();
    RawPeer peer(socket_path());
    ASSERT_NE(peer.register_as(7, kBound), 0u);

    std::map<int32_t, int32_t> sent, acked;
    std::map<uint32_t, std::pair<int32_t, int32_t>> in_flight; // msg_id -> type, value
    uint32_t msg_id = 1;
    int32_t round = 0;
    int type = 0;
    int acked_count = 0;
    auto send_next = [&] {
        ++msg_id;
        if (type == 0) ++round;
        const int32_t t = type + 1, v = round;
        type = (type + 1) % kTypes;
        in_flight[msg_id] = {t, v};
        sent[t] = v;
        return peer.send_all(cfg_frame(msg_id, t, v), kBound);
    };
    for (int i = 0; i < kWindow; ++i) ASSERT_TRUE(send_next());
    while (acked_count < acked_before_kill) {
        const auto reply = peer.read_frame(kBound);
        ASSERT_TRUE(reply.has_value()) << "no reply after " << acked_count;
        auto it = in_flight.find(reply->msg_id);
        ASSERT_NE(it, in_flight.end()) << reply->msg_id;
        acked[it->second.first] = std::max(acked[it->second.first], it->second.second);
        in_flight.erase(it);
        ++acked_count;
        ASSERT_TRUE(send_next());
    }
    // The window is still in flight when the server dies.
    ASSERT_EQ(server->kill_now(), 128 + SIGKILL);
    server = start_server();
    const auto table = policy_table(*server);
    ASSERT_TRUE(table.has_value()) << server->child().out();
    int later = 0;
    for (int t = 1; t <= kTypes; ++t) {
        ASSERT_EQ(table->count(t), 1u) << "type " << t;
        const int32_t v = table->at(t);
        EXPECT_GE(v, acked[t]) << "type " << t << " lost its acknowledged value";
        EXPECT_LE(v, sent[t]) << "type " << t << " holds a value never sent";
        later += v > acked[t] ? 1 : 0;
    }
    report("SIGKILL in a stream of updates",
           std::to_string(acked_count) + " updates of " + std::to_string(kTypes) +
               " types acknowledged, " + std::to_string(kWindow) +
               " in flight at the kill; after the restart every type holds its last "
               "acknowledged value or a later one sent (" + std::to_string(later) +
               " the later one)");
    EXPECT_EQ(server->stop(), 0);
    EXPECT_EQ(server->sanitizer_report(), "");
}

bool set_file_limit(pid_t pid, rlim_t bytes)
{
    rlimit lim{};
    if (prlimit(pid, RLIMIT_FSIZE, nullptr, &lim) != 0) return false;
    lim.rlim_cur = bytes;
    return prlimit(pid, RLIMIT_FSIZE, &lim, nullptr) == 0;
}

// The state file cannot grow (its size limit reached, as a full disk does):
// the update is not acknowledged, its connection is closed, the failure is
// logged, and the server goes on; once writes work again so do updates.
TEST_F(State, a_failed_write_acknowledges_nothing_and_the_server_goes_on)
{
    auto server = start_server();
    {
        RawPeer peer(socket_path());
        ASSERT_NE(peer.register_as(7, kBound), 0u);
        ASSERT_TRUE(peer.send_all(cfg_frame(2, 1, 10), kBound));
        ASSERT_TRUE(peer.read_frame(kBound).has_value());
        ASSERT_TRUE(set_file_limit(server->pid(), fs::file_size(state_file())));
        ASSERT_TRUE(peer.send_all(cfg_frame(3, 2, 20), kBound));
        EXPECT_FALSE(peer.read_frame(kBound).has_value()) << "a reply for an update never stored";
        EXPECT_TRUE(peer.wait_closed(kBound));
    }
    ASSERT_TRUE(wait_until(server->child(), [&] {
        return server->child().err().find("cannot write state file " + state_file() +
                                          ": File too large; 1 replies withheld, their "
                                          "connections closed") != std::string::npos;
    }, kBound)) << server->child().err();
    const auto during = policy_table(*server);
    ASSERT_TRUE(during.has_value());
    EXPECT_EQ(*during, (std::map<int32_t, int32_t>{{1, 10}}));
    EXPECT_NE(server->child().out().find("(1 replies withheld)"), std::string::npos)
        << server->child().out();

    ASSERT_TRUE(set_file_limit(server->pid(), RLIM_INFINITY));
    {
        RawPeer peer(socket_path());
        ASSERT_NE(peer.register_as(7, kBound), 0u);
        ASSERT_TRUE(peer.send_all(cfg_frame(2, 2, 21), kBound));
        EXPECT_TRUE(peer.read_frame(kBound).has_value());
    }
    ASSERT_EQ(server->kill_now(), 128 + SIGKILL);
    server = start_server();
    const auto after = policy_table(*server);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*after, (std::map<int32_t, int32_t>{{1, 10}, {2, 21}}));
    EXPECT_EQ(server->stop(), 0);
    EXPECT_EQ(server->sanitizer_report(), "");
}

// A state file damaged before its last record stops the server, which
// names the file and the problem; --reset-state moves it aside.
TEST_F(State, a_damaged_state_file_stops_the_server_until_it_is_reset)
{
    auto server = start_server();
    {
        RawPeer peer(socket_path());
        ASSERT_NE(peer.register_as(7, kBound), 0u);
        for (uint32_t i = 0; i < 3; ++i) {
            ASSERT_TRUE(peer.send_all(cfg_frame(2 + i, static_cast<int32_t>(i), 5), kBound));
            ASSERT_TRUE(peer.read_frame(kBound).has_value());
        }
    }
    ASSERT_EQ(server->stop(), 0);
    std::vector<char> bytes;
    {
        std::ifstream in(state_file(), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_GT(bytes.size(), 40u);
    bytes[16 + 12] ^= 1; // inside the body of the first record
    {
        std::ofstream out(state_file(), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    e2e::ChildProcess refused(kServerBin, {}, {"TMPDIR=" + dir.path()});
    EXPECT_EQ(refused.wait_exit(kBound), 1);
    EXPECT_NE(refused.err().find("pwd-policy-server: state file " + state_file() +
                                 ": record at offset 16: fails its checksum"),
              std::string::npos)
        << refused.err();
    EXPECT_EQ(refused.out().find("listening on"), std::string::npos);
    EXPECT_FALSE(fs::exists(socket_path())) << "the refused server left its socket";

    server = start_server({"--reset-state"});
    EXPECT_NE(server->child().err().find("moved aside to"), std::string::npos)
        << server->child().err();
    const auto table = policy_table(*server);
    ASSERT_TRUE(table.has_value());
    EXPECT_TRUE(table->empty());
    size_t aside = 0;
    for (const auto &e : fs::directory_iterator(socket_path() + ".state")) {
        aside += e.path().filename().string().rfind("state.log.reset-", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(aside, 1u);
    EXPECT_EQ(server->stop(), 0);
}

} // namespace
} // namespace faults
