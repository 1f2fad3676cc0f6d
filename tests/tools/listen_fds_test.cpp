// Socket activation's variables: whatever they say, and whether or not they
// are for this process, they are gone from the environment afterwards, so
// that no program the server starts takes the descriptors for its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "service_manager/listen_fds.h"

namespace {

struct Activation {
    const char *name;
    const char *pid;   // LISTEN_PID: "self" for this process, null: unset
    const char *fds;   // LISTEN_FDS, null: unset
    std::vector<int> taken;
    bool error;
};

void PrintTo(const Activation &a, std::ostream *os) { *os << a.name; }

class ListenFds : public ::testing::TestWithParam<Activation> {
protected:
    void SetUp() override
    {
        // Descriptor 3, the first one passed, is a pipe end here.
        saved_ = fcntl(3, F_DUPFD_CLOEXEC, 10);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        if (p[0] != 3) {
            ASSERT_EQ(dup2(p[0], 3), 3);
            close(p[0]);
        }
        other_end_ = p[1];
    }
    void TearDown() override
    {
        close(other_end_);
        if (saved_ >= 0) {
            dup2(saved_, 3);
            close(saved_);
        } else {
            close(3);
        }
        for (const char *v : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
            unsetenv(v);
        }
    }
    int saved_ = -1;
    int other_end_ = -1;
};

TEST_P(ListenFds, are_taken_when_meant_for_this_process_and_removed_in_any_case)
{
    const Activation &a = GetParam();
    if (a.pid != nullptr) {
        const std::string pid =
            std::string(a.pid) == "self" ? std::to_string(getpid()) : std::string(a.pid);
        setenv("LISTEN_PID", pid.c_str(), 1);
    }
    if (a.fds != nullptr) {
        setenv("LISTEN_FDS", a.fds, 1);
    }
    setenv("LISTEN_FDNAMES", "pwd-policy.socket", 1);
    std::string error;
    EXPECT_EQ(tools::take_listen_fds(&error), a.taken);
    EXPECT_EQ(!error.empty(), a.error) << error;
    for (const char *v : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
        EXPECT_EQ(std::getenv(v), nullptr) << v << " left in the environment";
    }
    for (int fd : a.taken) {
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd << " not close-on-exec";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Environments, ListenFds,
    ::testing::Values(Activation{"none", nullptr, nullptr, {}, false},
                      Activation{"for_this_process", "self", "1", {3}, false},
                      Activation{"none_passed", "self", "0", {}, false},
                      Activation{"for_another_process", "1", "1", {}, false},
                      Activation{"count_without_pid", nullptr, "1", {}, false},
                      Activation{"count_not_a_number", "self", "one", {}, true},
                      Activation{"pid_not_a_number", "x", "1", {}, true}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
