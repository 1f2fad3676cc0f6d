// The two tools driven as a user drives them: separate processes over the
// real socket, waits bounded on their own output.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "child_process.h"
#include "e2e.h"
#include "second_user.h"
#include "fake_server.h"

namespace {

using namespace std::chrono_literals;
using e2e::ChildProcess;

// References, not copies: binding one needs only the address of the string it names, so this holds
// even before that string has been constructed during start-up.
const std::string &kServer = e2e::kServerBin;
const std::string &kClient = e2e::kClientBin;
using e2e::kBound;

// These go in front of a program's path on setpriv's command line. Clearing the groups matters as
// much as the ids: a process started by root would otherwise keep root's supplementary groups and
// could be let in through them. The uid is the one --server-uid names further down.
const std::vector<std::string> kAsNobody = {"--reuid=65534", "--regid=65534", "--clear-groups"};

// Both tools find each other through TMPDIR, so giving every child the same private directory
// joins them to one another and keeps them away from any server already running on the machine.
// Processes are held as locals of the test body and so are gone before the fixture's directory is
// destroyed.
class Tools : public ::testing::Test {
protected:
    // Under /tmp, which nobody reaches whatever TMPDIR is, for the tests
    // that run a program as nobody.
    e2e::TempDir dir{"/tmp"};
    std::string tmpdir_env() const { return "TMPDIR=" + dir.path(); }
    // Repeats the path the tools derive from TMPDIR. The tests compare it with what the tools
    // print and also bind their own sockets to it, so it has to change together with the tools'
    // layout.
    std::string socket_path() const { return dir.path() + "/libpub/pwd_policy/.pwd_policy_serv"; }

