// A peer the server closes for what it sent is counted by its cause in the
// summary, and said in a line on standard error at the default level.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "child_process.h"
#include "raw_frames.h"
#include "tool_binaries.h"

namespace {

using namespace std::chrono_literals;
using e2e::ChildProcess;

constexpr auto kBound = 10s;
constexpr int kFrameTimeoutMs = 200;

// True once the server has closed fd (a read sees the end or a reset)
// within the bound; bytes the server sends before are passed over.
bool closed_by_server(int fd)
{
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) != 1) {
            return false;
        }
        char b[64];
        const ssize_t n = read(fd, b, sizeof b);
        if (n <= 0) {
            return n == 0 || errno == ECONNRESET;
        }
    }
}

struct close_case {
    const char *name;
    std::vector<uint8_t> bytes;
    const char *counted; // in the summary's "closed" object
    const char *logged;  // on the line at warning priority
};

void PrintTo(const close_case &c, std::ostream *os) { *os << c.name; }

class ClosedPeers : public ::testing::TestWithParam<close_case> {};

TEST_P(ClosedPeers, are_counted_by_cause_and_logged_at_the_default_level)
{
    const close_case &c = GetParam();
    e2e::TempDir dir;
    const std::string path = dir.path() + "/sock";
    ChildProcess server(e2e::kServerBin,
                        {"--json", "--state-dir", "none", "--socket", path, "--frame-timeout",
                         std::to_string(kFrameTimeoutMs)},
                        {"TMPDIR=" + dir.path()});
    ASSERT_TRUE(server.wait_for_output("\"event\":\"listening\"", kBound)) << server.err();

    const int fd = e2e::connect_unix(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    EXPECT_TRUE(closed_by_server(fd));
    close(fd);

    // The line comes before the close; without --debug, so at the default level.
    EXPECT_TRUE(server.wait_for_error(c.logged, kBound)) << server.err();
    const size_t at = server.err().find(c.logged);
    const size_t line = server.err().rfind('\n', at) + 1; // npos + 1: the first line
    EXPECT_EQ(server.err().compare(line, 12, "TAVO WARNING"), 0) << server.err();

    server.signal(SIGUSR1);
    ASSERT_TRUE(server.wait_for_output("\"reason\":\"signal\"", kBound)) << server.out();
    const std::string summary = server.out().substr(server.out().find("\"reason\":\"signal\""));
    EXPECT_NE(summary.find(std::string("\"closed\":{") + c.counted), std::string::npos) << summary;

    server.signal(SIGTERM);
    ASSERT_EQ(server.wait_exit(kBound), 0) << server.err();
    const std::string shutdown =
        server.out().substr(server.out().find("\"reason\":\"shutdown\""));
    EXPECT_NE(shutdown.find(std::string("\"closed\":{") + c.counted), std::string::npos)
        << shutdown;
}

INSTANTIATE_TEST_SUITE_P(
    Causes, ClosedPeers,
    ::testing::Values(
        close_case{"length_65535", e2e::frame(1, 65535, 1, {}),
                   "\"bad_length\":1,\"stalled\":0,\"limit\":0,\"refused\":0,\"idle\":0",
                   "sent a frame header with the impossible length 65535, closing"},
        // A valid header and part of its body, then silence.
        close_case{"stalled_body", e2e::frame(3, 900, 1, std::vector<uint8_t>(100, 0xAB)),
                   "\"bad_length\":0,\"stalled\":1,\"limit\":0,\"refused\":0,\"idle\":0",
                   "not completed within 200 ms, closing"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
