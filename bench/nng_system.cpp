// nng: req/rep over ipc://.  Set up to be fast: the server is nng's own
// asynchronous form (its "async" demo): many rep contexts, each a small
// state machine of receive and send on an aio, so requests of different
// clients are served at once by nng's worker threads instead of one at a
// time by one loop.  The clients are plain req sockets, one each.
#include "system.h"

#ifdef BENCH_HAVE_NNG

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>

namespace bench {
namespace {

// Outstanding requests the server takes at once: one per context.
constexpr int kServerContexts = 256;

std::string nng_error(const char *what, int rv) { return std::string(what) + ": " + nng_strerror(rv); }

class NngServer final : public BenchServer {
public:
    explicit NngServer(std::string endpoint) : endpoint_(std::move(endpoint)) {}
    ~NngServer() override
    {
        stopping_.store(true);
        for (Work &w : work_) {
            if (w.aio != nullptr) nng_aio_stop(w.aio);
        }
        for (Work &w : work_) {
            if (w.aio != nullptr) nng_aio_free(w.aio);
            if (w.open) nng_ctx_close(w.ctx);
        }
        if (open_) nng_close(socket_);
    }

    bool start(std::string *error) override
    {
        int rv = nng_rep0_open(&socket_);
        if (rv != 0) {
            *error = nng_error("nng rep open", rv);
            return false;
        }
        open_ = true;
        work_.resize(kServerContexts);
        for (Work &w : work_) {
            w.server = this;
            if ((rv = nng_aio_alloc(&w.aio, on_io, &w)) != 0 ||
                (rv = nng_ctx_open(&w.ctx, socket_)) != 0) {
                *error = nng_error("nng context", rv);
                return false;
            }
            w.open = true;
        }
        rv = nng_listen(socket_, endpoint_.c_str(), nullptr, 0);
        if (rv != 0) {
            *error = nng_error(("nng listen " + endpoint_).c_str(), rv);
            return false;
        }
        for (Work &w : work_) {
            w.sending = false;
            nng_ctx_recv(w.ctx, w.aio);
        }
        return true;
    }

    // nng's threads serve; this one only waits for stop().
    void run() override
    {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return stopping_.load(); });
    }

    void stop() override
    {
        std::lock_guard<std::mutex> lock(m_);
        stopping_.store(true);
        cv_.notify_all();
    }

private:
    struct Work {
        NngServer *server = nullptr;
        nng_aio *aio = nullptr;
        nng_ctx ctx = NNG_CTX_INITIALIZER;
        bool open = false;
        bool sending = false;
    };

    // The reply is the request's own message, sent back.
    static void on_io(void *arg)
    {
        auto *w = static_cast<Work *>(arg);
        const int rv = nng_aio_result(w->aio);
        if (w->sending) {
            if (rv != 0) nng_msg_free(nng_aio_get_msg(w->aio));
        } else if (rv == 0) {
            nng_aio_set_msg(w->aio, nng_aio_get_msg(w->aio));
            w->sending = true;
            nng_ctx_send(w->ctx, w->aio);
            return;
        }
        if (w->server->stopping_.load() || rv == NNG_ECLOSED || rv == NNG_ECANCELED) return;
        w->sending = false;
        nng_ctx_recv(w->ctx, w->aio);
    }

    std::string endpoint_;
    nng_socket socket_ = NNG_SOCKET_INITIALIZER;
    bool open_ = false;
    std::vector<Work> work_;
    std::atomic<bool> stopping_{false};
    std::mutex m_;
    std::condition_variable cv_;
};

class NngClient final : public BenchClient {
public:
    ~NngClient() override
    {
        if (open_) nng_close(socket_);
    }

    bool open(const std::string &endpoint, int timeout_ms, std::string *error)
    {
        int rv = nng_req0_open(&socket_);
        if (rv != 0) {
            *error = nng_error("nng req open", rv);
            return false;
        }
        open_ = true;
        nng_socket_set_ms(socket_, NNG_OPT_RECVTIMEO, timeout_ms);
        nng_socket_set_ms(socket_, NNG_OPT_SENDTIMEO, timeout_ms);
        // No resend of a request while it waits for its reply.
        nng_socket_set_ms(socket_, NNG_OPT_REQ_RESENDTIME, NNG_DURATION_INFINITE);
        // A full listen queue refuses the dial (EAGAIN): the server is busy,
        // not gone, so the dial is tried again until the timeout.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        auto pause = std::chrono::milliseconds(1);
        while ((rv = nng_dial(socket_, endpoint.c_str(), nullptr, 0)) == NNG_EAGAIN &&
               std::chrono::steady_clock::now() + pause < deadline) {
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
        if (rv != 0) {
            *error = nng_error(("nng dial " + endpoint).c_str(), rv);
            return false;
        }
        std::memset(request_, 0x5a, sizeof request_);
        return true;
    }

    bool round_trip(std::string *error) override
    {
        int rv = nng_send(socket_, request_, kMessageSize, 0);
        if (rv != 0) {
            *error = nng_error("nng send", rv);
            return false;
        }
        size_t size = sizeof reply_;
        rv = nng_recv(socket_, reply_, &size, 0);
        if (rv != 0 || size != kMessageSize) {
            *error = rv != 0 ? nng_error("nng receive", rv) : std::string("nng: short reply");
            return false;
        }
        return true;
    }

private:
    nng_socket socket_ = NNG_SOCKET_INITIALIZER;
    bool open_ = false;
    unsigned char request_[kMessageSize];
    unsigned char reply_[kMessageSize];
};

} // namespace

SystemInfo nng_system()
{
    SystemInfo s;
    s.name = "nng";
    s.missing_package = "";
    s.endpoint = [](const std::string &run_dir) { return "ipc://" + run_dir + "/nng.sock"; };
    s.make_server = server_of<NngServer>;
    s.connect = client_of<NngClient>;
    return s;
}

} // namespace bench

#else

namespace bench {

SystemInfo nng_system()
{
    SystemInfo s{};
    s.name = "nng";
    s.missing_package = "libnng-dev";
    return s;
}

} // namespace bench

#endif
