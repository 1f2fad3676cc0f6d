// Both ends' credential checks when the descriptor is not a socket (a pipe)
// and when it is (a socket pair of this process): credentials that cannot
// be read never let a peer in, at either end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "peer_trust.h"
#include "platform_test_support.h"

namespace {

struct Descriptors {
    const char *name;
    bool socket; // a socket pair, else a pipe
};

void PrintTo(const Descriptors &d, std::ostream *os) { *os << d.name; }

// Opens a fresh pair of descriptors for each test. They start at -1 because TearDown also runs
// after a failed SetUp, where close(-1) merely fails with EBADF.
class Credentials : public ::testing::TestWithParam<Descriptors> {
protected:
    void SetUp() override
    {
        const int made = GetParam().socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds)
                                           : pipe2(fds, O_CLOEXEC);
        ASSERT_EQ(made, 0);
    }
    void TearDown() override
    {
        close(fds[0]);
        close(fds[1]);
    }
    int fds[2] = {-1, -1};
};

struct FilterCalls {
    int calls = 0;
    uint32_t uid = 0;
};

// Admits whoever it is asked about and counts the calls, so a refusal can only come from
// admit_peer itself, and a count of 0 proves the filter was not consulted.
int admit_all(void *ctx, uint32_t uid, uint32_t, int32_t)
{
    auto *seen = static_cast<FilterCalls *>(ctx);
    ++seen->calls;
    seen->uid = uid;
    return 1;
}

TEST_P(Credentials, the_accept_filter_decides_on_readable_ones_and_refuses_the_rest)
{
    tavo_test::log_capture logs;
    FilterCalls seen;
    const tavo::accept_gate gate{admit_all, &seen};
    ucred cred{};
    // Starts as true so that the pipe case shows admit_peer clearing it, not just leaving it
    // alone.
    bool has_cred = true;
    const bool admitted = tavo::admit_peer(gate, fds[0], "/srv/sock", &cred, &has_cred);
    if (GetParam().socket) {
        EXPECT_TRUE(has_cred);
        EXPECT_TRUE(admitted);
        EXPECT_EQ(seen.calls, 1);
        // Both ends of the socket pair were made by this process, so the peer's uid is its own
        // effective uid.
        EXPECT_EQ(seen.uid, geteuid());
    } else {
        EXPECT_FALSE(has_cred);
        EXPECT_FALSE(admitted) << "a filter that admits everyone still sees no credentials";
        EXPECT_EQ(seen.calls, 0) << "asked about credentials it was never given";
        EXPECT_TRUE(logs.contains("refused a connection whose credentials cannot be read"));
    }
}

// Uses a default server_trust, with no extra user configured, so the socket pair passes only
// because its other end runs as the client's own user. A refusal is returned as a positive EPERM,
// unlike the negative codes of message_client_last_error.
TEST_P(Credentials, a_client_trusts_a_server_only_when_it_reads_its_credentials)
{
    tavo_test::log_capture logs;
    const int verdict = tavo::check_server_peer(fds[0], "/srv/sock", tavo::server_trust{});
    if (GetParam().socket) {
        EXPECT_EQ(verdict, 0) << "a server of the client's own user is trusted";
    } else {
        EXPECT_EQ(verdict, EPERM);
        EXPECT_TRUE(logs.contains("refusing the server: its credentials cannot be read"));
    }
}

INSTANTIATE_TEST_SUITE_P(Descriptors, Credentials,
                         ::testing::Values(Descriptors{"socket_pair", true},
                                           Descriptors{"pipe", false}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