    // Returns once the server has printed its listening line, so a client started afterwards needs
    // no --wait. Arguments that move the socket elsewhere would fail this check; such a server is
    // started directly as a ChildProcess. The check is an EXPECT because gtest's ASSERT macros
    // return without a value, which a function with a result cannot do.
    std::unique_ptr<ChildProcess> start_server(std::vector<std::string> args = {})
    {
        auto server = std::make_unique<ChildProcess>(kServer, args,
                                                     std::vector<std::string>{tmpdir_env()});
        EXPECT_TRUE(server->wait_for_output("listening on " + socket_path(), kBound))
            << server->out() << server->err();
        return server;
    }
    // Does not wait for anything: the client runs alongside the test until the caller waits for
    // its exit or for a line of its output. Output is read for a verdict after wait_exit, when no
    // more can follow.
    std::unique_ptr<ChildProcess> start_client(std::vector<std::string> args)
    {
        return std::make_unique<ChildProcess>(kClient, args, std::vector<std::string>{tmpdir_env()});
    }
};

TEST_F(Tools, client_registers_and_gets_every_reply)
{
    auto server = start_server();
    // Operands are MSG_TYPE then MSG_VALUE, so this sends type 12 with value -5 three times. The
    // leading minus must be taken as a number, not as an option.
    auto client = start_client({"--protocol", "7", "--count", "3", "12", "-5"});
    ASSERT_EQ(client->wait_exit(kBound), 0) << client->out() << client->err();
    EXPECT_NE(client->out().find("client_id=1\n"), std::string::npos) << client->out();
    for (const char *line : {"reply 1/3: cfg_info{msg_type=12 msg_value=-5}",
                             "reply 2/3: cfg_info{msg_type=12 msg_value=-5}",
                             "reply 3/3: cfg_info{msg_type=12 msg_value=-5}"}) {
        EXPECT_NE(client->out().find(line), std::string::npos) << client->out();
    }
}

// Busy polling is switched on in both ways a client offers, by option and by environment variable,
// while the server polls too. The two clients run at the same time, and their different values, 44
// and 45, show that neither was handed the other's replies.
TEST_F(Tools, busy_polling_tools_answer_every_message)
{
    auto server = start_server({"--busy-poll", "50"});
    auto by_option = start_client({"--busy-poll=50", "--count", "200", "4", "44"});
    ChildProcess by_environment(kClient, {"--count", "200", "4", "45"},
                                {tmpdir_env(), "PWD_POLICY_BUSY_POLL_US=50"});
    ASSERT_EQ(by_option->wait_exit(kBound), 0) << by_option->out() << by_option->err();
    ASSERT_EQ(by_environment.wait_exit(kBound), 0) << by_environment.err();
    EXPECT_NE(by_option->out().find("reply 200/200: cfg_info{msg_type=4 msg_value=44}"),
              std::string::npos);
    EXPECT_NE(by_environment.out().find("reply 200/200: cfg_info{msg_type=4 msg_value=45}"),
              std::string::npos);
}

TEST_F(Tools, a_newcomer_reuses_a_freed_id_and_the_policy_table_keeps_the_latest_value)
{
    auto server = start_server({"--id-grace", "0"}); // an ended connection's id is free at once
    // The first client must have exited before the second starts. Were both connected at once, id
    // 1 would still be taken and the second would get another one.
    auto first = start_client({"--protocol", "1", "4", "10"});
    ASSERT_EQ(first->wait_exit(kBound), 0) << first->err();
    auto second = start_client({"--protocol", "2", "--stats", "4", "20"});
    ASSERT_EQ(second->wait_exit(kBound), 0) << second->err();
    EXPECT_NE(first->out().find("client_id=1\n"), std::string::npos) << first->out();
    // The first client has gone, so its slot is free again for a newcomer.
    EXPECT_NE(second->out().find("client_id=1\n"), std::string::npos) << second->out();
    // With no --count one message is sent, so the counters stand at one registration and one
    // update.
    EXPECT_NE(second->out().find("stats: client_id=1 protocol=2 sent service=1 cfg=1"),
              std::string::npos)
        << second->out();

    // The table is printed as the server shuts down, so the output is complete only after
    // wait_exit. Both clients wrote type 4, first 10 and then 20: a single entry holding 20 shows
    // that the later value replaced the earlier one.
    server->signal(SIGTERM);
    ASSERT_EQ(server->wait_exit(kBound), 0);
    EXPECT_NE(server->out().find("policy table: 1 entry\n  msg_type 4 = 20\n"),
              std::string::npos)
        << server->out();
}

TEST_F(Tools, client_survives_a_server_restart_and_keeps_its_id)
{
    auto server = start_server();
    // Another client holds id 1 throughout, so the restarting client has id
    // 2, which a fresh registry would not hand it on its own.
    auto keeper = start_client({"--protocol", "60", "--count", "100000", "--interval", "50",
                                "--timeout", "60000", "9", "9"});
    // Ids go out in order of registration, so the keeper must be seen to hold id 1 before the
    // second client starts; otherwise the two could register the other way round.
    ASSERT_TRUE(keeper->wait_for_output("client_id=1\n", kBound)) << keeper->err();
    auto client = start_client({"--protocol", "9", "--count", "4", "--interval", "100", "3", "33"});
    // Waiting for the second of four replies puts the restart in the middle of the run: the client
    // has registered and still has messages to send, so it has to reconnect to finish.
    ASSERT_TRUE(client->wait_for_output("reply 2/4", kBound)) << client->out() << client->err();
    ASSERT_NE(client->out().find("client_id=2\n"), std::string::npos) << client->out();

    server->signal(SIGTERM);
    ASSERT_EQ(server->wait_exit(kBound), 0);
    // The new server starts before the assignment destroys the old ChildProcess, which is harmless
    // because wait_exit has already seen the old one end and give up the path.
    server = start_server();

    ASSERT_EQ(client->wait_exit(kBound), 0) << client->out() << client->err();
    EXPECT_NE(client->out().find("reply 4/4"), std::string::npos) << client->out();
    // Finishing all four replies is not enough, since a client registered afresh could do that
    // too. This line shows that it asked for its earlier id and was given it.
    EXPECT_NE(client->out().find("client_id=2 (kept after reconnect)"), std::string::npos)
        << client->out();
}

TEST_F(Tools, client_started_before_its_server_connects_once_it_is_up)
{
    // The client is launched first on purpose, and nothing here waits for it. With --wait a
    // missing socket is retried until the timeout of 8000 ms instead of ending the run with status
    // 3.
    auto client = start_client({"--wait", "--timeout", "8000", "1", "2"});
    auto server = start_server();
    ASSERT_EQ(client->wait_exit(kBound), 0) << client->out() << client->err();
    EXPECT_NE(client->out().find("reply 1/1"), std::string::npos);
}

TEST_F(Tools, client_without_a_server_says_why_with_its_own_exit_status)
{
    // No server runs in this test to create the directories, and the cases with a stale socket
    // need them for bind.
    std::filesystem::create_directories(dir.path() + "/libpub/pwd_policy");
    struct Case {
        const char *what;
        std::vector<std::string> args;
        bool stale_socket; // a socket file nobody listens on
        std::string message;
    };
    // Without --wait the answer comes at once, long before the timeout.
    const Case cases[] = {
        {"no socket", {"--timeout", "600000", "1", "2"}, false,
         "no server at " + socket_path() + " (no socket; --wait waits for one)"},
        {"no socket, waiting", {"--wait", "--timeout", "300", "1", "2"}, false,
         "no server at " + socket_path() + " (no socket; gave up after 300 ms)"},
        {"stale socket", {"--timeout", "600000", "1", "2"}, true,
         "no server at " + socket_path() + " (nobody listens on the socket"},
        {"stale socket, waiting", {"-w", "-t", "300", "1", "2"}, true,
         "(nobody listens on the socket; gave up after 300 ms)"},
    };
    for (const Case &c : cases) {
        int fd = -1;
        // Binding without listen leaves a socket file behind on which connect is refused, the same
        // sight as after a server that died without removing its file. The client has to tell this
        // apart from a path with no file at all.
        if (c.stale_socket) {
            fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path().c_str());
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        }
        auto client = start_client(c.args);
        // Status 3 is kept for "no server". The other tests here expect 1 for a refused or hung-up
        // connection, 2 for usage, 4 for denied permission, 5 for a timeout and 6 for a bad reply,
        // so a script can tell them apart.
        EXPECT_EQ(client->wait_exit(kBound), 3) << c.what;
        EXPECT_NE(client->err().find(c.message), std::string::npos) << c.what << ": "
                                                                     << client->err();
        // Closing a bound Unix socket leaves its file in place, and bind fails on a path that
        // exists. Without the unlink the next stale case could not bind.
        if (fd >= 0) {
            close(fd);
            unlink(socket_path().c_str());
        }
    }
}

