// A peer sends part of a header and stalls: everyone else keeps being
// served, and the stalled connection goes after the partial-frame limit.
#include "fault_support.h"
#include "library_client.h"
#include "raw_peer.h"

namespace faults {
namespace {

struct StallCase {
    const char *name;
    bool registered_first; // the stall comes after a completed registration
};

// Test names and failure messages show the case by its name.
void PrintTo(const StallCase &c, std::ostream *os) { *os << c.name; }

class StalledHeader : public FaultTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StalledHeader, others_keep_their_round_trips_and_the_stalled_peer_is_closed_after_the_limit)
{
    // The full-scale run keeps the platform's default limit.
    const ms limit = scale(ms{400}, ms{3000});
    auto server = kLong ? start_server() : start_server({"--frame-timeout", "400"});
    EventLoop loop;
    std::vector<std::unique_ptr<LibraryClient>> clients;
    for (uint32_t p = 1; p <= 4; ++p) {
        clients.push_back(std::make_unique<LibraryClient>(loop, p));
        ASSERT_TRUE(clients.back()->wait_registered(kBound));
    }

    RawPeer staller(socket_path());
    ASSERT_TRUE(staller.connected());
    if (GetParam().registered_first) {
        ASSERT_NE(staller.register_as(99, kBound), 0u);
    }
    const Bytes header = header_bytes(3, 16, 7);
    const auto start = Clock::now();
    ASSERT_TRUE(staller.send_all(Bytes(header.begin(), header.begin() + 3), kBound));

    Latencies rtt;
    bool closed = false;
    while (!closed && Clock::now() - start < limit + kBound) {
        for (auto &c : clients) {
            rtt.add(c->round_trip(kBound));
        }
        closed = staller.wait_closed(ms{0});
    }
    const auto closed_after = std::chrono::duration_cast<ms>(Clock::now() - start);
    report(std::string("stalled header, ") + GetParam().name,
           "closed after " + std::to_string(closed_after.count()) + " ms (limit " +
               std::to_string(limit.count()) + " ms); others: " + rtt.text());

    ASSERT_TRUE(closed);
    EXPECT_GE(closed_after, limit);
    EXPECT_EQ(rtt.failures, 0u);
    if (kCheckFigures) {
        EXPECT_LT(closed_after, limit + ms{1000});
        EXPECT_LT(rtt.max(), kRoundTripBound);
    }
    EXPECT_TRUE(wait_until(server->child(), [&] {
        return server->child().err().find("not completed within") != std::string::npos;
    }, kBound)) << server->child().err();

    EXPECT_EQ(server->stop(), 0);
    EXPECT_EQ(server->sanitizer_report(), "");
}

INSTANTIATE_TEST_SUITE_P(Peers, StalledHeader,
                         ::testing::Values(StallCase{"fresh_connection", false},
                                           StallCase{"after_registering", true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace faults
