// Setting the server up on the host transport and taking it down again.
#include "pwd_policy_host.h"
#include "pwd_policy.h"

extern "C" struct message_server *pwd_policy_server_add_message_handler(
    struct tavo_master *master, const char *path, int transport_opt3, int transport_opt4) noexcept
{
    struct message_server *ms = message_server_create(master, path, transport_opt3, transport_opt4);
    if (ms == nullptr) {
        return nullptr;
    }
    message_server_set_style_domain(ms, path);
    message_server_set_callback(ms, MESSAGE_CB_CONNECTED,
                                reinterpret_cast<message_callback>(pwd_policy_server_connect));
    message_server_set_callback(ms, MESSAGE_CB_DISCONNECTED,
                                reinterpret_cast<message_callback>(pwd_policy_server_disconnect));
    message_server_set_callback(ms, MESSAGE_CB_READABLE,
                                reinterpret_cast<message_callback>(pwd_policy_server_read_msg));
    if (message_server_start(ms) < 0) {
        pwd_policy_server_del_message_handler(ms);
        return nullptr;
    }
    return ms;
}

extern "C" void pwd_policy_server_del_message_handler(struct message_server *ms) noexcept
{
    if (ms != nullptr) {
        message_server_delete(ms);
    }
}
