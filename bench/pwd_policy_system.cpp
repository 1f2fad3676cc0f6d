// pwd_policy: our client endpoint over our platform, against the reference
// server's callbacks.  Each client connection has a master of its own,
// turned by the client's thread; the server's master runs on the server
// thread.  The request is a configuration-information frame (8-byte header
// and 8-byte record), and so is the reply.
#include "system.h"

#ifdef BENCH_HAVE_PWD_POLICY

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pwd_policy.h"
#include "policy/policy_server.h"
#include "state/state_store.h"
#include "tavo.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kProtocolId = 7;
constexpr int32_t kPolicyType = 1;

// The disconnect notifier takes no argument: connections lost anywhere in
// this process are only counted, and a round trip then fails by timeout.
std::atomic<uint64_t> g_disconnects{0};
void on_disconnect() { g_disconnects.fetch_add(1, std::memory_order_relaxed); }

int ms_left(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

int32_t copy_service(void *ctx, void *, pwd_policy_service *record)
{
    *static_cast<pwd_policy_service *>(ctx) = *record;
    return 0;
}

// One client object and its progress, wherever its master runs.
struct Connection {
    pwd_policy_client *pc = nullptr;
    bool registered = false;
    uint64_t replies = 0;
    unsigned *registered_count = nullptr; // the crowd's tally, if any

    static int32_t on_service_reply(uint8_t **cursor, uint16_t *remain, pwd_policy_msg_header *,
                                    void *, void *arg)
    {
        auto *self = static_cast<Connection *>(arg);
        pwd_policy_service record{};
        int32_t ret = pwd_policy_parse_service(cursor, remain, &record, nullptr, copy_service);
        if (ret < 0) return ret;
        pwd_policy_client_id_set(self->pc, &record);
        if (!self->registered && self->registered_count != nullptr) ++*self->registered_count;
        self->registered = true;
        return 0;
    }

    static int32_t on_cfg_reply(uint8_t **cursor, uint16_t *remain, pwd_policy_msg_header *,
                                void *, void *arg)
    {
        auto *self = static_cast<Connection *>(arg);
        pwd_policy_msg_cfg_info record{};
        int32_t ret = pwd_policy_parse_msg_cfg_info(
            cursor, remain, &record, nullptr,
            [](void *ctx, void *, pwd_policy_msg_cfg_info *r) -> int32_t {
                *static_cast<pwd_policy_msg_cfg_info *>(ctx) = *r;
                return 0;
            });
        if (ret < 0) return ret;
        ++self->replies;
        return 0;
    }

    // Creates the client and starts connecting; false with error set.
    bool begin(struct tavo_master *master, const std::string &endpoint, std::string *error)
    {
        pc = pwd_policy_client_create(master);
        if (pc == nullptr) {
            *error = "pwd_policy_client_create failed (TMPDIR unset or too long?)";
            return false;
        }
        if (endpoint != pc->serv_path) {
            *error = std::string("client path ") + pc->serv_path + " is not the server's " + endpoint;
            return false;
        }
        pwd_policy_client_set_version(pc, 1);
        pwd_policy_client_set_protocol(pc, kProtocolId);
        pwd_policy_client_set_callback(pc, PWD_POLICY_MSG_SERVICE_REPLY, on_service_reply, this);
        pwd_policy_client_set_callback(pc, PWD_POLICY_MSG_CFG_INFO, on_cfg_reply, this);
        pc->disconnect_fn = on_disconnect;
        if (pwd_policy_client_set_service(pc, PWD_POLICY_SERVICE_PWD, 0, 0) != 0) {
            *error = "pwd_policy_client_set_service failed";
            return false;
        }
        pwd_policy_client_start(pc);
        return true;
    }

    void end()
    {
        if (pc != nullptr) {
            pwd_policy_client_delete(pc);
            pc = nullptr;
        }
    }
};

class PwdClient final : public BenchClient {
public:
    ~PwdClient() override
    {
        conn_.end();
        if (master_ != nullptr) tavo_master_destroy(master_);
    }

    bool open(const std::string &endpoint, int timeout_ms, std::string *error)
    {
        timeout_ms_ = timeout_ms;
        master_ = tavo_master_create();
        if (master_ == nullptr) {
            *error = "tavo_master_create failed";
            return false;
        }
        // Set either way: PWD_POLICY_BUSY_POLL_US must not change a run.
        tavo_master_set_busy_poll(master_, busy_poll_us());
        if (!conn_.begin(master_, endpoint, error)) return false;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!conn_.registered) {
            const int left = ms_left(deadline);
            if (left == 0) {
                *error = "no service reply within " + std::to_string(timeout_ms) + " ms";
                return false;
            }
            if (tavo_master_run_once(master_, left) < 0) {
                *error = "client event loop failed";
                return false;
            }
        }
        return true;
    }

    bool round_trip(std::string *error) override
    {
        const uint64_t want = conn_.replies + 1;
        const int32_t rc = pwd_policy_client_send_cfg_info_msg(conn_.pc, kPolicyType, ++value_);
        if (rc != 0) {
            *error = "pwd_policy_client_send_cfg_info_msg returned " + std::to_string(rc);
            return false;
        }
        // The reply is nearly always there within microseconds; the clock
        // is read only when the first wait comes back empty.
        if (tavo_master_run_once(master_, timeout_ms_) < 0) {
            *error = "client event loop failed";
            return false;
        }
        if (conn_.replies >= want) return true;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
        while (conn_.replies < want) {
            const int left = ms_left(deadline);
            if (left == 0) {
                *error = "no reply within " + std::to_string(timeout_ms_) + " ms";
                return false;
            }
            if (tavo_master_run_once(master_, left) < 0) {
                *error = "client event loop failed";
                return false;
            }
        }
        return true;
    }

private:
    struct tavo_master *master_ = nullptr;
    Connection conn_;
    int timeout_ms_ = 5000;
    int32_t value_ = 0;
};

