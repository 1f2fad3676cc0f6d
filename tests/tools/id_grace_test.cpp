// A client whose connection the server drops gets its id back when it
// returns, however busily someone else registers in the meantime.
#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "child_process.h"
#include "tool_binaries.h"
#include "raw_frames.h"

namespace {

using namespace std::chrono_literals;
using e2e::ChildProcess;

constexpr auto kBound = 15s;
constexpr int kStole = 200; // the squatter's exit status when it was given the id

// A process that registers every 20 ms, each time on a new connection,
// claiming `id`, until `stop` becomes readable.  As nobody when it can
// switch, else under another protocol id.  Exits with kStole when it was
// ever given the id, else with how many registrations it made (at most 100).
pid_t start_squatter(const std::string &path, uint32_t id, int stop)
{
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    if (geteuid() == 0) {
        const gid_t nogroup = 65534;
        if (setgroups(0, nullptr) != 0 || setresgid(nogroup, nogroup, nogroup) != 0 ||
            setresuid(65534, 65534, 65534) != 0) {
            _exit(250);
        }
    }
    int registered = 0;
    for (uint32_t n = 1;; ++n) {
        const int fd = e2e::connect_unix(path);
        if (fd >= 0) {
            const auto f = e2e::service_frame(n, geteuid() == 0 ? 5 : 6, n % 2 == 0 ? id : 0);
            if (write(fd, f.data(), f.size()) == static_cast<ssize_t>(f.size())) {
                const auto reply = e2e::read_frame(fd);
                if (reply.size() == 24 && e2e::word_at(reply, 16) == id) {
                    _exit(kStole);
                }
                registered += reply.size() == 24 ? 1 : 0;
            }
            close(fd);
        }
        pollfd p{stop, POLLIN, 0};
        if (poll(&p, 1, 20) != 0) {
            _exit(registered < 100 ? registered : 100);
        }
    }
}

TEST(IdGrace, a_dropped_client_gets_its_id_back_while_a_squatter_registers_every_20_ms)
{
    e2e::TempDir dir;
    chmod(dir.path().c_str(), 0755); // the squatter may be another user
    const std::string env = "TMPDIR=" + dir.path();
    const std::string path = dir.path() + "/libpub/pwd_policy/.pwd_policy_serv";
    ChildProcess server(e2e::kServerBin, {"--mode", "0666", "--idle-timeout", "300", "--id-grace", "30"},
                        {env});
    ASSERT_TRUE(server.wait_for_output("listening on", kBound)) << server.err();
    // Holds id 1, so the dropped client's id is not the lowest free one.
    ChildProcess keeper(e2e::kClientBin, {"--protocol", "4", "--count", "1000", "--interval", "100",
                                  "--timeout", "30000", "1", "1"},
                        {env});
    ASSERT_TRUE(keeper.wait_for_output("client_id=1\n", kBound)) << keeper.err();
    // Sends again only after the idle timeout has closed it.
    ChildProcess client(e2e::kClientBin, {"--protocol", "5", "--count", "2", "--interval", "1500",
                                  "--timeout", "12000", "2", "2"},
                        {env});
    ASSERT_TRUE(client.wait_for_output("client_id=2\n", kBound)) << client.err();

    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    const pid_t squatter = start_squatter(path, 2, stop[0]);
    ASSERT_GT(squatter, 0);
    const int client_status = client.wait_exit(kBound);
    ASSERT_EQ(write(stop[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(squatter, &status, 0), squatter);
    close(stop[0]);
    close(stop[1]);

    EXPECT_EQ(client_status, 0) << client.out() << client.err();
    EXPECT_NE(client.out().find("client_id=2 (kept after reconnect)"), std::string::npos)
        << client.out();
    EXPECT_EQ(client.out().find("changed after reconnect"), std::string::npos) << client.out();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), kStole) << "the squatter was given the dropped client's id";
    EXPECT_GT(WEXITSTATUS(status), 0) << "the squatter never registered";
    EXPECT_NE(WEXITSTATUS(status), 250) << "the squatter could not become nobody";
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(kBound), 0) << server.err();
    EXPECT_NE(server.out().find("closed:"), std::string::npos);
}

} // namespace
