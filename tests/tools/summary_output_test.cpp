// A summary written to a reader that does not read: the server keeps
// answering its clients, and the summary comes out once the reader reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"
#include "tool_binaries.h"
#include "raw_frames.h"

namespace {


// Reads what fd has until needle is in *got or 10 s pass.
bool read_until(int fd, std::string *got, const std::string &needle)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got->find(needle) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) {
            return false;
        }
        char b[65536];
        const ssize_t n = read(fd, b, sizeof b);
        if (n <= 0) {
            return false;
        }
        got->append(b, static_cast<size_t>(n));
    }
    return true;
}

TEST(SummaryOutput, a_reader_that_does_not_read_never_holds_the_clients)
{
    e2e::TempDir dir;
    const std::string path = dir.path() + "/libpub/pwd_policy/.pwd_policy_serv";
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    // A pipe of one page: one summary of the clients below overfills it.
    fcntl(out[1], F_SETPIPE_SZ, 4096);
    const std::string tmpdir = "TMPDIR=" + dir.path();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        putenv(const_cast<char *>(tmpdir.c_str()));
        execl(e2e::kServerBin.c_str(), e2e::kServerBin.c_str(), "--state-dir", "none", nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string got;
    ASSERT_TRUE(read_until(out[0], &got, "listening on")) << got;

    std::vector<int> clients;
    for (uint32_t i = 0; i < 200; ++i) {
        const int fd = e2e::connect_unix(path);
        ASSERT_GE(fd, 0);
        const auto f = e2e::service_frame(1, 100 + i, 0);
        ASSERT_EQ(write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
        ASSERT_EQ(e2e::read_frame(fd).size(), 24u);
        clients.push_back(fd);
    }
    // From here on nobody reads the server's output until the end.
    double slowest_ms = 0;
    uint32_t msg_id = 2;
    for (int summary = 0; summary < 5; ++summary) {
        ASSERT_EQ(kill(pid, SIGUSR2), 0);
        for (int i = 0; i < 20; ++i) {
            const int fd = clients[static_cast<size_t>(i)];
            const auto f = e2e::cfg_frame(msg_id++, 1, summary);
            const auto sent = std::chrono::steady_clock::now();
            ASSERT_EQ(write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
            ASSERT_EQ(e2e::read_frame(fd).size(), 16u) << "no reply while the output is full";
            slowest_ms = std::max(
                slowest_ms, std::chrono::duration<double, std::milli>(
                                std::chrono::steady_clock::now() - sent)
                                .count());
        }
    }
    ::testing::Test::RecordProperty("slowest_round_trip_ms", std::to_string(slowest_ms));
    // The summaries asked for come out once the output is read again.
    EXPECT_TRUE(read_until(out[0], &got, "clients: 200 registered\n")) << got.size();
    EXPECT_TRUE(read_until(out[0], &got, "policy table: 1 entry\n")) << got.size();
    for (int fd : clients) {
        close(fd);
    }
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(read_until(out[0], &got, "shutting down\n"));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(out[0]);
}

} // namespace
