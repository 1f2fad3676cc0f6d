// Who the reference server lets in: its socket's mode and group, its allow
// lists checked on every connection, and a configuration frame without a
// record, which it neither stores nor answers.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "e2e.h"
#include "raw_frames.h"
#include "second_user.h"

namespace {

using namespace std::chrono_literals;
using e2e::ChildProcess;
using e2e::frame;
using e2e::read_frame;

const std::string &kServer = e2e::kServerBin;
const std::string &kClient = e2e::kClientBin;
using e2e::kBound;
// One number serves as uid and as gid; the literal 65534 in the options and log texts below has to
// agree with it.
constexpr uint32_t kNobody = 65534; // nobody, and nogroup

// Gives each test its own directory, and with it its own socket path, so servers of different
// tests do not meet. A ChildProcess held in a test body is destroyed, and so killed if still
// running, before the fixture removes the directory.
class Admission : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Others may pass through to the socket's directory.
        chmod(dir.path().c_str(), 0755);
    }
    // The servers here get no --socket option. Server and clients find each other because they are
    // started with the same TMPDIR, under which socket_path() lies.
    std::string tmpdir_env() const { return "TMPDIR=" + dir.path(); }
    std::string socket_path() const { return dir.path() + "/libpub/pwd_policy/.pwd_policy_serv"; }
    std::unique_ptr<ChildProcess> start_server(const std::vector<std::string> &args)
    {
        auto server = std::make_unique<ChildProcess>(kServer, args,
                                                     std::vector<std::string>{tmpdir_env()});
        // Waiting for this line means the socket can be connected to once the function returns.
        // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void.
        EXPECT_TRUE(server->wait_for_output("listening on " + socket_path(), kBound))
            << server->out() << server->err();
        return server;
    }
    // The client tool as nobody (uid and group 65534, no other groups): a
    // copy it can reach wherever the build tree is.
    std::unique_ptr<ChildProcess> client_as_nobody(const std::vector<std::string> &args)
    {
        // setpriv takes its own options first, then the program to run; the client's arguments
        // must come after both.
        std::vector<std::string> all{"--reuid=65534", "--regid=65534", "--clear-groups",
                                     programs.client()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<std::string> env = programs.env();
        env.push_back(tmpdir_env());
        return std::make_unique<ChildProcess>(e2e::kSetpriv, all, env);
    }

    // Under /tmp, which nobody can reach whatever TMPDIR is.
    e2e::TempDir dir{"/tmp"};
    e2e::ReachablePrograms programs;
};

struct admission_case {
    const char *name;
    std::vector<std::string> server_args;
    bool admitted; // the client of nobody
};

// Found by GoogleTest through its argument type, so a failure shows the case's name instead of the
// struct's raw bytes.
void PrintTo(const admission_case &c, std::ostream *os) { *os << c.name; }

// WithParamInterface adds just the parameter: Admission is already a ::testing::Test, and
// TestWithParam would bring in a second one.
class AdmissionCases : public Admission, public ::testing::WithParamInterface<admission_case> {};

TEST_P(AdmissionCases, another_user_gets_in_only_when_the_server_lets_it)
{
    if (!e2e::can_switch_users()) {
        GTEST_SKIP() << "needs root and setpriv (util-linux) to run the client as nobody";
    }
    ASSERT_TRUE(programs.ok()) << programs.error();
    // Each case runs two clients against one server, first nobody and then the test's own user,
    // and reads the server's log after it has exited.
    const admission_case &c = GetParam();
    auto server = start_server(c.server_args);
    auto other = client_as_nobody({"--timeout", "1500", "7", "1"});
    const int status = other->wait_exit(kBound);
    if (c.admitted) {
        // Admitted, but not a writer: answered, and told the update was refused.
        EXPECT_EQ(status, 1) << other->err();
        EXPECT_NE(other->out().find("reply 1/1"), std::string::npos) << other->out();
    } else {
        EXPECT_NE(status, 0) << other->out();
        EXPECT_EQ(other->out().find("client_id="), std::string::npos) << other->out();
    }
    // Root and the server's own user are always let in.
    ChildProcess own(kClient, {"--timeout", "5000", "7", "2"}, {tmpdir_env()});
    // Checked in the refusing cases as well: a list naming only 4242 must not shut out the user
    // who runs the server.
    EXPECT_EQ(own.wait_exit(kBound), 0) << own.err();

    // Stopped before its log is searched: after the exit no further line can appear, so a missing
    // refusal is really missing.
    server->signal(SIGTERM);
    ASSERT_EQ(server->wait_exit(kBound), 0) << server->err();
    const bool refused_logged =
        server->err().find("refused a connection from uid 65534 gid 65534") != std::string::npos;
    // Compared both ways: a refusal must be logged, and an admitted client must leave no such
    // line.
    EXPECT_EQ(refused_logged, !c.admitted) << server->err();
}