// Linux wants write permission on a socket's file to connect to it. Root passes such checks
// whatever the mode, so a client run as root would never be denied; that is why the test takes a
// different route for root, with mode 0600 and another user, than for an ordinary user, with mode
// 0400.
TEST_F(Tools, client_denied_the_socket_names_its_owner_and_mode)
{
    // As root the test runs the client as nobody; otherwise the socket is
    // made unwritable for its own user.
    const bool root = geteuid() == 0;
    std::filesystem::create_directories(dir.path() + "/libpub/pwd_policy");
    // Every directory on the way must be searchable by nobody, or the denial would come from a
    // directory and not from the socket. An explicit chmod is not subject to the umask, as the
    // modes of newly created directories are.
    for (const std::string &d :
         {dir.path(), dir.path() + "/libpub", dir.path() + "/libpub/pwd_policy"}) {
        chmod(d.c_str(), 0755);
    }
    int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path().c_str());
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // With a listener in place, the file's mode is the only thing that can stop the client;
    // otherwise the error could be that nobody listens. The mode is set after bind because bind
    // creates the file.
    ASSERT_EQ(listen(lfd, 4), 0);
    ASSERT_EQ(chmod(socket_path().c_str(), root ? 0600 : 0400), 0);

    std::vector<std::string> args{"--timeout", "600000", "1", "2"};
    std::string bin = kClient;
    std::vector<std::string> env{tmpdir_env()};
    // Filled in only when root runs the test, and declared out here so that the paths and
    // environment it supplies outlast the block and serve both client runs below.
    std::optional<e2e::ReachablePrograms> programs;
    if (root) {
        if (!e2e::can_switch_users()) {
            close(lfd);
            GTEST_SKIP() << "cannot run the client as nobody (setpriv from util-linux is needed)";
        }
        programs.emplace();
        ASSERT_TRUE(programs->ok()) << programs->error();
        // Two insertions at the front, so the last one ends up first. The result is --reuid=65534
        // --regid=65534 --clear-groups, the client's path, then --timeout 600000 1 2: setpriv
        // takes its own options up to the program's name and passes on the rest.
        args.insert(args.begin(), programs->client());
        args.insert(args.begin(), kAsNobody.begin(), kAsNobody.end());
        bin = e2e::kSetpriv;
        for (const auto &e : programs->env()) {
            env.push_back(e);
        }
    }
    ChildProcess client(bin, args, env);
    EXPECT_EQ(client.wait_exit(kBound), 4) << client.err();
    EXPECT_NE(client.err().find("permission denied: cannot connect to " + socket_path() +
                                " (owner "),
              std::string::npos)
        << client.err();
    EXPECT_NE(client.err().find(root ? "mode 0600)" : "mode 0400)"), std::string::npos)
        << client.err();

    // A directory on the way that the client cannot search is named instead.
    if (root) {
        // The socket and its mode stay as they were, but nobody can no longer reach them: /libpub
        // now lets only root through. The message must name this directory with its owner and
        // mode, because looking at the socket's own mode would mislead the user.
        chmod((dir.path() + "/libpub").c_str(), 0700);
        ChildProcess blocked(bin, args, env);
        EXPECT_EQ(blocked.wait_exit(kBound), 4) << blocked.err();
        EXPECT_NE(blocked.err().find("cannot connect to " + dir.path() + "/libpub (owner root, "
                                     "uid 0, mode 0700)"),
                  std::string::npos)
            << blocked.err();
    }
    close(lfd);
}

