// No lock-outs: the per-user cap and the descriptor reserve decided on their
// own, then the cap, the registration deadline and the idle deadline on a
// live message server.
#include <gtest/gtest.h>

#include <chrono>

#include "connection_limits.h"
#include "transport_fixture.h"

namespace {

using tavo::connection_limits;
using tavo_test::frame;
using tavo_test::ServerFixture;

// Only the uid differs between callers: the gid mirrors it and the pid is a constant 1, so a
// verdict that changes from case to case comes from the user, the held count or the descriptor
// count.
ucred cred_of(uint32_t uid)
{
    ucred c{};
    c.uid = uid;
    c.gid = uid;
    c.pid = 1;
    return c;
}

// One verdict to check. Since in_use includes the new descriptor, the reserve begins at limit
// minus reserve plus one.
struct admission_case {
    const char *name;
    uint32_t uid;
    uint32_t held;   // connections its user holds already
    uint64_t in_use; // descriptors open with the new one
    bool admitted;
};

class Admission : public ::testing::TestWithParam<admission_case> {};

// Limit 1000 descriptors, reserve 32, cap 10 per user.
TEST_P(Admission, FollowsTheCapAndTheReserve)
{
    const admission_case &c = GetParam();
    connection_limits limits;
    limits.max_per_uid = 10;
    limits.fd_reserve = 32;
    // Held connections are entered with count_in rather than admit, so the refusal counters are
    // still zero when the one admit under test runs.
    for (uint32_t i = 0; i < c.held; ++i) {
        ASSERT_TRUE(limits.count_in(c.uid));
    }
    EXPECT_EQ(limits.admit(99, cred_of(c.uid), true, c.in_use, 1000, "test"), c.admitted);
    // A refusal must be counted under exactly one of the two reasons, and an admission under
    // neither.
    EXPECT_EQ(limits.stats.refused_uid_cap + limits.stats.refused_reserve, c.admitted ? 0u : 1u);
    EXPECT_EQ(limits.stats.max_conns_per_uid, 10u);
    EXPECT_EQ(limits.stats.fd_reserve, 32u);
}

// The reserve boundary is 1000 - 32 = 968: a user with one connection gets in at 968 and is
// refused at 969. A user with none, and root, may go into the reserve, here up to 999. Root has no
// such exemption from the cap: with 10 held it is refused like anyone else.
INSTANTIATE_TEST_SUITE_P(
    Cases, Admission,
    ::testing::Values(admission_case{"below_its_cap", 1000, 9, 100, true},
                      admission_case{"at_its_cap", 1000, 10, 100, false},
                      admission_case{"root_at_the_cap", 0, 10, 100, false},
                      admission_case{"into_the_reserve_with_a_connection", 1000, 1, 969, false},
                      admission_case{"just_outside_the_reserve", 1000, 1, 968, true},
                      admission_case{"into_the_reserve_as_a_new_user", 1001, 0, 999, true},
                      admission_case{"into_the_reserve_as_root", 0, 5, 999, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ConnectionLimits, TheDefaultCapIsAQuarterOfTheLimitAndTheReserveAnEighthAtMost)
{
    connection_limits limits;
    // Neither cap nor reserve is set here, so both come from the limit of 128 passed to admit: 128
    // / 4 = 32 connections per user and 128 / 8 = 16 descriptors held back.
    EXPECT_TRUE(limits.admit(5, cred_of(7), true, 6, 128, "test"));
    EXPECT_EQ(limits.stats.max_conns_per_uid, 32u);
    EXPECT_EQ(limits.stats.fd_reserve, 16u);
}

TEST(ConnectionLimits, UsersAreCountedOutAgain)
{
    connection_limits limits;
    limits.max_per_uid = 1;
    ASSERT_TRUE(limits.count_in(7));
    EXPECT_EQ(limits.stats.users, 1u);
    EXPECT_FALSE(limits.admit(5, cred_of(7), true, 6, 1000, "test"));
    // Counting out the last connection must drop the user altogether, so users returns to 0 and
    // the same admit that was refused at a cap of 1 now succeeds.
    limits.count_out(7);
    EXPECT_EQ(limits.stats.users, 0u);
    EXPECT_TRUE(limits.admit(5, cred_of(7), true, 6, 1000, "test"));
}

class Limits : public ServerFixture {
protected:
    message_server_limit_stats stats() const
    {
        message_server_limit_stats st{};
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and cannot be used
        // in a function that returns a value.
        EXPECT_EQ(message_server_get_limit_stats(ms, &st), 0);
        return st;
    }
    // True once the server has closed fd: a read sees the end of the stream.
    static bool closed_by_server(int fd)
    {
        char c;
        // An open connection with nothing to read gives -1 at once instead of blocking, so only
        // the end of the stream gives 0. A waiting byte would be consumed by this check.
        return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    }
};

TEST_F(Limits, AUserAtItsCapIsRefusedUntilOneOfItsConnectionsEnds)
{
    message_server_set_max_conns_per_uid(ms, 3);
    int fds[5];
    for (int &fd : fds) {
        fd = connect_raw();
        ASSERT_GE(fd, 0);
    }
    // Five connections against a cap of 3 leave two refused. The refusal reaches the peer as a
    // close after a successful connect, which is why all five descriptors were valid above.
    ASSERT_TRUE(run_until([&] { return stats().refused_uid_cap == 2; }));
    EXPECT_EQ(accepted, 3);
    EXPECT_TRUE(closed_by_server(fds[3]) && closed_by_server(fds[4]));
    EXPECT_FALSE(closed_by_server(fds[0]));
    close_raw(fds[0]);
    // The server must have seen the close before the next connect, or the user would still be at
    // its cap and be refused again.
    ASSERT_TRUE(run_until([&] { return gone_total == 1; }));
    ASSERT_GE(connect_raw(), 0);
    ASSERT_TRUE(run_until([&] { return accepted == 4; }));
    const message_server_limit_stats st = stats();
    EXPECT_EQ(st.accepted, 4u);
    // All the connections come from this process and so from one uid: four were accepted over
    // time, yet they count as one user.
    EXPECT_EQ(st.users, 1u);
    EXPECT_EQ(st.max_conns_per_uid, 3u);
}

TEST_F(Limits, AConnectionThatDoesNotRegisterInTimeIsClosedOthersAreKept)
{
    constexpr uint32_t kTimeoutMs = 100;
    message_server_set_register_timeout_ms(ms, kTimeoutMs);
    // The owner marks a connection registered when its first frame comes.
    frame_hook = [](message_entry *me, const std::vector<unsigned char> &f) {
        message_entry_set_registered(me);
        return static_cast<int>(f.size());
    };
    // Taken before either connection exists, so the measured time can only exceed the silent
    // connection's own wait, and the lower bound below holds however slow the machine is.
    const auto start = std::chrono::steady_clock::now();
    const int registering = connect_raw();
    ASSERT_TRUE(run_until([&] { return accepted == 1; }));
    send_bytes(registering, frame(1, 24));
    ASSERT_TRUE(run_until([&] { return received.size() == 1; }));
    const int silent = connect_raw(); // accepted after the registered one
    // The registered connection is the older of the two. A deadline that ignored registration
    // would close it first, and records[0] would show it gone.
    ASSERT_TRUE(run_until([&] { return gone_total == 1; }));
    const auto after = std::chrono::steady_clock::now() - start;
    EXPECT_GE(after, std::chrono::milliseconds(kTimeoutMs));
    EXPECT_TRUE(closed_by_server(silent));
    EXPECT_EQ(records[0].gone, 0) << "a registered connection has no deadline without an idle timeout";
    EXPECT_EQ(stats().closed_unregistered, 1u);
    EXPECT_EQ(stats().closed_idle, 0u);
}

TEST_F(Limits, AnIdleConnectionIsClosedOneThatSendsIsKept)
{
    constexpr uint32_t kIdleMs = 150;
    message_server_set_idle_timeout_ms(ms, kIdleMs);
    const auto start = std::chrono::steady_clock::now();
    const int idle = connect_raw();
    const int busy = connect_raw();
    ASSERT_TRUE(run_until([&] { return accepted == 2; }));
    // The busy peer sends a frame on every turn of the loop (at least every
    // 20 ms) until the idle one is gone.
    const auto bound = start + std::chrono::seconds(5);
    // The 5 s bound ends the loop if the idle connection is never closed, and the assertion after
    // it then fails instead of the test hanging. Turns of 20 ms at most stay well under the 150 ms
    // limit, so the busy connection keeps renewing its time.
    while (gone_total == 0 && std::chrono::steady_clock::now() < bound) {
        send_bytes(busy, frame(3, 16));
        tavo_master_run_once(m, 20);
    }
    ASSERT_EQ(gone_total, 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kIdleMs));
    EXPECT_TRUE(closed_by_server(idle));
    EXPECT_EQ(records[1].gone, 0);
    EXPECT_EQ(stats().closed_idle, 1u);
}

} // namespace
