// The server's state on disk against the real binary: acknowledged updates
// survive SIGKILL, a failed write acknowledges nothing and the server goes
// on, a damaged state file stops the server naming it, and no odd file in
// the state directory blocks it or loses what it acknowledged.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "fault_support.h"
#include "raw_peer.h"
#include "second_user.h"
#include "user_process.h"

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

uint32_t id_in(const std::string &out)
{
    const size_t at = out.find("client_id=");
    return at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(out.substr(at + 10)));
}

// Clients ride out SIGKILL and a restart keeping their ids, while clients
// that register for the first time right after the restart get ids of
// their own, none of them a returning client's.
TEST_F(State, returning_clients_keep_their_ids_and_newcomers_never_get_one_of_them)
{
    constexpr int kReturning = 20, kNewcomers = 20;
    auto server = start_server();
    auto client = [&](const std::vector<std::string> &args) {
        return std::make_unique<e2e::ChildProcess>(kClientBin, args,
                                                   std::vector<std::string>{"TMPDIR=" + dir.path()});
    };
    std::vector<std::unique_ptr<e2e::ChildProcess>> returning, newcomers;
    for (int i = 0; i < kReturning; ++i) {
        returning.push_back(client({"--protocol", "7", "--count", "60", "--interval", "50", "1",
                                    std::to_string(i)}));
    }
    std::set<uint32_t> ids;
    for (auto &c : returning) {
        ASSERT_TRUE(c->wait_for_output("reply 1/60", kBound)) << c->out() << c->err();
        ids.insert(id_in(c->out()));
    }
    ASSERT_EQ(ids.size(), static_cast<size_t>(kReturning)) << "ids shared before the kill";

    ASSERT_EQ(server->kill_now(), 128 + SIGKILL);
    server = start_server();
    EXPECT_NE(server->child().out().find(std::to_string(kReturning) + " client ids reserved"),
              std::string::npos)
        << server->child().out();
    for (int i = 0; i < kNewcomers; ++i) {
        newcomers.push_back(client({"--protocol", "7", "--count", "3", "--interval", "100", "2",
                                    std::to_string(i)}));
    }
    std::set<uint32_t> fresh;
    for (auto &c : newcomers) {
        EXPECT_EQ(c->wait_exit(kBound), 0) << c->out() << c->err();
        const uint32_t id = id_in(c->out());
        EXPECT_EQ(ids.count(id), 0u) << "a newcomer got returning client id " << id;
        fresh.insert(id);
    }
    EXPECT_EQ(fresh.count(0), 0u) << "a newcomer got no id";

    size_t kept = 0;
    for (size_t i = 0; i < returning.size(); ++i) {
        auto &c = returning[i];
        EXPECT_EQ(c->wait_exit(ms{30000}), 0) << c->out().substr(0, 3000) << c->err();
        const std::string back =
            "client_id=" + std::to_string(id_in(c->out())) + " (kept after reconnect)";
        if (c->out().find(back) != std::string::npos &&
            c->out().find("(changed after reconnect)") == std::string::npos) {
            ++kept;
        } else {
            ADD_FAILURE() << "returning client " << i << " lost its id:\n"
                          << c->out().substr(0, 3000);
        }
    }
    report("ids across SIGKILL and restart",
           std::to_string(kept) + "/" + std::to_string(kReturning) +
               " returning clients kept their ids and exited 0; " +
               std::to_string(kNewcomers) + " newcomers right after the restart got ids " +
               std::to_string(*fresh.begin()) + " to " + std::to_string(*fresh.rbegin()) +
               ", none a returning client's");
    EXPECT_EQ(server->stop(), 0);
    EXPECT_EQ(server->sanitizer_report(), "");
}

// A claim of a remembered id after a restart by a connection that is not
// its owner (another protocol, or the same protocol under another uid) is
// refused: the claimant is given a fresh id.  When the claimant goes, the
// reservation stays, and the owner still gets its own id back.
struct ClaimCase {
    const char *name;
    uint32_t protocol; // the claimant's; the owner's is 7
    bool other_user;   // the claimant runs as a user of its own
};

void PrintTo(const ClaimCase &c, std::ostream *os) { *os << c.name; }

class RememberedIdClaim : public State, public ::testing::WithParamInterface<ClaimCase> {};