TEST_F(Tools, client_refuses_a_server_of_another_user_unless_told_to_trust_it)
{
    if (!e2e::can_switch_users()) {
        GTEST_SKIP() << "needs root and setpriv (util-linux) to run a server as nobody";
    }
    e2e::ReachablePrograms programs;
    ASSERT_TRUE(programs.ok()) << programs.error();
    // A directory like /tmp (root's, sticky, writable by all), where nobody
    // sets up the server's path and listens.
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    // The program's path follows setpriv's options. setpriv execs it in its own place, so the
    // ChildProcess stands for the server itself.
    std::vector<std::string> as_nobody = kAsNobody;
    as_nobody.push_back(programs.server());
    std::vector<std::string> env = programs.env();
    env.push_back(tmpdir_env());
    ChildProcess server(e2e::kSetpriv, as_nobody, env);
    ASSERT_TRUE(server.wait_for_output("listening on " + socket_path(), kBound)) << server.err();

    // This client runs as root while the server belongs to uid 65534, and nothing has told it to
    // accept that. Having no client_id in the output shows that it gave up before any registration
    // was answered.
    auto refused = start_client({"--timeout", "2000", "7", "1"});
    EXPECT_EQ(refused->wait_exit(kBound), 1) << refused->err();
    EXPECT_NE(refused->err().find("refused the server at " + socket_path()), std::string::npos)
        << refused->err();
    EXPECT_EQ(refused->out().find("client_id="), std::string::npos) << refused->out();

    auto refused_json = start_client({"--json", "--timeout", "2000", "7", "1"});
    EXPECT_EQ(refused_json->wait_exit(kBound), 1);
    EXPECT_NE(refused_json->out().find(R"({"event":"summary","exit_status":1,"result":"refused",)"),
              std::string::npos)
        << refused_json->out();

    // The same server and path as for the two refused runs, so the option alone makes the
    // difference. The uid has to match the --reuid in kAsNobody.
    auto trusting = start_client({"--server-uid=65534", "--timeout", "5000", "7", "1"});
    EXPECT_EQ(trusting->wait_exit(kBound), 0) << trusting->err();
    EXPECT_NE(trusting->out().find("reply 1/1"), std::string::npos) << trusting->out();
}

TEST_F(Tools, a_misbehaving_server_makes_the_client_fail_within_its_timeout)
{
    std::filesystem::create_directories(dir.path() + "/libpub/pwd_policy");
    struct Case {
        const char *what;
        e2e::Misbehaviour how;
        int status;
        std::string message;
    };
    // Three kinds of outcome are covered. A reply that is recognised but malformed, or an id
    // outside 1 to 4294967294, ends with 6 at once; well-formed frames that are not the awaited
    // reply are skipped until the time runs out, giving 5; a connection closed before registration
    // gives 1.
    const Case cases[] = {
        {"garbage", e2e::Misbehaviour::garbage, 6, "bad reply from " + socket_path()},
        {"short service reply", e2e::Misbehaviour::service_reply_short, 6,
         "bad reply: the service reply (msg_id 1) has 8 bytes, not 24"},
        {"client id 0", e2e::Misbehaviour::service_reply_id_0, 6,
         "bad reply: the service reply (msg_id 1) gives client id 0, which no client may have"},
        {"client id 0xFFFFFFFF", e2e::Misbehaviour::service_reply_id_max, 6,
         "bad reply: the service reply (msg_id 1) gives client id 4294967295, which no client "
         "may have"},
        {"service reply under another msg_id", e2e::Misbehaviour::service_reply_wrong_id, 5,
         "timed out after 2000 ms waiting for the service reply (0 of 1 replies, "},
        {"replies under other msg_ids", e2e::Misbehaviour::cfg_reply_wrong_id, 5,
         "timed out after 2000 ms waiting for the reply to message 1 (0 of 1 replies, 1 other "
         "frames ignored)"},
        {"unknown types flooding", e2e::Misbehaviour::unknown_type_flood, 5,
         "timed out after 2000 ms waiting for the service reply (0 of 1 replies, "},
        {"hanging up at once", e2e::Misbehaviour::hang_up, 1,
         "closed the connection before its service reply (not allowed?"},
    };
    for (const Case &c : cases) {
        e2e::FakeServer fake(socket_path(), c.how);
        ASSERT_TRUE(fake.listening()) << c.what;
        // The deadline holds across reconnects and whatever arrives: the
        // client ends by its own timeout, long before the test's bound.
        auto client = start_client({"--timeout", "2000", "--stats", "7", "1"});
        EXPECT_EQ(client->wait_exit(kBound), c.status) << c.what << ": " << client->err();
        EXPECT_NE(client->err().find(c.message), std::string::npos) << c.what << ": "
                                                                     << client->err();
        EXPECT_EQ(client->out().find("reply 1/1"), std::string::npos) << c.what;
        // The next fake server binds to this same path, which fails while a file is there. The
        // result is not checked, so a file already gone does no harm.
        unlink(socket_path().c_str());
    }
}

