// One system under test: a server that runs on its own thread in the server
// process, and a client connection that does one request/reply at a time.
// Every system carries the same workload: a 16-byte request answered by a
// 16-byte reply.
#ifndef BENCH_SYSTEM_H
#define BENCH_SYSTEM_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bench {

constexpr unsigned kMessageSize = 16;

class BenchServer {
public:
    virtual ~BenchServer() = default;
    // Binds and listens; on the main thread of the server process.
    virtual bool start(std::string *error) = 0;
    // The event loop; on the server thread, until stop().
    virtual void run() = 0;
    // From another thread: makes run() return soon.
    virtual void stop() = 0;
};

class BenchClient {
public:
    virtual ~BenchClient() = default;
    // One request and its reply, waiting at most the connection's timeout.
    virtual bool round_trip(std::string *error) = 0;
};

// Many idle connections held by one thread (the scale test).
class BenchCrowd {
public:
    virtual ~BenchCrowd() = default;
    // Opens count connections and completes each one's first exchange
    // (registration for pwd_policy, one round trip for raw_uds) within
    // timeout_ms, with at most max_in_flight connections between starting
    // and finishing that exchange (0: all at once).  How many made it.
    virtual unsigned connect_all(unsigned count, unsigned max_in_flight, int timeout_ms,
                                 std::string *error) = 0;
    // Closes the most recently opened connection, before idle().
    virtual void close_one() = 0;
    // Keeps the connections' event loop turning until stop(); on the
    // crowd's own thread.  Idle connections get no traffic.
    virtual void idle() = 0;
    virtual void stop() = 0;
};

struct SystemInfo {
    const char *name = "";
    // Empty when built in; otherwise what to install to get it.
    const char *missing_package = "";
    // Where the server listens, under the run directory.
    std::string (*endpoint)(const std::string &run_dir) = nullptr;
    std::unique_ptr<BenchServer> (*make_server)(const std::string &endpoint) = nullptr;
    // Connects and completes whatever the system needs before the first
    // request (registration for pwd_policy), within timeout_ms.
    std::unique_ptr<BenchClient> (*connect)(const std::string &endpoint, int timeout_ms,
                                            std::string *error) = nullptr;
    // Null for systems without a scale test.
    std::unique_ptr<BenchCrowd> (*make_crowd)(const std::string &endpoint) = nullptr;
    // The fixed-size records its server keeps per connection whose size
    // the bench can name (the scale test's memory breakdown): a name and
    // its bytes each, a part of the line before it when its name starts
    // with "of it".
    std::vector<std::pair<const char *, size_t>> (*connection_records)() = nullptr;
    // Event-loop threads of the server: each gets a CPU of its own when
    // the placement keeps server and clients apart.
    unsigned server_loops = 1;
};

// Factories for SystemInfo: a server built from its endpoint, a client
// that opens it (with the constructor arguments given), a crowd.
template <typename Server>
std::unique_ptr<BenchServer> server_of(const std::string &endpoint)
{
    return std::make_unique<Server>(endpoint);
}

template <typename Client, auto... ClientArgs>
std::unique_ptr<BenchClient> client_of(const std::string &endpoint, int timeout_ms,
                                       std::string *error)
{
    auto c = std::make_unique<Client>(ClientArgs...);
    if (!c->open(endpoint, timeout_ms, error)) return nullptr;
    return c;
}

template <typename Crowd>
std::unique_ptr<BenchCrowd> crowd_of(const std::string &endpoint)
{
    return std::make_unique<Crowd>(endpoint);
}

// The busy-poll window of pwd_policy's masters, in both processes (set
// from --busy-poll before any server or client is made); 0: off.
uint32_t busy_poll_us();
void set_busy_poll_us(uint32_t usec);

// Every system the bench knows, built in or not, in table order.
const std::vector<SystemInfo> &all_systems();
const SystemInfo *find_system(const std::string &name);

// Defined by each system's file.
SystemInfo raw_uds_system();
// raw_uds whose client waits in epoll_wait before each read (diagnostic,
// not in the default set).
SystemInfo raw_uds_epoll_system();
// raw_uds served by `loops` event loops behind one listener (1, 2 or 4).
SystemInfo raw_uds_sharded_system(unsigned loops);
// raw_uds with both sides spinning on recv(MSG_DONTWAIT) for the busy-poll
// window before they block: the floor for --busy-poll.
SystemInfo raw_uds_spin_system();
// Two threads on shared cache lines, no kernel: the machine's limit.
SystemInfo shm_spin_system();
SystemInfo zeromq_system();
SystemInfo nng_system();
// sd-bus method calls, peer to peer and through a private bus daemon.
SystemInfo sdbus_p2p_system();
SystemInfo sdbus_bus_system();
// gRPC unary calls over a unix socket.
SystemInfo grpc_system();
SystemInfo pwd_policy_system();
// pwd_policy with the server on a state directory, and with --sync too
// (not in the default set).
SystemInfo pwd_policy_state_system();
SystemInfo pwd_policy_sync_system();

} // namespace bench

#endif
