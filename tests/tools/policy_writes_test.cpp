// What an update's reply promises: stored when it says so, and otherwise the
// value in force or a refusal, whoever fills the table and whoever writes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "tool_binaries.h"
#include "raw_frames.h"
#include "second_user.h"

namespace {

using namespace std::chrono_literals;
using e2e::ChildProcess;

// Runs the server and the client tool as child processes and judges them by exit status, printed
// text and the server's final summary. The fixture gives each test its own directory, passed as
// TMPDIR to every process, so a restarted server comes back over the state its predecessor left.
// Two parameterised suites send their writes strictly in order, because a later outcome depends on
// what earlier writes stored. The tests on registration and on file growth send frames over a
// socket themselves, which gives them control over when a client registers. The summary is read
// only after the server has exited.
constexpr auto kBound = 10s;

struct Write {
    bool as_nobody;
    int type;
    int value;
    // 0 goes with a stored update and 1 with a refused one in the tables below.
    int exit_status;    // of the client tool
    // Matched as a substring, so it need only hold the telling part of the message.
    const char *said;   // on its standard error (or output, for a stored one)
};

class PolicyWrites : public ::testing::Test {
protected:
    // Others may pass through to the socket's directory.
    void SetUp() override { chmod(dir.path().c_str(), 0755); }
    e2e::TempDir dir;
    // Stays null until a write as nobody needs it, so tests without such writes copy no programs.
    std::unique_ptr<e2e::ReachablePrograms> reachable_;
    std::string socket_path() const { return dir.path() + "/libpub/pwd_policy/.pwd_policy_serv"; }