TEST_F(Tools, client_trace_shows_each_frame_with_its_time_and_the_servers_credentials)
{
    auto server = start_server();
    auto client = start_client({"--trace", "4", "2"});
    ASSERT_EQ(client->wait_exit(kBound), 0) << client->err();
    // The client shows who is at the other end of the socket. The server is a child of the test
    // and keeps its user, so the test's own effective uid is the one to expect.
    const std::string peer =
        "server pid=" + std::to_string(server->pid()) + " uid=" + std::to_string(geteuid());
    // One registration and one update make four frames. The request has type 1 and its answer type
    // 2, both under msg_id 1, while the update and its answer are both of type 3 under msg_id 2.
    // Each line is searched for from the start of the output, so their order is not checked.
    for (const std::string &line :
         {"trace out " + peer + " type=1 len=24 msg_id=1 service{", "trace in  " + peer +
          " type=2 len=24 msg_id=1 service{", "trace out " + peer +
          " type=3 len=16 msg_id=2 cfg_info{msg_type=4 msg_value=2}",
          "trace in  " + peer + " type=3 len=16 msg_id=2 cfg_info{msg_type=4 msg_value=2}"}) {
        const size_t at = client->out().find(line);
        ASSERT_NE(at, std::string::npos) << line << "\n" << client->out();
        // Each line starts with its UTC time: "2026-12-24T11:05:01.123456Z ".
        const size_t start = client->out().rfind('\n', at) + 1;
        // The stamp is 27 characters and a space follows, so the text begins 28 characters into
        // its line. The date takes positions 0 to 9, which puts T at 10; the space is just before
        // the text and Z just before that, hence at - 2. On the first line rfind gives npos, and
        // adding 1 wraps it round to 0, the right start.
        EXPECT_EQ(at - start, std::string("2026-12-24T11:05:01.123456Z ").size());
        EXPECT_EQ(client->out()[start + 10], 'T');
        EXPECT_EQ(client->out()[at - 2], 'Z');
    }

    // What is not the awaited reply shows as ignored.
    server->signal(SIGTERM);
    // The real server removes its socket when it stops. The fake one may take over the path only
    // after that, or its bind could fail or its own file be removed.
    ASSERT_EQ(server->wait_exit(kBound), 0);
    e2e::FakeServer fake(socket_path(), e2e::Misbehaviour::cfg_reply_wrong_id);
    ASSERT_TRUE(fake.listening());
    auto stray = start_client({"--trace", "--timeout", "500", "4", "2"});
    EXPECT_EQ(stray->wait_exit(kBound), 5);
    EXPECT_NE(stray->out().find(" type=3 len=16 msg_id=9 ignored: not the awaited reply"),
              std::string::npos)
        << stray->out();
}

TEST_F(Tools, json_output_gives_one_object_per_line_from_both_tools)
{
    auto server = start_server({"--json"});
    auto client = start_client({"--json", "--count", "2", "--protocol", "5", "6", "-7"});
    ASSERT_EQ(client->wait_exit(kBound), 0) << client->err();
    // Registration used msg_id 1, so the two updates carry 2 and 3. Adding the newline to the
    // search checks that each object ends its line with nothing after it.
    const std::string expected_lines[] = {
        R"({"event":"registered","client_id":1})",
        R"({"event":"reply","n":1,"count":2,"msg_id":2,"msg_type":6,"msg_value":-7})",
        R"({"event":"reply","n":2,"count":2,"msg_id":3,"msg_type":6,"msg_value":-7})",
    };
    for (const std::string &line : expected_lines) {
        EXPECT_NE(client->out().find(line + "\n"), std::string::npos) << client->out();
    }
    EXPECT_NE(client->out().find(R"({"event":"summary","exit_status":0,"result":"ok","socket":")" +
                                 socket_path() + R"(","protocol_id":5,"client_id":1,"replies":2,)"
                                                 R"("count":2,"ignored":0,"reconnects":0,)"),
              std::string::npos)
        << client->out();
    EXPECT_EQ(client->out().find("reply 1/2"), std::string::npos) << "no text lines";

    // A failed run says why in its summary.
    server->signal(SIGTERM);
    ASSERT_EQ(server->wait_exit(kBound), 0);
    // The client has left, so registered is 0 and the list is empty, yet its policy stays. The
    // expected text stops right before the byte count, a number the test does not fix.
    EXPECT_NE(server->out().find(R"({"event":"summary","reason":"shutdown","registered":0,)"
                                 R"("clients":[],"policy_entries":1,"policy_updates_refused":0,)"
                                 R"("policies":[{"msg_type":6,"msg_value":-7}],)"
                                 R"("state":{"stored":true,"file":")" + socket_path() +
                                 R"(.state/state.log","bytes":)"),
              std::string::npos)
        << server->out();
    EXPECT_NE(server->out().find(R"("connections":{"open":0,"users":0,"accepted":1,)"
                                 R"("refused_filter":0,"refused_uid_cap":0,)"),
              std::string::npos)
        << server->out();
    auto missing = start_client({"--json", "1", "2"});
    EXPECT_EQ(missing->wait_exit(kBound), 3);
    // The last piece uses the delimiter x because the text contains a closing parenthesis followed
    // by a quote, which would end a plain raw string early.
    EXPECT_NE(missing->out().find(R"({"event":"summary","exit_status":3,"result":"no_server",)"
                                  R"("error":"no server at )" + socket_path() +
                                  R"x( (no socket; --wait waits for one)")x"),
              std::string::npos)
        << missing->out();

    // A registered client shows with its process in the signal's summary.
    auto second = start_server({"-j", "--id-grace", "0"}); // the first client's id is free
    auto keeper = start_client({"--count", "100000", "--interval", "50", "--timeout", "60000",
                                "--protocol", "9", "1", "1"});
    // The signal may be sent only once the keeper is registered, or the summary could be written
    // with no clients in it. A long run of messages keeps it connected meanwhile.
    ASSERT_TRUE(keeper->wait_for_output("client_id=1", kBound)) << keeper->err();
    second->signal(SIGUSR2); // with the clients
    const std::string client_json = R"({"event":"summary","reason":"signal","registered":1,)"
                                    R"("clients":[{"client_id":1,"protocol_id":9,"version":1,)"
                                    R"("pid":)" + std::to_string(keeper->pid()) + R"(,"uid":)" +
                                    std::to_string(geteuid()) + R"(,"recv_service":1,)";
    EXPECT_TRUE(second->wait_for_output(client_json, kBound)) << second->out();
}

