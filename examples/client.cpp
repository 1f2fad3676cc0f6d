// The minimal client of client.c with the C++ layer: registers, sends one
// configuration message, prints the reply; exit 0, or 1 after five seconds.
#include <chrono>
#include <cstdio>
#include <exception>

#include "pwd_policy.hpp"
#include "tavo.hpp"

int main()
try {
    tavo::master loop; // first: it outlives the client
    pwd_policy::client client(loop);
    bool answered = false;

    client.set_version(1);
    client.set_protocol(42);
    client.on(PWD_POLICY_MSG_SERVICE_REPLY, [&](auto &, pwd_policy::message &msg) {
        pwd_policy_service reply{};
        if (auto ec = msg.decode(reply)) {
            return static_cast<int32_t>(ec.value());
        }
        client.set_client_id(reply); // until a disconnect clears it
        std::printf("registered: client_id=%u\n", reply.client_id);
        if (auto ec = client.send_cfg_info(1, 8)) {
            std::fprintf(stderr, "send: %s\n", ec.message().c_str());
            loop.stop();
        }
        return 0;
    });
    client.on(PWD_POLICY_MSG_CFG_INFO, [&](auto &, pwd_policy::message &msg) {
        pwd_policy_msg_cfg_info info{};
        if (!msg.decode(info)) {
            std::printf("reply %u: msg_type=%d msg_value=%d\n", msg.id(), info.msg_type,
                        info.msg_value);
            answered = true;
        }
    });
    client.set_service();
    client.start();
    if (!loop.run_until([&] { return answered; }, std::chrono::seconds(5))) {
        std::fprintf(stderr, "no reply from %s\n", client.server_path());
        return 1;
    }
    return 0;
} catch (const std::exception &e) {
    std::fprintf(stderr, "client: %s\n", e.what());
    return 1;
}
