// The minimal server of server.c with the C++ layer: gives every client an
// id and answers each configuration message with the record it sent, until
// SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "pwd_policy.hpp"
#include "tavo.hpp"

namespace {
tavo::master *g_loop = nullptr;
void on_signal(int) { g_loop->stop(); }
} // namespace

int main()
try {
    const char *tmp = std::getenv("TMPDIR");
    const std::string path = std::string(tmp ? tmp : "/tmp") + PWD_POLICY_SERV_PATH_SUFFIX;

    tavo::master loop;       // destroyed last
    tavo::vector registry;   // client ids; outlives the server
    pwd_policy::server server(loop, registry, path);

    server.on(PWD_POLICY_MSG_SERVICE, [](pwd_policy_mse &entry, pwd_policy::message &msg) {
        pwd_policy_service svc{};
        std::error_code ec = msg.decode(svc);
        if (!ec) ec = pwd_policy::register_client(entry, svc);
        if (!ec) ec = pwd_policy::send_service(entry, msg.id(), svc);
        return ec ? static_cast<int32_t>(ec.value()) : 0;
    });
    server.on(PWD_POLICY_MSG_CFG_INFO, [](pwd_policy_mse &entry, pwd_policy::message &msg) {
        pwd_policy_msg_cfg_info info{};
        if (msg.decode(info)) return static_cast<int32_t>(PWD_POLICY_ERR_DECODE);
        std::printf("cfg_info: msg_type=%d msg_value=%d\n", info.msg_type, info.msg_value);
        std::fflush(stdout);
        return static_cast<int32_t>(pwd_policy::send_cfg_info_reply(entry, msg.id(), info).value());
    });

    g_loop = &loop;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::printf("listening on %s\n", path.c_str());
    std::fflush(stdout);
    return loop.run() ? 0 : 1;
} catch (const std::exception &e) {
    std::fprintf(stderr, "server: %s\n", e.what());
    return 1;
}