TEST_F(Tools, client_takes_replies_of_the_type_the_server_answers_with)
{
    struct Case {
        const char *server_type;
        std::vector<std::string> client_args;
        int status;
    };
    // Type 2 is also the service reply's: which one counts depends on what
    // was sent last.
    const Case cases[] = {
        {"0", {"--reply-type", "0", "--count", "2"}, 0},
        {"2", {"-r2", "--count", "2"}, 0},
        {"3", {"--count", "2"}, 0},
        {"2", {"--count", "2", "--timeout", "500"}, 5},
    };
    for (const Case &c : cases) {
        auto server = start_server({"--reply-type", c.server_type});
        std::vector<std::string> args = c.client_args;
        args.insert(args.end(), {"4", "5"});
        auto client = start_client(args);
        EXPECT_EQ(client->wait_exit(kBound), c.status) << c.server_type << ": " << client->err();
        const bool answered = client->out().find("reply 2/2: cfg_info{msg_type=4 msg_value=5}") !=
                              std::string::npos;
        // Tied both ways: a success must show the second reply, and a timeout must not.
        EXPECT_EQ(answered, c.status == 0) << c.server_type << ": " << client->out();
        // Only one frame is ignored although two messages were asked for, because the second is
        // not sent until the first has been answered.
        if (c.status != 0) {
            EXPECT_NE(client->err().find("1 other frames ignored"), std::string::npos)
                << client->err();
        }
        // The next case starts its server on the same path, so this one has to be gone first.
        server->signal(SIGTERM);
        EXPECT_EQ(server->wait_exit(kBound), 0);
    }
}

TEST_F(Tools, client_times_out_when_a_peer_accepts_but_never_answers)
{
    // A listener that accepts and stays silent.
    std::filesystem::create_directories(dir.path() + "/libpub/pwd_policy");
    int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path().c_str());
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // accept is never called. The kernel completes the connection by itself and keeps it in the
    // backlog, so the client connects and sends its registration, and then gets only silence.
    ASSERT_EQ(listen(lfd, 4), 0);

    auto client = start_client({"--timeout", "300", "1", "2"});
    ASSERT_EQ(client->wait_exit(kBound), 5);
    EXPECT_NE(client->err().find("timed out after 300 ms waiting for the service reply"),
              std::string::npos)
        << client->err();
    close(lfd);
}

