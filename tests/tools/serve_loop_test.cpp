// The server's run in process: whichever way serve() ends, the server is
// left without the output queue that lived only as long as it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"
#include "process/serve_loop.h"

namespace {

// Every descriptor below a lowered limit in use, for as long as it lives:
// the next one the process asks for fails with EMFILE.
class DescriptorsUsedUp {
public:
    DescriptorsUsedUp()
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &low);
        for (;;) {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                break;
            }
            held_.push_back(fd);
        }
    }
    ~DescriptorsUsedUp()
    {
        for (const int fd : held_) {
            close(fd);
        }
        setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> held_;
};

// Standard output sent to /dev/null for as long as it lives.
class QuietStdout {
public:
    QuietStdout() : saved_(dup(STDOUT_FILENO))
    {
        std::fflush(stdout);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietStdout()
    {
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

TEST(ServeLoop, a_signal_watch_that_cannot_start_leaves_the_server_without_its_output)
{
    unsetenv("NOTIFY_SOCKET");
    e2e::TempDir dir;
    tools::ServerCommandLine cli;
    cli.server.socket_path = dir.path() + "/sock";
    tools::PolicyServer server(cli.server);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    const tools::ServiceNotifier notifier(&error);
    ASSERT_EQ(error, "");
    int status = -1;
    {
        const QuietStdout quiet;
        const DescriptorsUsedUp used_up; // no descriptor for the signal watch
        status = tools::serve(server, cli, notifier);
    }
    EXPECT_EQ(status, 1);
    // The summary reports the output's counters only while one is attached.
    char *text = nullptr;
    size_t size = 0;
    std::FILE *mem = open_memstream(&text, &size);
    ASSERT_NE(mem, nullptr);
    server.print_summary_json(mem, "test", false);
    std::fclose(mem);
    const std::string summary(text, size);
    std::free(text);
    EXPECT_EQ(summary.find("output_dropped"), std::string::npos) << summary;
}

} // namespace