// In the cases that expect a refusal the socket's mode or group still lets nobody connect, so it
// is the server's list that turns the client away and logs it. A socket mode that kept nobody out
// would fail the connect itself, with no line to find. The lists of three put the match in the
// middle or at the end and mix names with numbers, so matching the first entry alone is not
// enough.
INSTANTIATE_TEST_SUITE_P(
    Servers, AdmissionCases,
    ::testing::Values(
        admission_case{"open_mode_without_lists", {"--mode", "0666"}, true},
        admission_case{"listed_user", {"--mode", "0666", "--allow-uid", "4242,65534"}, true},
        admission_case{"listed_user_by_name", {"--mode=0666", "--allow-uid=nobody"}, true},
        admission_case{"listed_user_among_three",
                       {"--mode", "0666", "--allow-uid", "4242,nobody,4243"}, true},
        admission_case{"listed_group_last_of_three",
                       {"--mode", "0666", "--allow-gid", "4242,4243,65534"}, true},
        admission_case{"only_other_users_listed", {"--mode", "0666", "--allow-uid", "4242"},
                       false},
        admission_case{"listed_group", {"--mode", "0666", "--allow-gid", "65534"}, true},
        admission_case{"only_other_groups_listed", {"--mode", "0666", "--allow-gid", "4242"},
                       false},
        admission_case{"socket_of_its_group", {"--group", "65534"}, true},
        admission_case{"group_socket_but_user_not_listed",
                       {"--group", "65534", "--allow-uid", "4242"}, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Admission, group_socket_has_the_group_and_a_group_mode)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the socket to a group it is not in";
    }
    // No --mode here: 0660 below is what --group gives by itself.
    auto server = start_server({"--group", std::to_string(kNobody)});
    struct stat st {};
    ASSERT_EQ(lstat(socket_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, kNobody);
    // The mask drops the file type bits, which lstat returns in st_mode with the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    server->signal(SIGTERM);
    ASSERT_EQ(server->wait_exit(kBound), 0) << server->err();

    // Uses the same path as the first server, which therefore has to have exited by now. An
    // explicit --mode wins over the group default: 0640, not 0660.
    auto chosen = start_server({"--group", std::to_string(kNobody), "--mode", "0640"});
    ASSERT_EQ(lstat(socket_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(Admission, unknown_names_are_usage_errors)
{
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"--allow-uid", "no-such-user-here"},
             {"--allow-gid", "1,no-such-group-here"},
             {"--group", "no-such-group-here"},
             {"--allow-uid", ""}}) {
        // A new process for each argument list, run directly instead of through start_server(),
        // which would wait for a listening line that a usage error does not print.
        ChildProcess server(kServer, args, {tmpdir_env()});
        EXPECT_EQ(server.wait_exit(kBound), 2) << args[0];
        EXPECT_NE(server.err().find("is neither a"), std::string::npos) << server.err();
    }
}

// ---- A configuration frame without a record ----------------------------

TEST_F(Admission, configuration_frame_without_a_record_is_counted_not_stored_nor_answered)
{
    // Speaks the protocol by hand over a raw socket, so that the test decides exactly which frames
    // go out and can look at each reply.
    auto server = start_server({});
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path().c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // service{version 1, protocol 7, client_id 0, flags 1}
    const std::vector<uint8_t> service{0, 1, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 1};
    const auto a = frame(1, 24, 1, service);
    // Length 8 is the header alone, a well-formed frame with nothing after it.
    const auto empty = frame(3, 8, 2, {});
    const auto cfg = frame(3, 16, 3, {0, 0, 0, 4, 0, 0, 0, 9}); // msg_type 4 = 9
    std::vector<uint8_t> all(a);
    all.insert(all.end(), empty.begin(), empty.end());
    all.insert(all.end(), cfg.begin(), cfg.end());
    // All 48 bytes (24 + 8 + 16) go out before any reply is read, so the order of the replies
    // shows which frames were answered.
    ASSERT_EQ(write(fd, all.data(), all.size()), static_cast<ssize_t>(all.size()));

    const auto service_reply = read_frame(fd);
    ASSERT_EQ(service_reply.size(), 24u);
    const auto reply = read_frame(fd);
    ASSERT_EQ(reply.size(), 16u) << "the next reply answers the frame with a record";
    // Byte 7 is the low byte of the msg_id in bytes 4 to 7. An answer to the empty frame would
    // have come first and carried 2. The size is asserted before, so the index is in range.
    EXPECT_EQ(reply[7], 3) << "msg_id 3: the frame without a record got no answer";
    close(fd);

    server->signal(SIGTERM);
    ASSERT_EQ(server->wait_exit(kBound), 0) << server->err();
    // One entry, from msg_id 3: the frame without a record added nothing to the table and shows up
    // in the ignored count instead.
    EXPECT_NE(server->out().find("policy table: 1 entry\n  msg_type 4 = 9\n"), std::string::npos)
        << server->out();
    EXPECT_NE(server->out().find("configuration frames without a record ignored: 1\n"),
              std::string::npos)
        << server->out();
    EXPECT_NE(server->err().find("sent a configuration frame without a record (msg_id 2): not "
                                 "stored, not answered"),
              std::string::npos)
        << server->err();
}

} // namespace
