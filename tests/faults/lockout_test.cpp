// One local user takes every connection the server lets it have: a client
// of another user still registers, within a second.  The users are created
// for the test (useradd, as root) and removed after it.
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "fault_support.h"
#include "second_user.h"
#include "user_process.h"
#include "raw_peer.h"

namespace faults {
namespace {

using e2e::TestUser;

// Connects `attempts` times and keeps every connection; the number that
// connected (the server then admits or refuses each).
std::string open_connections(const std::string &path, size_t attempts,
                             std::vector<std::unique_ptr<RawPeer>> *kept)
{
    for (size_t i = 0; i < attempts; ++i) {
        auto peer = std::make_unique<RawPeer>(path);
        if (peer->connected()) {
            kept->push_back(std::move(peer));
        }
    }
    return std::to_string(kept->size());
}

struct LockoutCase {
    const char *name;
    bool lower_descriptor_limit; // the reserve, not the cap, stops the holder
    const char *user_stem;       // the case's users: pwdpolicy-STEM-h and -o
};
void PrintTo(const LockoutCase &c, std::ostream *os) { *os << c.name; }

class Lockout : public FaultTest, public ::testing::WithParamInterface<LockoutCase> {};

TEST_P(Lockout, another_users_client_registers_within_a_second)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the test creates two local users with useradd";
    }
    // Names of this case's own: the cases may run at once.
    const std::string stem = std::string("pwdpolicy-") + GetParam().user_stem;
    TestUser holder_user(stem + "-h"), other_user(stem + "-o");
    ASSERT_TRUE(holder_user.ok() && other_user.ok())
        << "cannot create the local users " << holder_user.name() << " and " << other_user.name();
    // Both users must reach the socket.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);

    const bool by_reserve = GetParam().lower_descriptor_limit;
    // Full scale: the default cap, a quarter of the descriptor limit.
    const uint32_t cap = by_reserve ? 1000000u : scale(50u, 0u);
    std::vector<std::string> args{"--mode", "0666", "--register-timeout", "0"};
    if (cap != 0) {
        args.insert(args.end(), {"--max-conns-per-uid", std::to_string(cap)});
    }
    auto server = start_server(args);
    auto before = server->summary();
    ASSERT_TRUE(before);
    size_t attempts = before->max_conns_per_uid + 20;
    if (by_reserve) {
        // Room for about 100 more descriptors; a limit of 256 or more keeps
        // the default reserve of 32 whole.
        const long fds = fd_count(server->pid());
        rlimit low{static_cast<rlim_t>(std::max(fds + 100, 256L)), 0};
        rlimit old{};
        ASSERT_EQ(prlimit(server->pid(), RLIMIT_NOFILE, nullptr, &old), 0);
        low.rlim_max = old.rlim_max;
        ASSERT_EQ(prlimit(server->pid(), RLIMIT_NOFILE, &low, nullptr), 0);
        attempts = low.rlim_cur; // more than fit
    }
    rlimit mine{};
    getrlimit(RLIMIT_NOFILE, &mine);
    ASSERT_LT(attempts + 64, mine.rlim_cur) << "the holder cannot open that many connections";

    std::vector<std::unique_ptr<RawPeer>> kept; // filled in the child
    UserProcess holder(holder_user,
                       [&] { return open_connections(socket_path(), attempts, &kept); });
    const auto server_fds = [&] { return static_cast<uint64_t>(fd_count(server->pid())); };
    const std::string opened_text = holder.line(kBound, server_fds);
    ASSERT_FALSE(opened_text.empty()) << "the holder did not report";
    const uint64_t opened = std::strtoull(opened_text.c_str(), nullptr, 10);
    // Wait until the server has decided on every one of them.
    std::optional<Summary> decided;
    ASSERT_TRUE(wait_until(server->child(), [&] {
        decided = server->summary();
        return decided && decided->accepted - before->accepted + decided->refused_uid_cap +
                              decided->refused_reserve >= opened;
    }, kBound, ms{20}, [&] {
        return decided ? decided->accepted + decided->refused_uid_cap + decided->refused_reserve : 0;
    }));
    const uint64_t held = decided->open - before->open;
    const uint64_t refused = decided->refused_uid_cap + decided->refused_reserve;

    const std::string path = socket_path();
    UserProcess other(other_user, [&] {
        const auto start = Clock::now();
        RawPeer peer(path);
        const uint32_t id = peer.connected() ? peer.register_as(7, kBound) : 0;
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        return std::to_string(id) + " " + std::to_string(took.count());
    });
    const std::string other_text = other.line(kBound);
    unsigned id = 0;
    long long took_us = -1;
    ASSERT_EQ(std::sscanf(other_text.c_str(), "%u %lld", &id, &took_us), 2) << other_text;
    auto during = server->summary();
    ASSERT_TRUE(during);
    holder.release();
    other.release();

    char took_text[32];
    std::snprintf(took_text, sizeof took_text, "%.2f", static_cast<double>(took_us) / 1000.0);
    report(std::string("lock-out, ") + GetParam().name,
           "holder: " + std::to_string(opened) + " connections opened, " +
               std::to_string(held) + " held, " + std::to_string(during->refused_uid_cap) +
               " refused at the cap of " + std::to_string(during->max_conns_per_uid) + ", " +
               std::to_string(during->refused_reserve) + " for the reserve of " +
               std::to_string(during->fd_reserve) +
               "; another user's client registered in " + took_text + " ms");
    EXPECT_NE(id, 0u) << "the other user's client was not registered";
    if (kCheckFigures) {
        EXPECT_LT(took_us, 1000000);
    }
    EXPECT_GT(refused, 0u) << "the holder was never stopped";
    if (by_reserve) {
        EXPECT_GT(during->refused_reserve, 0u);
    } else {
        EXPECT_EQ(held, during->max_conns_per_uid);
        EXPECT_GT(during->refused_uid_cap, 0u);
    }
    EXPECT_EQ(server->stop(), 0);
    EXPECT_EQ(server->sanitizer_report(), "");
}

INSTANTIATE_TEST_SUITE_P(Limits, Lockout,
                         ::testing::Values(LockoutCase{"per_user_cap", false, "cap"},
                                           LockoutCase{"descriptor_reserve", true, "reserve"}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace faults
