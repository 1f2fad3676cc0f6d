// The server runs out of descriptors while connections wait to be
// accepted: it neither spins nor dies, says so, and accepts the waiting
// connections once descriptors are free again.
#include <sys/resource.h>

#include <filesystem>
#include <set>

#include "fault_support.h"
#include "raw_peer.h"

namespace faults {
namespace {

// The descriptor limit at which exactly `spare` more descriptors can be
// opened: the limit bounds descriptor numbers, and the open ones need not
// be contiguous.
rlim_t limit_leaving(pid_t pid, int spare)
{
    std::set<long> open;
    for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        open.insert(std::stol(e.path().filename().string()));
    }
    long n = 0;
    for (int free = 0; free < spare; ++n) {
        if (open.count(n) == 0) ++free;
    }
    return static_cast<rlim_t>(n);
}

class DescriptorExhaustion : public FaultTest {};

TEST_F(DescriptorExhaustion, the_server_pauses_accepting_without_spinning_and_resumes)
{
    constexpr int kSpare = 3; // connections the lowered limit leaves room for
    const size_t pauses = scale(size_t{5}, size_t{50}); // 100 ms each
    // No descriptor reserve: this is about what happens once none is left.
    auto server = start_server({"--fd-reserve", "0"});
    const pid_t pid = server->pid();
    rlimit low{limit_leaving(pid, kSpare), 0};
    rlimit old{};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
    low.rlim_max = old.rlim_max;
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);

    std::vector<std::unique_ptr<RawPeer>> admitted, waiting;
    for (int i = 0; i < kSpare; ++i) {
        admitted.push_back(std::make_unique<RawPeer>(socket_path()));
        ASSERT_NE(admitted.back()->register_as(static_cast<uint32_t>(i + 1), kBound), 0u);
    }
    for (int i = 0; i < kSpare; ++i) {
        waiting.push_back(std::make_unique<RawPeer>(socket_path()));
        ASSERT_TRUE(waiting.back()->connected()); // in the listen backlog
        ASSERT_TRUE(waiting.back()->send_all(service_frame(1, 10u + static_cast<uint32_t>(i)),
                                             kBound));
    }

    const std::string pause_line = "Too many open files; pausing accepts for 100 ms";
    ASSERT_TRUE(wait_until(server->child(), [&] {
        return count_logged(server->child().err(), pause_line) >= 1;
    }, kBound)) << server->child().err();
    const size_t first = count_logged(server->child().err(), pause_line);
    const long cpu_start = cpu_ms(pid);
    const auto start = Clock::now();
    ASSERT_TRUE(wait_until(server->child(), [&] {
        return count_logged(server->child().err(), pause_line) >= first + pauses;
    }, kBound, ms{20}, [&] { return count_logged(server->child().err(), pause_line); }));
    const long cpu_used = cpu_ms(pid) - cpu_start;
    const auto wall = std::chrono::duration_cast<ms>(Clock::now() - start);
    EXPECT_TRUE(process_alive(pid));
    // The admitted connections are still served while accepting pauses.
    EXPECT_TRUE(admitted[0]->send_all(cfg_frame(5, 1, 1), kBound));
    EXPECT_TRUE(admitted[0]->read_frame(kBound));
    for (auto &p : waiting) {
        EXPECT_FALSE(p->read_frame(ms{0})) << "accepted although no descriptor was free";
    }

    admitted.clear(); // frees kSpare descriptors in the server
    const auto freed = Clock::now();
    size_t served = 0;
    for (auto &p : waiting) {
        auto reply = p->read_frame(kBound);
        if (reply && client_id_of(*reply) != 0) ++served;
    }
    const auto resumed = std::chrono::duration_cast<ms>(Clock::now() - freed);
    report("descriptor exhaustion",
           std::to_string(pauses) + " accept pauses over " + std::to_string(wall.count()) +
               " ms used " + std::to_string(cpu_used) + " ms of CPU (" +
               std::to_string(wall.count() > 0 ? cpu_used * 100 / wall.count() : 0) +
               "%); " + std::to_string(served) + "/" + std::to_string(kSpare) +
               " waiting connections served " + std::to_string(resumed.count()) +
               " ms after descriptors were freed");
    // Each pause lasts its 100 ms: a server retrying at once would log the
    // pauses far faster.  (Its CPU share is a figure of the full-scale run.)
    EXPECT_GE(wall, ms{100} * (pauses - 1)) << "the server retries accepting without pausing";
    if (kCheckFigures) {
        EXPECT_LT(cpu_used * 5, wall.count() + 50) << "the server spins while it cannot accept";
    }
    EXPECT_EQ(served, waiting.size());

    waiting.clear();
    EXPECT_EQ(server->stop(), 0);
    EXPECT_EQ(server->sanitizer_report(), "");
}

} // namespace
} // namespace faults