TEST_P(RememberedIdClaim, by_anyone_but_its_owner_is_refused_and_the_owner_gets_it_back)
{
    const ClaimCase &c = GetParam();
    std::optional<e2e::TestUser> stranger_user;
    if (c.other_user) {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root: the claimant runs as a user the test creates";
        }
        stranger_user.emplace("pwdpolicy-claim");
        ASSERT_TRUE(stranger_user->ok()) << "cannot create " << stranger_user->name();
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0); // the claimant reaches the socket
    }
    const std::vector<std::string> args{"--mode", "0666"};
    auto server = start_server(args);
    uint32_t id = 0;
    {
        RawPeer owner(socket_path());
        id = owner.register_as(7, kBound);
        ASSERT_NE(id, 0u);
        ASSERT_EQ(server->kill_now(), 128 + SIGKILL);
    }
    server = start_server(args);
    const std::string path = socket_path();
    auto claim = [path, id, protocol = c.protocol] {
        RawPeer stranger(path);
        return std::to_string(stranger.register_as(protocol, kBound, id));
    };
    uint32_t given = 0;
    if (c.other_user) {
        UserProcess stranger(*stranger_user, claim);
        given = static_cast<uint32_t>(std::strtoul(stranger.line(kBound).c_str(), nullptr, 10));
    } else {
        given = static_cast<uint32_t>(std::stoul(claim()));
    }
    EXPECT_NE(given, 0u) << "the claimant was not registered";
    EXPECT_NE(given, id) << c.name << " took a remembered id";
    // The claimant has gone: the id is still its owner's.
    RawPeer owner(socket_path());
    EXPECT_EQ(owner.register_as(7, kBound, id), id);
    EXPECT_EQ(server->stop(), 0);
    EXPECT_EQ(server->sanitizer_report(), "");
}

