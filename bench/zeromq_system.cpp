// zeromq: REQ/REP over ipc://.  Set up to be fast: every client of the
// process shares one context (one I/O thread, as ZeroMQ's guide advises:
// a context per application, not per socket); the server thread runs a
// plain REP receive/send loop on a context of its own, with a receive
// timeout to notice stop().
#include "system.h"

#ifdef BENCH_HAVE_ZMQ

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/socket.h>
#include <zmq.h>

namespace bench {
namespace {

constexpr int kServerPollMs = 100;

std::string zmq_error(const char *what) { return std::string(what) + ": " + zmq_strerror(zmq_errno()); }

class ZmqServer final : public BenchServer {
public:
    explicit ZmqServer(std::string endpoint) : endpoint_(std::move(endpoint)) {}
    ~ZmqServer() override
    {
        if (socket_ != nullptr) zmq_close(socket_);
        if (ctx_ != nullptr) zmq_ctx_term(ctx_);
    }

    bool start(std::string *error) override
    {
        ctx_ = zmq_ctx_new();
        socket_ = ctx_ != nullptr ? zmq_socket(ctx_, ZMQ_REP) : nullptr;
        if (socket_ == nullptr) {
            *error = zmq_error("zmq socket");
            return false;
        }
        int linger = 0;
        int timeout = kServerPollMs;
        zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(socket_, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
        // The listen queue of the other servers here (ZeroMQ's default is
        // 100); connects refused by a full one are retried by ZeroMQ itself.
        int backlog = SOMAXCONN;
        zmq_setsockopt(socket_, ZMQ_BACKLOG, &backlog, sizeof backlog);
        if (zmq_bind(socket_, endpoint_.c_str()) != 0) {
            *error = zmq_error(("zmq bind " + endpoint_).c_str());
            return false;
        }
        return true;
    }

    void run() override
    {
        unsigned char buf[kMessageSize];
        while (!stopping_.load(std::memory_order_relaxed)) {
            int n = zmq_recv(socket_, buf, sizeof buf, 0);
            if (n < 0) {
                if (zmq_errno() == EAGAIN || zmq_errno() == EINTR) continue;
                return;
            }
            zmq_send(socket_, buf, kMessageSize, 0);
        }
    }

    void stop() override { stopping_.store(true); }

private:
    std::string endpoint_;
    void *ctx_ = nullptr;
    void *socket_ = nullptr;
    std::atomic<bool> stopping_{false};
};

// The clients' one context, for the life of the process (terminating it
// would wait for sockets of clients still open).
void *client_context()
{
    static void *const ctx = zmq_ctx_new();
    return ctx;
}

class ZmqClient final : public BenchClient {
public:
    ~ZmqClient() override
    {
        if (socket_ != nullptr) zmq_close(socket_);
    }

    bool open(const std::string &endpoint, int timeout_ms, std::string *error)
    {
        void *ctx = client_context();
        socket_ = ctx != nullptr ? zmq_socket(ctx, ZMQ_REQ) : nullptr;
        if (socket_ == nullptr) {
            *error = zmq_error("zmq socket");
            return false;
        }
        int linger = 0;
        zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(socket_, ZMQ_RCVTIMEO, &timeout_ms, sizeof timeout_ms);
        zmq_setsockopt(socket_, ZMQ_SNDTIMEO, &timeout_ms, sizeof timeout_ms);
        if (zmq_connect(socket_, endpoint.c_str()) != 0) {
            *error = zmq_error(("zmq connect " + endpoint).c_str());
            return false;
        }
        std::memset(request_, 0x5a, sizeof request_);
        return true;
    }

    bool round_trip(std::string *error) override
    {
        if (zmq_send(socket_, request_, kMessageSize, 0) != static_cast<int>(kMessageSize)) {
            *error = zmq_error("zmq send");
            return false;
        }
        if (zmq_recv(socket_, reply_, sizeof reply_, 0) != static_cast<int>(kMessageSize)) {
            *error = zmq_error("zmq receive (timeout or error)");
            return false;
        }
        return true;
    }

private:
    void *socket_ = nullptr;
    unsigned char request_[kMessageSize];
    unsigned char reply_[kMessageSize];
};

} // namespace

SystemInfo zeromq_system()
{
    SystemInfo s;
    s.name = "zeromq";
    s.missing_package = "";
    s.endpoint = [](const std::string &run_dir) { return "ipc://" + run_dir + "/zeromq.sock"; };
    s.make_server = server_of<ZmqServer>;
    s.connect = client_of<ZmqClient>;
    return s;
}

} // namespace bench

#else

namespace bench {

SystemInfo zeromq_system()
{
    SystemInfo s{};
    s.name = "zeromq";
    s.missing_package = "libzmq3-dev";
    return s;
}

} // namespace bench

#endif