TEST_F(Tools, usage_errors_exit_2_and_name_the_argument)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The messages are matched as parts of the error text. Some rows sit on an edge: 4294967296 is
    // one more than 32 bits can hold, 10000001 is one past the limit for --busy-poll, and after
    // "--" the word --count is an operand and so a bad MSG_TYPE.
    const Case cases[] = {
        {{"abc", "1"}, "MSG_TYPE must be an integer"},
        {{"1", "4294967296"}, "MSG_VALUE must be an integer"},
        {{"--count", "x", "1", "2"}, "--count must be an integer"},
        {{"--service-version", "70000", "1", "2"},
         "--service-version must be an integer from 0 to 65535"},
        {{"--version=3", "1", "2"}, "--version takes no value"},
        {{"1"}, "expected MSG_TYPE and MSG_VALUE"},
        {{"--bogus", "1", "2"}, "unknown option '--bogus'"},
        {{"-x", "1", "2"}, "unknown option '-x'"},
        {{"1", "2", "--count"}, "--count needs a value"},
        {{"--stats=yes", "1", "2"}, "--stats takes no value"},
        {{"-c", "-1", "1", "2"}, "--count must be an integer"},
        {{"--", "--count", "2"}, "MSG_TYPE must be an integer"},
        {{"--busy-poll", "10000001", "1", "2"},
         "--busy-poll must be an integer from 0 to 10000000"},
        {{"--count", " 2", "1", "2"}, "--count has white space at the start or end of its value"},
        {{"--count=\n2", "1", "2"}, "--count has white space at the start or end of its value"},
        {{"-c", "2\r", "1", "2"}, "--count has white space at the start or end of its value"},
        {{"--socket", "\v/tmp/x", "1", "2"}, "--socket has white space at the start or end"},
        {{"--server-uid", "0\f", "1", "2"}, "--server-uid has white space at the start or end"},
        {{"\t1", "2"}, "MSG_TYPE must be an integer"},
        {{"1", "\n2"}, "MSG_VALUE must be an integer"},
    };
    for (const Case &c : cases) {
        auto client = start_client(c.args);
        // No server runs here. Status 2 and not 3 therefore also shows that the arguments are
        // checked before any attempt to connect.
        EXPECT_EQ(client->wait_exit(kBound), 2);
        EXPECT_NE(client->err().find(c.message), std::string::npos) << client->err();
    }
    // --mode is read as octal: 1000 is past 777, 8 is not an octal digit, and 0 would leave a
    // socket nobody could be granted.
    const Case server_cases[] = {
        {{"--reply-type", "9"}, "--reply-type must be an integer from 0 to 3"},
        {{"--reply-type=9"}, "--reply-type must be an integer from 0 to 3"},
        {{"--socket"}, "--socket needs a value"},
        {{"extra"}, "extra operand 'extra'"},
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-x"}, "unknown option '-x'"},
        {{"--busy-poll=-1"}, "--busy-poll must be an integer from 0 to 10000000"},
        {{"--mode", "1000"}, "--mode must be an octal mode from 1 to 777, not '1000'"},
        {{"--mode=0"}, "--mode must be an octal mode from 1 to 777, not '0'"},
        {{"--mode", "8"}, "--mode must be an octal mode from 1 to 777, not '8'"},
        {{"--max-policies", "0"}, "--max-policies must be an integer from 1 to 16777216"},
        {{"--max-types-per-uid=0"}, "--max-types-per-uid must be an integer from 1 to 16777216"},
        {{"--max-policies", "\v16"}, "--max-policies has white space at the start or end"},
        {{"--max-policies=16\n"}, "--max-policies has white space at the start or end"},
        {{"--socket", "/tmp/x "}, "--socket has white space at the start or end"},
        {{"--writer-uid", "\r0"}, "--writer-uid has white space at the start or end"},
    };
    for (const Case &c : server_cases) {
        // Started directly, since start_server would wait for a listening line that must not come.
        ChildProcess server(kServer, c.args, {tmpdir_env()});
        EXPECT_EQ(server.wait_exit(kBound), 2);
        EXPECT_NE(server.err().find(c.message), std::string::npos) << server.err();
    }
}

TEST_F(Tools, options_take_the_short_long_and_equals_forms)
{
    // Each command line asks for two messages of type 12 with value -5.
    const std::vector<std::string> forms[] = {
        {"--count", "2", "12", "-5"},
        {"--count=2", "12", "-5"},
        {"-c", "2", "12", "-5"},
        {"-c2", "12", "-5"},
        {"--cou=2", "12", "-5"},
        {"12", "-5", "--count", "2"},
        {"12", "--count=2", "-5"},
        {"-Sc", "2", "--", "12", "-5"},
    };
    // Tries the server's short -s. Its socket has another name, so it can run next to the default
    // server, which is the one the clients below talk to.
    ChildProcess server(kServer, {"-s", socket_path() + ".alt"}, {tmpdir_env()});
    ASSERT_TRUE(server.wait_for_output("listening on " + socket_path() + ".alt", kBound))
        << server.err();
    auto listener = start_server();
    for (const auto &args : forms) {
        auto client = start_client(args);
        ASSERT_EQ(client->wait_exit(kBound), 0) << client->out() << client->err();
        EXPECT_NE(client->out().find("reply 2/2: cfg_info{msg_type=12 msg_value=-5}"),
                  std::string::npos)
            << client->out();
    }
}