    std::unique_ptr<ChildProcess> start_server(const std::vector<std::string> &args)
    {
        auto server = std::make_unique<ChildProcess>(e2e::kServerBin, args,
                                                     std::vector<std::string>{"TMPDIR=" + dir.path()});
        // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function with
        // a result. A server that fails to start is recorded here and the test carries on with it.
        EXPECT_TRUE(server->wait_for_output("listening on " + socket_path(), kBound))
            << server->out() << server->err();
        return server;
    }
    // Runs one write to its end and checks what the tool said.
    void write(const Write &w)
    {
        std::vector<std::string> args{std::to_string(w.type), std::to_string(w.value)};
        std::vector<std::string> env{"TMPDIR=" + dir.path()};
        std::string program = e2e::kClientBin;
        if (w.as_nobody) {
            // nobody runs a copy it can reach, whatever the checkout's mode.
            if (!reachable_) {
                reachable_ = std::make_unique<e2e::ReachablePrograms>();
            }
            // A fatal failure leaves only write(); the caller goes on to its next write.
            ASSERT_TRUE(reachable_->ok()) << reachable_->error();
            // setpriv takes its own options first, then the program and that program's arguments,
            // so these go in front: type 7 and value 44 end up as the three options, the client's
            // path, 7, 44. Clearing the supplementary groups leaves gid 65534 as the only group
            // that can give this client access.
            args.insert(args.begin(),
                        {"--reuid=65534", "--regid=65534", "--clear-groups", reachable_->client()});
            for (const std::string &e : reachable_->env()) {
                env.push_back(e);
            }
            program = e2e::kSetprivBin;
        }
        ChildProcess client(program, args, env);
        EXPECT_EQ(client.wait_exit(kBound), w.exit_status)
            << w.type << "=" << w.value << ": " << client.out() << client.err();
        // Both streams are searched because the tool reports a stored value on one and a refusal
        // on the other.
        EXPECT_NE((client.out() + client.err()).find(w.said), std::string::npos)
            << w.type << "=" << w.value << ": " << client.out() << client.err();
    }
    // Stops the server; its final summary.
    static std::string stop(ChildProcess &server)
    {
        server.signal(SIGTERM);
        // Waiting for the exit comes before reading the output, since the summary is printed as
        // the server ends. It also leaves the socket path and state free for a successor.
        EXPECT_EQ(server.wait_exit(kBound), 0) << server.err();
        return server.out();
    }
};

struct Filling {
    const char *name;
    std::vector<std::string> server_args;
    std::vector<Write> writes;
    // Searched for in the summaries both before and after the restart. Ending it in "state" proves
    // that no further type follows the listed ones; a case that adds types after the restart has
    // to stop at its last common line.
    std::string table_after_restart; // the summary's table, every acknowledged value
    std::vector<Write> after_restart = {}; // made once the restarted server has its table
};

// GoogleTest finds this by argument type and prints the case's name instead of the struct's raw
// bytes.
void PrintTo(const Filling &c, std::ostream *os) { *os << c.name; }

class Fillings : public PolicyWrites, public ::testing::WithParamInterface<Filling> {};

TEST_P(Fillings, a_new_type_is_stored_only_when_its_reply_says_so)
{
    const Filling &c = GetParam();
    // Only cases that write as nobody need root, so the others still run for an ordinary user.
    bool needs_nobody = false;
    for (const Write &w : c.writes) {
        needs_nobody = needs_nobody || w.as_nobody;
    }
    for (const Write &w : c.after_restart) {
        needs_nobody = needs_nobody || w.as_nobody;
    }
    if (needs_nobody && !e2e::can_switch_users()) {
        GTEST_SKIP() << "needs root and setpriv (util-linux) to write as nobody";
    }
    auto server = start_server(c.server_args);
    for (const Write &w : c.writes) {
        write(w);
    }
    const std::string first = stop(*server);
    // After a restart every acknowledged value is there, and nothing else.
    server = start_server(c.server_args);
    for (const Write &w : c.after_restart) {
        write(w);
    }
    const std::string summary = stop(*server);
    EXPECT_NE(summary.find(c.table_after_restart), std::string::npos) << summary;
    EXPECT_NE(first.find(c.table_after_restart), std::string::npos) << first;
}

// The refusal for a type that has no entry. A refused change to an existing type names the value
// in force instead.
const char kNoValue[] = "was not stored, and it has no value in force";

// In the full table, types 4 and 5 are refused while type 1 still goes from 10 to 11, as changing
// an existing entry takes no new room. With a limit of 4, nobody's share is 4 / 4 = 1: type 2 is
// refused to nobody, then stored for the server's own user. With a limit of 8 the share is 2, and
// types 1 and 2 still count against it after the restart, so nobody's type 3 is refused.
INSTANTIATE_TEST_SUITE_P(
    Tables, Fillings,
    ::testing::Values(
        Filling{"full_table",
                {"--max-policies", "3", "--max-types-per-uid", "3"},
                {{false, 1, 10, 0, "reply 1/1"}, {false, 2, 20, 0, "reply 1/1"},
                 {false, 3, 30, 0, "reply 1/1"}, {false, 4, 40, 1, kNoValue},
                 {false, 1, 11, 0, "reply 1/1"}, {false, 5, 50, 1, kNoValue}},
                "\n  msg_type 1 = 11\n  msg_type 2 = 20\n  msg_type 3 = 30\nstate"},
        Filling{"one_user_cannot_fill_the_table_for_another",
                {"--mode", "0666", "--writer-uid", "nobody", "--max-policies", "4"},
                // A quarter of 4: one type for nobody; the server's own
                // user is charged nothing and may fill the rest.
                {{true, 1, 10, 0, "reply 1/1"}, {true, 2, 20, 1, kNoValue},
                 {false, 2, 21, 0, "reply 1/1"}, {false, 3, 30, 0, "reply 1/1"},
                 {false, 4, 40, 0, "reply 1/1"}, {true, 1, 12, 0, "reply 1/1"}},
                "\n  msg_type 1 = 12\n  msg_type 2 = 21\n  msg_type 3 = 30\n  msg_type 4 = "
                "40\nstate"},
        Filling{"a_users_share_survives_a_restart",
                {"--mode", "0666", "--writer-uid", "nobody", "--max-policies", "8"},
                // A quarter of 8: two types for nobody, before and after.
                {{true, 1, 10, 0, "reply 1/1"}, {true, 2, 20, 0, "reply 1/1"}},
                "\n  msg_type 1 = 10\n  msg_type 2 = 20\n",
                {{true, 3, 30, 1, kNoValue}, {false, 3, 31, 0, "reply 1/1"}}},
        Filling{"a_writer_listed_last_of_three",
                {"--mode", "0666", "--writer-uid", "4242,4243,nobody"},
                {{true, 1, 12, 0, "reply 1/1"}},
                "\n  msg_type 1 = 12\nstate"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PolicyWrites, a_full_table_is_logged_once_and_counted)
{
    auto server = start_server({"--max-policies", "1"});
    write({false, 1, 1, 0, "reply 1/1"});
    // Three different new types against a table of one: three refusals to count, but a single log
    // line.
    for (int type = 2; type <= 4; ++type) {
        write({false, type, 1, 1, kNoValue});
    }
    const std::string summary = stop(*server);
    EXPECT_NE(summary.find("(updates refused: 3 table full, 0 user's share full, 0 not a "
                           "writer, 0 not registered)"),
              std::string::npos)
        << summary;
    const std::string line = "the policy table is full (1 types, --max-policies)";
    const size_t at = server->err().find(line);
    ASSERT_NE(at, std::string::npos) << server->err();
    // Searching again from one past the first match finds any repeat of the line.
    EXPECT_EQ(server->err().find(line, at + 1), std::string::npos) << server->err();
}

struct Reader {
    const char *name;
    std::vector<std::string> server_args;
    std::vector<Write> writes;
    std::string table;
};

void PrintTo(const Reader &c, std::ostream *os) { *os << c.name; }

class Readers : public PolicyWrites, public ::testing::WithParamInterface<Reader> {};

TEST_P(Readers, only_a_writer_changes_the_table_and_a_reader_is_told_the_value_in_force)
{
    // Unlike the suite above, every case here has a write as nobody, so the whole suite needs the
    // switch.
    if (!e2e::can_switch_users()) {
        GTEST_SKIP() << "needs root and setpriv (util-linux) to write as nobody";
    }
    const Reader &c = GetParam();
    auto server = start_server(c.server_args);
    for (const Write &w : c.writes) {
        write(w);
    }
    const std::string summary = stop(*server);
    EXPECT_NE(summary.find(c.table), std::string::npos) << summary;
}

// Nobody's client runs with gid 65534, the group given to the server, so it can connect in every
// case; whether it may write depends on the writer lists. The server's own user can write even
// when another writer is listed. The bracketed refusal counts are expected only where something
// was refused, so the two fully stored cases have a line break right after "1 entry".
INSTANTIATE_TEST_SUITE_P(
    Writers, Readers,
    ::testing::Values(
        Reader{"group_member_reads",
               {"--group", "65534"},
               {{false, 7, 43, 0, "reply 1/1"},
                {true, 7, 44, 1, "msg_type 7 was not changed; the value in force is 43"},
                {true, 8, 1, 1, kNoValue}},
               "policy table: 1 entry (updates refused: 0 table full, 0 user's share full, 2 "
               "not a writer, 0 not registered)\n  msg_type 7 = 43\n"},
        Reader{"listed_writer_by_name",
               {"--group", "65534", "--writer-uid", "nobody"},
               {{false, 7, 43, 0, "reply 1/1"}, {true, 7, 44, 0, "reply 1/1"}},
               "policy table: 1 entry\n  msg_type 7 = 44\n"},
        Reader{"listed_writer_group",
               {"--group", "65534", "--writer-gid", "65534"},
               {{true, 7, 45, 0, "reply 1/1"}},
               "policy table: 1 entry\n  msg_type 7 = 45\n"},
        Reader{"another_writer_listed",
               {"--group", "65534", "--writer-uid", "4242"},
               {{true, 7, 45, 1, kNoValue}},
               "policy table: 0 entries"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PolicyWrites, an_update_before_registering_changes_nothing)
{
    auto server = start_server({});
    const int fd = e2e::connect_unix(socket_path());
    ASSERT_GE(fd, 0);
    auto send = [fd](const std::vector<uint8_t> &f) {
        // The assertion returns from the lambda only, not from the test.
        ASSERT_EQ(::write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
    };
    send(e2e::cfg_frame(1, 5, 9));
    const auto early = e2e::read_frame(fd);
    // Must be fatal: read_frame() gives an empty vector when nothing comes, and the word at byte 8
    // would then not exist.
    ASSERT_EQ(early.size(), 16u);
    // The reply carries the type at byte 8 and the value at byte 12. A type with all its bits
    // inverted means there is no value: 5 comes back as 0xFFFFFFFA.
    EXPECT_EQ(e2e::word_at(early, 8), ~5u) << "not stored, no value in force";
    // Registers on the same connection, which shows that the early update did not cost the client
    // its session.
    send(e2e::service_frame(2, 7, 0));
    ASSERT_EQ(e2e::read_frame(fd).size(), 24u);
    // A different type from the early one, so the summary would show a type 5 entry if that update
    // had been kept.
    send(e2e::cfg_frame(3, 6, 9));
    const auto later = e2e::read_frame(fd);
    ASSERT_EQ(later.size(), 16u);
    EXPECT_EQ(e2e::word_at(later, 8), 6u) << "registered: stored";
    close(fd);
    const std::string summary = stop(*server);
    EXPECT_NE(summary.find("policy table: 1 entry (updates refused: 0 table full, 0 user's "
                           "share full, 0 not a writer, 1 not registered)\n  msg_type 6 = 9\n"),
              std::string::npos)
        << summary;
    EXPECT_NE(server->err().find("sent a configuration update before it registered: not stored"),
              std::string::npos)
        << server->err();
}

// The state file's size, as the final summary gives it.
uint64_t state_bytes(const std::string &summary)
{
    const size_t line = summary.find("\nstate: ");
    const size_t comma = summary.find(", ", line);
    // Checked before the substring is taken: npos + 2 would wrap round to 1 and read a number from
    // the wrong place.
    if (line == std::string::npos || comma == std::string::npos) {
        ADD_FAILURE() << "no state line in " << summary;
        return 0;
    }
    // The size follows the first comma after "state: "; stoull stops at the first character that
    // is not a digit.
    return std::stoull(summary.substr(comma + 2));
}

TEST_F(PolicyWrites, an_update_to_the_value_in_force_is_not_written_again)
{
    // Two lives of the server over one state, each with one client that
    // registers afresh: the first stores a value, the second sends the
    // same value three times.  The second adds its registration alone.
    uint64_t after[2] = {};
    for (int life = 0; life < 2; ++life) {
        auto server = start_server({});
        const int fd = e2e::connect_unix(socket_path());
        ASSERT_GE(fd, 0);
        auto send = [fd](const std::vector<uint8_t> &f) {
            ASSERT_EQ(::write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
        };
        send(e2e::service_frame(1, 7, 0));
        ASSERT_EQ(e2e::read_frame(fd).size(), 24u);
        // The first life sends one update and the second three, with message ids from 2 on because
        // registration used 1.
        for (uint32_t n = 0; n < (life == 0 ? 1u : 3u); ++n) {
            send(e2e::cfg_frame(2 + n, 5, 9));
            const auto reply = e2e::read_frame(fd);
            ASSERT_EQ(reply.size(), 16u);
            // An unchanged value is still acknowledged with the value in force, so the reply alone
            // cannot show whether it was written.
            EXPECT_EQ(e2e::word_at(reply, 12), 9u);
        }
        close(fd);
        // Taken once the server has exited, when the file has its final size for this life.
        after[life] = state_bytes(stop(*server));
    }
    constexpr uint64_t kFileHeader = 16, kPolicyRecord = 16;
    // Keeps the unsigned subtraction below from wrapping, and proves that the registration took
    // some bytes.
    ASSERT_GT(after[0], kFileHeader + kPolicyRecord);
    // With a registration of R bytes the first life leaves 16 + 16 + R and the second should add
    // just R. Each needless rewrite would add another 16, so three would make the difference R +
    // 48.
    EXPECT_EQ(after[1] - after[0], after[0] - kFileHeader - kPolicyRecord)
        << "the unchanged value went to the file again";
}

} // namespace