class PwdCrowd final : public BenchCrowd {
public:
    explicit PwdCrowd(std::string endpoint) : endpoint_(std::move(endpoint)) {}
    ~PwdCrowd() override
    {
        for (Connection &c : conns_) c.end();
        if (master_ != nullptr) tavo_master_destroy(master_);
    }

    unsigned connect_all(unsigned count, unsigned max_in_flight, int timeout_ms,
                         std::string *error) override
    {
        master_ = tavo_master_create();
        if (master_ == nullptr) {
            *error = "tavo_master_create failed";
            return 0;
        }
        // Idle connections: nothing to poll for.
        tavo_master_set_busy_poll(master_, 0);
        conns_.resize(count); // never resized again: callbacks hold pointers
        unsigned started = 0;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (registered_ < count) {
            while (started < count &&
                   (max_in_flight == 0 || started - registered_ < max_in_flight)) {
                Connection &c = conns_[started++];
                c.registered_count = &registered_;
                if (!c.begin(master_, endpoint_, error)) return registered_;
            }
            const int left = ms_left(deadline);
            if (left == 0) {
                *error = std::to_string(registered_) + " of " + std::to_string(count) +
                         " registered within " + std::to_string(timeout_ms) + " ms";
                break;
            }
            if (tavo_master_run_once(master_, left) < 0) {
                *error = "crowd event loop failed";
                break;
            }
        }
        return registered_;
    }

    void close_one() override
    {
        for (auto it = conns_.rbegin(); it != conns_.rend(); ++it) {
            if (it->pc != nullptr) {
                it->end();
                return;
            }
        }
    }

    void idle() override
    {
        while (!stopping_.load(std::memory_order_relaxed)) {
            if (tavo_master_run_once(master_, 100) < 0) return;
        }
    }

    void stop() override { stopping_.store(true); }

private:
    std::string endpoint_;
    struct tavo_master *master_ = nullptr;
    std::vector<Connection> conns_;
    unsigned registered_ = 0;
    std::atomic<bool> stopping_{false};
};