INSTANTIATE_TEST_SUITE_P(Claimants, RememberedIdClaim,
                         ::testing::Values(ClaimCase{"another_protocol", 8, false},
                                           ClaimCase{"another_user", 7, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Reservations end with the grace period: an id nobody came back for is
// released (logged) and a newcomer may have it.
TEST_F(State, a_reservation_nobody_comes_back_for_is_released_after_the_grace_period)
{
    auto server = start_server();
    {
        RawPeer owner(socket_path());
        ASSERT_EQ(owner.register_as(7, kBound), 1u);
        ASSERT_EQ(server->kill_now(), 128 + SIGKILL);
    }
    server = start_server({"--id-grace", "1"});
    {
        // Within the grace period id 1 waits for its owner.
        RawPeer early(socket_path());
        EXPECT_EQ(early.register_as(8, kBound), 2u);
    }
    // (The early peer's own id, reserved when it left, may be released with it.)
    ASSERT_TRUE(wait_until(server->child(), [&] {
        return server->child().err().find("client ids whose owners did not come back in time") !=
               std::string::npos;
    }, kBound)) << server->child().err();
    RawPeer late(socket_path());
    EXPECT_EQ(late.register_as(8, kBound), 1u);
    EXPECT_EQ(server->stop(), 0);
}

// Something other than a regular file where the server keeps one of its
// files, put there before a start or while it runs.  The state file itself
// is refused at a start, naming it (it may be how someone keeps it); while
// the server runs, a state file moved away and replaced is written anew in
// its place before any further update is acknowledged.  A leftover rewrite
// and the reserve are replaced.  Never a wait on a FIFO, never a link
// followed, nothing acknowledged lost.
enum class Odd { fifo, directory, symlink };
enum class When { before_start, while_running };

std::string odd_text(Odd k)
{
    switch (k) {
    case Odd::fifo: return "a FIFO";
    case Odd::directory: return "a directory";
    default: return "a symbolic link";
    }
}

class OddStateFile
    : public State,
      public ::testing::WithParamInterface<std::tuple<const char *, Odd, When>> {
protected:
    std::string state_dir() const { return socket_path() + ".state"; }
    std::string elsewhere() const { return dir.path() + "/elsewhere"; }
    // Puts k at path; a link leads to a file outside the directory.
    void place(const std::string &path, Odd k)
    {
        switch (k) {
        case Odd::fifo:
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            break;
        case Odd::directory:
            ASSERT_TRUE(fs::create_directories(path + "/inner"));
            std::ofstream(path + "/inner/file") << "x";
            break;
        case Odd::symlink:
            fs::create_symlink(elsewhere(), path);
            break;
        }
    }
};

// One update, acknowledged with the value sent.
bool acknowledged(RawPeer &peer, uint32_t msg_id, int32_t type, int32_t value)
{
    if (!peer.send_all(cfg_frame(msg_id, type, value), kBound)) return false;
    const auto reply = peer.read_frame(kBound);
    const Bytes sent = cfg_frame(msg_id, type, value);
    return reply && reply->msg_id == msg_id && reply->body == Bytes(sent.begin() + 8, sent.end());
}

TEST_P(OddStateFile, never_blocks_the_server_nor_loses_what_it_acknowledged)
{
    const auto [name, kind, when] = GetParam();
    const std::string path = state_dir() + "/" + name;
    const bool state_file = std::string(name) == "state.log";
    const std::vector<std::string> args{"--state-max-size", "16384"};
    std::ofstream(elsewhere()) << "not the server's";
    auto server = start_server(args);
    {
        RawPeer peer(socket_path());
        ASSERT_NE(peer.register_as(7, kBound), 0u);
        ASSERT_TRUE(acknowledged(peer, 2, 1, 10));
    }
    if (when == When::before_start) {
        ASSERT_EQ(server->stop(), 0);
    }
    if (state_file) {
        fs::rename(path, path + ".kept");
    }
    fs::remove(path);
    place(path, kind);
    if (when == When::before_start) {
        if (state_file) {
            e2e::ChildProcess refused(kServerBin, {"--socket", socket_path(), args[0], args[1]},
                                      {"TMPDIR=" + dir.path()});
            EXPECT_EQ(refused.wait_exit(kBound), 1) << refused.out() << refused.err();
            EXPECT_NE(refused.err().find(path + " is " + odd_text(kind)), std::string::npos)
                << refused.err();
            EXPECT_EQ(refused.out().find("listening on"), std::string::npos);
            fs::remove_all(path);
            fs::rename(path + ".kept", path);
        }
        server = start_server(args);
    }
    {
        // Enough new types that the reserve grows, and enough updates that
        // the file is rewritten near its bound.
        RawPeer peer(socket_path());
        ASSERT_NE(peer.register_as(7, kBound), 0u);
        uint32_t msg_id = 2;
        ASSERT_TRUE(acknowledged(peer, msg_id++, 2, 20)) << server->child().err();
        for (int32_t type = 3; type < 303; ++type) {
            ASSERT_TRUE(acknowledged(peer, msg_id++, type, type)) << server->child().err();
        }
        for (int32_t v = 1000; v < 1600; ++v) {
            ASSERT_TRUE(acknowledged(peer, msg_id++, 3, v)) << server->child().err();
        }
    }
    const auto running = server->summary();
    ASSERT_TRUE(running) << server->child().err();
    EXPECT_NE(server->child().out().find("state: last compaction: 20"), std::string::npos)
        << "no rewrite of the state file\n" << server->child().out() << server->child().err();
    ASSERT_EQ(server->kill_now(), 128 + SIGKILL);
    fs::remove(path + ".kept"); // nothing may depend on the file moved away
    server = start_server(args);
    const auto table = policy_table(*server);
    ASSERT_TRUE(table.has_value()) << server->child().err();
    std::map<int32_t, int32_t> want{{1, 10}, {2, 20}};
    for (int32_t type = 3; type < 303; ++type) want[type] = type;
    want[3] = 1599;
    EXPECT_EQ(*table, want);
    struct stat st;
    EXPECT_NE(lstat((state_dir() + "/state.log.tmp").c_str(), &st), 0);
    ASSERT_EQ(lstat((state_dir() + "/state.log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(lstat((state_dir() + "/state.reserve").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    std::ifstream in(elsewhere());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not the server's");
    EXPECT_EQ(server->stop(), 0);
    EXPECT_EQ(server->sanitizer_report(), "");
}

std::string odd_case_name(
    const ::testing::TestParamInfo<std::tuple<const char *, Odd, When>> &info)
{
    std::string n = std::get<0>(info.param);
    for (char &c : n) c = c == '.' ? '_' : c;
    static const char *const kinds[] = {"fifo", "directory", "symlink"};
    return n + "_" + kinds[static_cast<int>(std::get<1>(info.param))] +
           (std::get<2>(info.param) == When::before_start ? "_before_start" : "_while_running");
}

INSTANTIATE_TEST_SUITE_P(
    Files, OddStateFile,
    ::testing::Combine(::testing::Values("state.log", "state.log.tmp", "state.reserve"),
                       ::testing::Values(Odd::fifo, Odd::directory, Odd::symlink),
                       ::testing::Values(When::before_start, When::while_running)),
    odd_case_name);

} // namespace
} // namespace faults
