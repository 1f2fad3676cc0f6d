// A peer sends a length outside 8 to 1024, or bytes that are no protocol
// at all: its connection goes, the server says why, others are served.
#include <random>

#include "fault_support.h"
#include "library_client.h"
#include "raw_peer.h"

namespace faults {
namespace {

// The standard fixes the output of mt19937, so a seed gives the same bytes on each run and
// platform, and a failing case can be repeated. The cast keeps the low 8 bits of each draw.
Bytes random_bytes(uint32_t seed, size_t n)
{
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto &byte : b) byte = static_cast<uint8_t>(gen());
    return b;
}

Bytes concat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct BadInput {
    const char *name;
    Bytes bytes;
    const char *logged; // the line the server writes for it
};

// Test names and failure messages show the case by its name.
void PrintTo(const BadInput &c, std::ostream *os) { *os << c.name; }

// Ends at the opening bracket, so a match does not depend on what the server writes after it for a
// given length.
const char kLengthFail[] = "[PWD_POLICY_SERVER_ERROR]: pwd policy server msg length fail(";

class BadInputTest : public FaultTest, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadInputTest, closes_the_connection_logs_it_and_leaves_others_served)
{
    // The 400 ms must agree with the text that the random_body_cut_short case looks for in the
    // log.
    auto server = start_server({"--debug", "--frame-timeout", "400"});
    EventLoop loop;
    LibraryClient good(loop, 1);
    // This client has to be registered before the bad peers start: its round trips show that
    // others are served, and the final count of one rests on it.
    ASSERT_TRUE(good.wait_registered(kBound));
    Latencies rtt;
    rtt.add(good.round_trip(kBound));

    const int rounds = scale(3, 50);
    ms worst{0};
    for (int i = 0; i < rounds; ++i) {
        RawPeer bad(socket_path());
        ASSERT_TRUE(bad.connected());
        const auto start = Clock::now();
        ASSERT_TRUE(bad.send_all(GetParam().bytes, kBound));
        ASSERT_TRUE(bad.wait_closed(kBound)) << GetParam().name;
        worst = std::max(worst, std::chrono::duration_cast<ms>(Clock::now() - start));
        rtt.add(good.round_trip(kBound));
    }
    // The close is seen on the socket and the log line on the child's error output, so the line
    // may turn up after the last close and is waited for.
    EXPECT_TRUE(wait_until(server->child(), [&] {
        return server->child().err().find(GetParam().logged) != std::string::npos;
    }, kBound)) << server->child().err().substr(0, 4000);
    auto summary = server->summary();
    ASSERT_TRUE(summary);
    // Only the good client may remain. In bad_length_after_registering each bad peer sends a
    // service frame first, so a higher count would mean that an entry outlived its connection.
    EXPECT_EQ(summary->registered, 1u);
    report(std::string("bad input, ") + GetParam().name,
           std::to_string(rounds) + " peers closed, slowest after " +
               std::to_string(worst.count()) + " ms; other client: " + rtt.text());
    // One round trip ran before the loop and one in each round: 4 in the short run, 51 at full
    // scale.
    EXPECT_EQ(rtt.failures, 0u);
    if (kCheckFigures) {
        EXPECT_LT(rtt.max(), kRoundTripBound);
    }

    EXPECT_EQ(server->stop(), 0);
    EXPECT_EQ(server->sanitizer_report(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, BadInputTest,
    ::testing::Values(
        BadInput{"length_7", header_bytes(3, 7, 1), kLengthFail},
        BadInput{"length_0", header_bytes(1, 0, 1), kLengthFail},
        BadInput{"length_1025", header_bytes(3, 1025, 1), kLengthFail},
        BadInput{"length_65535", header_bytes(1, 65535, 1), kLengthFail},
        BadInput{"bad_length_after_registering",
                 concat(service_frame(1, 5), header_bytes(3, 2000, 2)), kLengthFail},
        BadInput{"random_bytes", random_bytes(1, 512), kLengthFail},
        // A valid length and then silence: the partial-frame limit ends it.
        BadInput{"random_body_cut_short", concat(header_bytes(9, 900, 3), random_bytes(2, 100)),
                 "not completed within 400 ms"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace faults
