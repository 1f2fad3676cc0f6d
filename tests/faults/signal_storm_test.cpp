// Signals against the server: a storm of SIGUSR1 (each asks for a summary)
// costs a few summaries, not one per signal, and other clients keep their
// round trips; a signal sent the moment the socket accepts, while a large
// state still loads, is handled, not fatal; the stopping signals end it
// cleanly.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "fault_support.h"
#include "library_client.h"
#include "raw_peer.h"
#include "state/state_records.h"

namespace faults {
namespace {

size_t summaries_in(const std::string &out)
{
    size_t n = 0;
    for (size_t at = out.find("clients: "); at != std::string::npos;
         at = out.find("clients: ", at + 1)) {
        ++n;
    }
    return n;
}

class SignalStorm : public FaultTest {};

TEST_F(SignalStorm, costs_a_few_summaries_and_others_keep_their_round_trips)
{
    const ms storm = scale(ms{500}, ms{2000});
    // The server prints at most one summary per 200 ms.
    constexpr ms kGap{200};
    constexpr std::chrono::microseconds kStormRoundTripBound{50000};
    auto server = start_server();
    const pid_t pid = server->pid();
    EventLoop loop;
    LibraryClient good(loop, 1);
    ASSERT_TRUE(good.wait_registered(kBound));

    std::atomic<bool> storming{true};
    std::atomic<uint64_t> sent{0};
    std::thread storm_thread([&] {
        while (storming.load()) {
            if (kill(pid, SIGUSR1) == 0) {
                sent.fetch_add(1);
            }
        }
    });
    Latencies rtt;
    const auto start = Clock::now();
    while (Clock::now() - start < storm) {
        rtt.add(good.round_trip(kBound));
    }
    storming.store(false);
    storm_thread.join();
    const auto lasted = std::chrono::duration_cast<ms>(Clock::now() - start);

    // The server still answers a request of its own, and says who is there.
    auto summary = server->summary();
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->registered, 1u);
    const size_t printed = summaries_in(server->child().out());
    report("SIGUSR1 storm",
           std::to_string(sent.load()) + " signals in " + std::to_string(lasted.count()) +
               " ms: " + std::to_string(printed) + " summaries printed; other client: " +
               rtt.text());
    EXPECT_EQ(rtt.failures, 0u);
    if (kCheckFigures) {
        EXPECT_LT(rtt.max(), kStormRoundTripBound);
    }
    EXPECT_GT(sent.load(), 100u);
    // One at once, one per gap during the storm, the last after it, and the
    // one asked for above.
    EXPECT_LE(printed, static_cast<size_t>(lasted / kGap) + 3);

    EXPECT_EQ(server->stop(), 0);
    EXPECT_EQ(server->sanitizer_report(), "");
}

// A state directory whose file remembers `ids` client ids.
std::string state_dir_with_ids(const std::string &base, uint32_t ids)
{
    const std::string state_dir = base + "/state";
    mkdir(state_dir.c_str(), 0700);
    tools::StateImage image;
    for (uint32_t id = 1; id <= ids; ++id) {
        image.ids[id] = tools::IdOwner{7, static_cast<uint32_t>(geteuid()), 1};
    }
    const std::vector<uint8_t> bytes = tools::encode_image(image);
    std::ofstream(state_dir + "/state.log", std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return state_dir;
}

class EarlySignal : public FaultTest {};

// The socket accepts (bound and listening) before the state is loaded; a
// SIGUSR1 sent then waits for the loop and is answered with a summary.
TEST_F(EarlySignal, sigusr1_once_the_socket_accepts_during_a_20000_id_load_is_answered)
{
    const std::string state_dir = state_dir_with_ids(dir.path(), 20000);
    ServerProcess server(socket_path(), {"--state-dir", state_dir},
                         {"TMPDIR=" + dir.path()});
    const auto deadline = Clock::now() + kBound;
    bool accepted = false;
    while (!accepted && Clock::now() < deadline) {
        accepted = RawPeer(socket_path()).connected();
    }
    ASSERT_TRUE(accepted) << server.child().err();
    server.child().signal(SIGUSR1);
    ASSERT_TRUE(server.ready()) << server.child().out() << server.child().err();
    EXPECT_TRUE(server.child().wait_for_output("clients: ", kBound))
        << server.child().out() << server.child().err();
    EXPECT_NE(server.child().out().find("20000 client ids reserved"), std::string::npos)
        << server.child().out();
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.sanitizer_report(), "");
}

class StopSignal : public FaultTest, public ::testing::WithParamInterface<int> {};

// Each ends the server cleanly: the shutdown line, its summary, status 0.
TEST_P(StopSignal, ends_the_server_with_its_shutdown_summary_and_status_0)
{
    auto server = start_server();
    server->child().signal(GetParam());
    EXPECT_EQ(server->child().wait_exit(kBound), 0) << server->child().err();
    const std::string &out = server->child().out();
    const size_t down = out.find("shutting down\n");
    ASSERT_NE(down, std::string::npos) << out;
    EXPECT_NE(out.find("policy table:", down), std::string::npos) << out;
    EXPECT_EQ(server->sanitizer_report(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

} // namespace
} // namespace faults
