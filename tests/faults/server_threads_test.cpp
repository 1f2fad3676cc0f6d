// Several message servers of the library, each on the event loop of its own
// thread, in one process: they accept and serve at the same time, and one
// is taken down while the others serve.  What the library keeps per server
// is its own; only setting up, taking down and accepting share a lock.
#include <thread>
#include <vector>

#include "fault_support.h"
#include "loop_server.h"
#include "raw_peer.h"

namespace faults {
namespace {

class ServerThreads : public FaultTest {};

// Connects, registers and does round trips; the number that came back.
uint32_t serve(const std::string &path, uint32_t protocol, uint32_t round_trips)
{
    RawPeer peer(path);
    if (peer.register_as(protocol, kBound) == 0) {
        return 0;
    }
    uint32_t done = 0;
    for (uint32_t i = 0; i < round_trips; ++i) {
        if (!peer.send_all(cfg_frame(i + 2, 1, 2), kBound)) break;
        const auto reply = peer.read_frame(kBound);
        if (!reply || reply->msg_id != i + 2) break;
        ++done;
    }
    return done;
}

TEST_F(ServerThreads, servers_on_several_loops_serve_at_once)
{
    constexpr int kServers = 4;
    constexpr int kPeersEach = 4;
    constexpr uint32_t kRoundTrips = 300;
    std::vector<std::unique_ptr<LoopServer>> servers;
    for (int s = 0; s < kServers; ++s) {
        pwd_policy_queue_limits limits{};
        limits.soft = static_cast<uint32_t>(64 * 1024 * (s + 1)); // each its own
        servers.push_back(std::make_unique<LoopServer>(
            dir.path() + "/s" + std::to_string(s), limits));
        ASSERT_TRUE(servers.back()->listening());
    }
    std::vector<std::thread> peers;
    std::vector<uint32_t> served(kServers * kPeersEach, 0);
    for (int s = 0; s < kServers; ++s) {
        for (int p = 0; p < kPeersEach; ++p) {
            const int k = s * kPeersEach + p;
            peers.emplace_back([&, s, k] {
                served[k] = serve(dir.path() + "/s" + std::to_string(s),
                                  static_cast<uint32_t>(k + 1), kRoundTrips);
            });
        }
    }
    // One server goes while the others are busy.
    servers[0].reset();
    for (auto &t : peers) t.join();
    for (int k = kPeersEach; k < kServers * kPeersEach; ++k) {
        EXPECT_EQ(served[k], kRoundTrips) << "peer " << k;
    }
    for (int s = 1; s < kServers; ++s) {
        EXPECT_EQ(servers[s]->answered(), kPeersEach * kRoundTrips);
    }
}

} // namespace
} // namespace faults
