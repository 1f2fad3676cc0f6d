// The two tools alike: JSON on every line when asked, the same letters for
// the same options, names or numbers for users, and a refusal said as one.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "child_process.h"
#include "tool_binaries.h"

namespace {

using namespace std::chrono_literals;
using e2e::ChildProcess;

// Runs the server and client as child processes and judges them by exit status and printed text. A
// test waits for the server's listening line before starting a client, because nothing else orders
// the two processes. Both tools get the fixture's temporary directory as TMPDIR, so without a
// socket option they meet at the same derived path.
constexpr auto kBound = 10s;

class ToolsAlike : public ::testing::Test {
protected:
    e2e::TempDir dir;
    std::vector<std::string> env() const { return {"TMPDIR=" + dir.path()}; }
};

// Counts newline characters, so a last line without one is not counted: "a\nb" gives 1.
size_t count_lines(const std::string &text)
{
    size_t n = 0;
    for (char c : text) {
        n += c == '\n' ? 1 : 0;
    }
    return n;
}

TEST_F(ToolsAlike, every_line_of_a_json_server_session_is_one_json_object)
{
    if (access("/usr/bin/jq", X_OK) != 0) {
        GTEST_SKIP() << "jq is not installed (apt-get install jq)";
    }
    // A socket name that is not UTF-8 reaches the output escaped.
    const std::string path = dir.path() + "/s\xff\xfe" "ck";
    // The socket name is written as two literals because c is a hex digit: joined, the escape
    // would run on as \xfec, too large for a char.
    ChildProcess server(e2e::kServerBin, {"--json", "--trace", "--socket", path}, env());
    ASSERT_TRUE(server.wait_for_output("\"event\":\"listening\"", kBound)) << server.err();
    ChildProcess client(e2e::kClientBin, {"--socket", path, "--count", "2", "4", "2"}, env());
    ASSERT_EQ(client.wait_exit(kBound), 0) << client.err();
    server.signal(SIGUSR1);
    ASSERT_TRUE(server.wait_for_output("\"reason\":\"signal\"", kBound)) << server.out();
    server.signal(SIGTERM);
    ASSERT_EQ(server.wait_exit(kBound), 0) << server.err();

    const std::string session = dir.path() + "/session.json";
    // The stream is a temporary, closed at the end of this statement, so jq finds the file
    // complete.
    std::ofstream(session, std::ios::binary) << server.out();
    ChildProcess jq("/usr/bin/jq", {"-c", ".", session}, {});
    ASSERT_EQ(jq.wait_exit(kBound), 0) << jq.err() << server.out();
    // jq -c prints one line per JSON value. An object spread over two lines would still parse, but
    // give one line for the server's two; comparing the counts catches that.
    EXPECT_EQ(count_lines(jq.out()), count_lines(server.out())) << jq.out();
    for (const char *event : {"\"event\":\"listening\"", "\"event\":\"frame\"",
                              "\"event\":\"summary\"", "\"event\":\"shutting_down\""}) {
        EXPECT_NE(jq.out().find(event), std::string::npos) << event << "\n" << jq.out();
    }
    EXPECT_NE(server.out().find("\"socket\":\"" + dir.path() + "/s\\u00ff\\u00feck\""),
              std::string::npos)
        << server.out();
}

TEST_F(ToolsAlike, both_tools_take_the_same_letters)
{
    const std::string path = dir.path() + "/alt.sock";
    ChildProcess server(e2e::kServerBin, {"-s", path, "-T"}, env());
    ASSERT_TRUE(server.wait_for_output("listening on " + path, kBound)) << server.err();
    ChildProcess client(e2e::kClientBin, {"-s", path, "-T", "-S", "-t", "5000", "4", "2"}, env());
    ASSERT_EQ(client.wait_exit(kBound), 0) << client.err();
    EXPECT_NE(client.out().find(" trace out "), std::string::npos) << client.out();
    EXPECT_NE(client.out().find("stats: client_id="), std::string::npos) << client.out();
    EXPECT_TRUE(server.wait_for_output(" trace in  client=", kBound)) << server.out();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(kBound), 0);
}

TEST_F(ToolsAlike, the_trusted_server_user_is_a_name_or_a_number)
{
    ChildProcess server(e2e::kServerBin, {}, env());
    ASSERT_TRUE(server.wait_for_output("listening on ", kBound)) << server.err();
    // The server runs as the test's own user, who cannot be both root and nobody, so naming
    // another user must not stop the client from accepting a server of its own.
    for (const char *user : {"root", "0", "nobody"}) {
        ChildProcess client(e2e::kClientBin, {"--server-uid", user, "4", "2"}, env());
        EXPECT_EQ(client.wait_exit(kBound), 0) << user << ": " << client.err();
    }
    ChildProcess unknown(e2e::kClientBin, {"--server-uid", "no-such-user-here", "4", "2"}, env());
    EXPECT_EQ(unknown.wait_exit(kBound), 2);
    EXPECT_NE(unknown.err().find("--server-uid: 'no-such-user-here' is neither a user name nor "
                                 "a number"),
              std::string::npos)
        << unknown.err();
}

TEST_F(ToolsAlike, a_client_the_server_closes_before_its_service_reply_is_refused_not_timed_out)
{
    // One connection per user: the keeper holds it, the next one is closed.
    ChildProcess server(e2e::kServerBin, {"--max-conns-per-uid", "1"}, env());
    ASSERT_TRUE(server.wait_for_output("listening on ", kBound)) << server.err();
    // 100000 messages 50 ms apart would take 5000 s, so the keeper does not run out of them while
    // the next client tries. Its client_id line shows that it has registered first.
    ChildProcess keeper(e2e::kClientBin, {"--count", "100000", "--interval", "50", "--timeout", "30000",
                                  "1", "1"},
                        env());
    ASSERT_TRUE(keeper.wait_for_output("client_id=", kBound)) << keeper.err();
    ChildProcess client(e2e::kClientBin, {"--json", "--timeout", "8000", "4", "2"}, env());
    EXPECT_EQ(client.wait_exit(kBound), 1) << client.out() << client.err();
    EXPECT_NE(client.err().find("closed the connection before its service reply (not allowed?"),
              std::string::npos)
        << client.err();
    EXPECT_NE(client.out().find("\"result\":\"closed_by_server\""), std::string::npos)
        << client.out();
    EXPECT_EQ(client.err().find("timed out"), std::string::npos) << client.err();
}

} // namespace
