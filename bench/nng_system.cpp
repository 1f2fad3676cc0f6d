// nng: req/rep over ipc://.  The server thread runs a plain rep
// receive/send loop; a receive timeout lets it notice stop().
#include "system.h"

#ifdef BENCH_HAVE_NNG

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>

namespace bench {
namespace {

constexpr int kServerPollMs = 100;

std::string nng_error(const char *what, int rv) { return std::string(what) + ": " + nng_strerror(rv); }

class NngServer final : public BenchServer {
public:
    explicit NngServer(std::string endpoint) : endpoint_(std::move(endpoint)) {}
    ~NngServer() override
    {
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
        nng_socket_set_ms(socket_, NNG_OPT_RECVTIMEO, kServerPollMs);
        rv = nng_listen(socket_, endpoint_.c_str(), nullptr, 0);
        if (rv != 0) {
            *error = nng_error(("nng listen " + endpoint_).c_str(), rv);
            return false;
        }
        return true;
    }

    void run() override
    {
        unsigned char buf[kMessageSize];
        while (!stopping_.load(std::memory_order_relaxed)) {
            size_t size = sizeof buf;
            int rv = nng_recv(socket_, buf, &size, 0);
            if (rv == NNG_ETIMEDOUT || rv == NNG_EINTR) continue;
            if (rv != 0) return;
            nng_send(socket_, buf, kMessageSize, 0);
        }
    }

    void stop() override { stopping_.store(true); }

private:
    std::string endpoint_;
    nng_socket socket_ = NNG_SOCKET_INITIALIZER;
    bool open_ = false;
    std::atomic<bool> stopping_{false};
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