TEST_F(Tools, server_shuts_down_cleanly_and_removes_its_socket)
{
    auto server = start_server();
    ASSERT_TRUE(std::filesystem::exists(socket_path()));
    // The mask leaves out any bits beyond read, write and execute. What remains must be exactly
    // 0600, so that by default no other user can connect.
    EXPECT_EQ(std::filesystem::status(socket_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto client = start_client({"5", "6"});
    ASSERT_EQ(client->wait_exit(kBound), 0);

    server->signal(SIGUSR1);
    // The table has to be seen before SIGINT is sent: the server prints one at shutdown as well,
    // and that one would hide a SIGUSR1 that did nothing.
    ASSERT_TRUE(server->wait_for_output("policy table: 1 entry", kBound)) << server->out();
    server->signal(SIGINT);
    ASSERT_EQ(server->wait_exit(kBound), 0) << server->err();
    EXPECT_NE(server->out().find("shutting down"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(socket_path()));
}

TEST_F(Tools, server_trace_shows_every_frame_decoded)
{
    auto server = start_server({"--trace"});
    auto client = start_client({"--protocol", "3", "8", "1"});
    ASSERT_EQ(client->wait_exit(kBound), 0);
    // The client may exit before the server's trace has reached the test, so these lines are
    // waited for and not just looked up.
    ASSERT_TRUE(server->wait_for_output("trace out client=1", kBound));
    ASSERT_TRUE(server->wait_for_output("type=3 len=16 msg_id=2 cfg_info{msg_type=8 msg_value=1}",
                                        kBound))
        << server->out();
    // A registration arrives before the connection has an id, so its frame is shown under 0, a
    // number no client is given. Its answer already goes out under client 1.
    EXPECT_NE(server->out().find("trace in  client=0"), std::string::npos) << server->out();
    // Each line: the UTC time, then the client's process.
    EXPECT_NE(server->out().find("Z trace in  client=0 fd="), std::string::npos) << server->out();
    EXPECT_NE(server->out().find(" pid=" + std::to_string(client->pid()) +
                                 " uid=" + std::to_string(geteuid()) + " type=1 len=24"),
              std::string::npos)
        << server->out();
    EXPECT_NE(server->out().find("type=1 len=24 msg_id=1 service{version=1 protocol_id=3 "
                                 "client_id=0 flags=0x1}"),
              std::string::npos)
        << server->out();
}

TEST_F(Tools, help_reads_like_a_manual_page)
{
    for (const std::string &bin : {kServer, kClient}) {
        ChildProcess p(bin, {"--help"}, {});
        EXPECT_EQ(p.wait_exit(kBound), 0);
        EXPECT_NE(p.out().find("Usage:"), std::string::npos);
        EXPECT_NE(p.out().find("Exit status:"), std::string::npos);
    }
}

TEST_F(Tools, both_tools_print_their_version_and_exit_0)
{
    const std::pair<std::string, std::string> tools[] = {{kServer, "pwd-policy-server"},
                                                         {kClient, "pwd-policy-client"}};
    for (const auto &[bin, name] : tools) {
        for (const char *option : {"--version", "-V"}) {
            ChildProcess p(bin, {option}, {tmpdir_env()});
            EXPECT_EQ(p.wait_exit(kBound), 0) << option;
            // The entire output is compared, so an extra line or a missing newline fails. The
            // version macro is joined to the literals on either side of it, which requires it to
            // be a string literal itself.
            EXPECT_EQ(p.out(), name + " " PWD_POLICY_TOOLS_VERSION "\n") << option;
        }
    }
}

// Clients derive the socket path from TMPDIR and refuse one longer than 92
// characters; the server, deriving the same path, must refuse the same ones
// instead of listening where no client can come.
struct TmpdirCase {
    // Length of the whole TMPDIR value in characters, not of the part added to the test's
    // directory.
    size_t length;
    bool usable;
};

class LongTmpdir : public Tools, public ::testing::WithParamInterface<TmpdirCase> {};

TEST_P(LongTmpdir, both_tools_accept_or_refuse_the_same_tmpdir)
{
    std::string tmpdir = dir.path();
    // The lengths are unsigned, so a directory already too long would make the subtraction below
    // wrap to a huge count; this stops the test first. With a path of 20 characters and a length
    // of 92, a slash and 71 letters are added: 20 + 1 + 71 = 92.
    ASSERT_LT(tmpdir.size() + 2, GetParam().length);
    tmpdir += "/" + std::string(GetParam().length - tmpdir.size() - 1, 'd');
    ASSERT_TRUE(std::filesystem::create_directory(tmpdir));
    const std::vector<std::string> env{"TMPDIR=" + tmpdir};
    ChildProcess server(kServer, {}, env);
    ChildProcess client(kClient, {"5", "6"}, env);
    // The client starts together with the server and may find no socket yet, so its status says
    // nothing in the usable case and is looked at only when the directory must be refused.
    const int client_status = client.wait_exit(kBound);
    if (GetParam().usable) {
        EXPECT_TRUE(server.wait_for_output("listening on " + tmpdir, kBound)) << server.err();
        ChildProcess again(kClient, {"5", "6"}, env); // the first may have come too early
        EXPECT_EQ(again.wait_exit(kBound), 0) << again.err();
        server.signal(SIGTERM);
        EXPECT_EQ(server.wait_exit(kBound), 0);
    } else {
        EXPECT_EQ(server.wait_exit(kBound), 1);
        EXPECT_NE(server.err().find("TMPDIR is longer than 92 characters"), std::string::npos)
            << server.err();
        EXPECT_NE(client_status, 0);
        EXPECT_NE(client.err().find("longer than 92 characters"), std::string::npos)
            << client.err();
    }
}

// 92 is the last length accepted and 93 the first refused, so a limit off by one in either tool
// shows; 127 is well beyond it. Names such as length_92 keep to the letters, digits and
// underscores gtest allows.
INSTANTIATE_TEST_SUITE_P(Lengths, LongTmpdir,
                         ::testing::Values(TmpdirCase{92, true}, TmpdirCase{93, false},
                                           TmpdirCase{127, false}),
                         [](const auto &info) { return "length_" + std::to_string(info.param.length); });

} // namespace
