// grpc: unary calls over a unix socket (unix: address), the request and the
// reply a protobuf message with the 16 bytes.  The clients use a
// synchronous stub each, on one channel each, as separate applications
// would.
//
// Why this is gRPC at its best: the server uses the callback API (the one
// its authors recommend for performance: no thread per call, the reply sent
// from the handler without a completion-queue round), and server and
// channels are built with GRPC_ARG_MINIMAL_STACK, which turns gRPC's
// optional features off (the filters of per-message compression, load
// reporting and deadline checks among them), none of which a local echo
// uses.  The clients turn deadline checking back on: every round trip of
// the bench is bounded by its timeout, whatever the system.  gRPC's own
// poller threads run beside the handler; the tables show the CPU they take.
#include "system.h"

#ifdef BENCH_HAVE_GRPC

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include "bench_echo.grpc.pb.h"

namespace bench {
namespace {

class EchoService final : public pwd_policy_bench::Echo::CallbackService {
    grpc::ServerUnaryReactor *Call(grpc::CallbackServerContext *ctx,
                                   const pwd_policy_bench::Bytes *request,
                                   pwd_policy_bench::Bytes *reply) override
    {
        reply->set_data(request->data());
        grpc::ServerUnaryReactor *reactor = ctx->DefaultReactor();
        reactor->Finish(grpc::Status::OK);
        return reactor;
    }
};

class GrpcServer final : public BenchServer {
public:
    explicit GrpcServer(std::string path) : path_(std::move(path)) {}
    ~GrpcServer() override
    {
        if (server_) server_->Shutdown();
        unlink(path_.c_str());
    }

    bool start(std::string *error) override
    {
        unlink(path_.c_str());
        grpc::ServerBuilder builder;
        builder.AddChannelArgument(GRPC_ARG_MINIMAL_STACK, 1);
        builder.AddListeningPort("unix:" + path_, grpc::InsecureServerCredentials());
        builder.RegisterService(&service_);
        server_ = builder.BuildAndStart();
        if (!server_) {
            *error = "grpc: cannot listen on unix:" + path_;
            return false;
        }
        return true;
    }

    void run() override { server_->Wait(); }
    void stop() override { server_->Shutdown(std::chrono::system_clock::now()); }

private:
    std::string path_;
    EchoService service_;
    std::unique_ptr<grpc::Server> server_;
};

class GrpcClient final : public BenchClient {
public:
    bool open(const std::string &path, int timeout_ms, std::string *error)
    {
        timeout_ = std::chrono::milliseconds(timeout_ms);
        grpc::ChannelArguments args;
        // A channel of its own, not one shared by every stub of the process.
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        args.SetInt(GRPC_ARG_MINIMAL_STACK, 1);
        args.SetInt(GRPC_ARG_ENABLE_DEADLINE_CHECKS, 1);
        channel_ = grpc::CreateCustomChannel("unix:" + path, grpc::InsecureChannelCredentials(),
                                             args);
        if (!channel_->WaitForConnected(std::chrono::system_clock::now() + timeout_)) {
            *error = "grpc: no connection to unix:" + path;
            return false;
        }
        stub_ = pwd_policy_bench::Echo::NewStub(channel_);
        request_.set_data(std::string(kMessageSize, '\x5a'));
        return true;
    }

    bool round_trip(std::string *error) override
    {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + timeout_);
        pwd_policy_bench::Bytes reply;
        const grpc::Status status = stub_->Call(&ctx, request_, &reply);
        if (!status.ok() || reply.data().size() != kMessageSize) {
            *error = "grpc call: " + (status.ok() ? std::string("short reply") : status.error_message());
            return false;
        }
        return true;
    }

private:
    std::chrono::milliseconds timeout_{5000};
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<pwd_policy_bench::Echo::Stub> stub_;
    pwd_policy_bench::Bytes request_;
};

} // namespace

SystemInfo grpc_system()
{
    SystemInfo s;
    s.name = "grpc";
    s.endpoint = [](const std::string &run_dir) { return run_dir + "/grpc.sock"; };
    s.make_server = server_of<GrpcServer>;
    s.connect = client_of<GrpcClient>;
    return s;
}

} // namespace bench

#else

namespace bench {

SystemInfo grpc_system()
{
    SystemInfo s{};
    s.name = "grpc";
    s.missing_package = "libgrpc++-dev, libprotobuf-dev and protobuf-compiler-grpc";
    return s;
}

} // namespace bench

#endif