// Where the reference server keeps its state: in memory, in a state
// directory (written before each reply), or there and flushed to disk.
enum class Keep { memory, state, synced };

template <Keep keep>
class PwdServer final : public BenchServer {
public:
    explicit PwdServer(const std::string &endpoint) : server_(options_for(endpoint)) {}

    bool start(std::string *error) override { return server_.start(error); }
    void run() override
    {
        const auto began = std::chrono::steady_clock::now();
        tavo_master_run(server_.master());
        if (const tools::StateStats *st = server_.state_stats()) {
            // The flushes behind the run's rate; the bench's own output
            // carries the rate itself.
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                           began).count();
            std::fprintf(stderr,
                         "  (server state: %" PRIu64 " commits, %" PRIu64
                         " flushes in %.2f s serving: %.0f flushes/s; %" PRIu64
                         " compactions, the last %" PRIu64 " us for %" PRIu64 " bytes)\n",
                         st->commits, st->syncs, s,
                         s > 0 ? static_cast<double>(st->syncs) / s : 0.0, st->compactions,
                         st->last_compaction_us, st->last_compaction_bytes);
        }
    }
    void stop() override { tavo_master_stop(server_.master()); }

private:
    static tools::ServerOptions options_for(const std::string &endpoint)
    {
        tools::ServerOptions o;
        o.socket_path = endpoint;
        o.busy_poll_us = busy_poll_us();
        // Every client of the bench is one user: the scale test's 10,000
        // connections must not meet the per-user cap meant for strangers.
        o.max_conns_per_uid = UINT32_MAX;
        if (keep != Keep::memory) {
            o.state.store.dir = endpoint + ".state";
            o.state.store.sync = keep == Keep::synced;
            std::error_code ec;
            std::filesystem::remove_all(o.state.store.dir, ec); // each run from an empty state
        }
        return o;
    }
    tools::PolicyServer server_;
};

} // namespace

SystemInfo pwd_policy_system()
{
    SystemInfo s;
    s.name = "pwd_policy";
    // The client finds its server from TMPDIR; the bench points TMPDIR at
    // the run directory before any client exists.
    s.endpoint = [](const std::string &run_dir) {
        return run_dir + PWD_POLICY_SERV_PATH_SUFFIX;
    };
    s.make_server = server_of<PwdServer<Keep::memory>>;
    s.connect = client_of<PwdClient>;
    s.make_crowd = crowd_of<PwdCrowd>;
    s.connection_records = [] {
        return std::vector<std::pair<const char *, size_t>>{
            {"pwd_policy_mse (the library's record of the connection)", sizeof(pwd_policy_mse)},
            {"of it its send_buf and recv_buf",
             sizeof(pwd_policy_msg_buf) * 2}};
    };
    return s;
}

SystemInfo pwd_policy_state_system()
{
    SystemInfo s = pwd_policy_system();
    s.name = "pwd_policy_state";
    s.make_server = server_of<PwdServer<Keep::state>>;
    s.make_crowd = nullptr;
    return s;
}

SystemInfo pwd_policy_sync_system()
{
    SystemInfo s = pwd_policy_system();
    s.name = "pwd_policy_sync";
    s.make_server = server_of<PwdServer<Keep::synced>>;
    s.make_crowd = nullptr;
    return s;
}

} // namespace bench

#else

namespace bench {

SystemInfo pwd_policy_system()
{
    SystemInfo s{};
    s.name = "pwd_policy";
    s.missing_package = "the platform library (tavo) and the reference server; build them first";
    return s;
}

SystemInfo pwd_policy_state_system()
{
    SystemInfo s = pwd_policy_system();
    s.name = "pwd_policy_state";
    return s;
}

SystemInfo pwd_policy_sync_system()
{
    SystemInfo s = pwd_policy_system();
    s.name = "pwd_policy_sync";
    return s;
}

} // namespace bench

#endif
