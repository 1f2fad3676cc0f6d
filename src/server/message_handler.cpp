// Setting the server up on the host transport and taking it down again.
#include "common/optional_host.h"
#include "pwd_policy.h"
#include "server/server_state.h"

using namespace pwd_policy::server;

namespace {

void register_callbacks(struct message_server *ms)
{
    message_server_set_callback(ms, MESSAGE_CB_CONNECTED,
                                reinterpret_cast<message_callback>(pwd_policy_server_connect));
    message_server_set_callback(ms, MESSAGE_CB_DISCONNECTED,
                                reinterpret_cast<message_callback>(pwd_policy_server_disconnect));
    message_server_set_callback(ms, MESSAGE_CB_READABLE,
                                reinterpret_cast<message_callback>(pwd_policy_server_read_msg));
}

} // namespace

extern "C" struct message_server *pwd_policy_server_add_message_handler(
    struct tavo_master *master, const char *path, int transport_opt3, int transport_opt4) noexcept
{
    struct message_server *ms = message_server_create(master, path, transport_opt3, transport_opt4);
    if (ms == nullptr) {
        return nullptr;
    }
    message_server_set_style_domain(ms, path);
    register_callbacks(ms);
    if (pin_server_state(ms) == nullptr || message_server_start(ms) < 0) {
        pwd_policy_server_del_message_handler(ms);
        return nullptr;
    }
    return ms;
}

extern "C" struct message_server *pwd_policy_server_add_inherited_handler(
    struct tavo_master *master, int listen_fd, int transport_opt3, int transport_opt4) noexcept
{
    // Without the host's operation there is no way to serve on the socket.
    if (!pwd_policy::host::has_adopt_listener() || listen_fd < 0) {
        return nullptr;
    }
    struct message_server *ms =
        message_server_create(master, nullptr, transport_opt3, transport_opt4);
    if (ms == nullptr) {
        return nullptr;
    }
    register_callbacks(ms);
    if (pin_server_state(ms) == nullptr || message_server_adopt_listener(ms, listen_fd) != 0) {
        pwd_policy_server_del_message_handler(ms);
        return nullptr;
    }
    return ms;
}

extern "C" void pwd_policy_server_del_message_handler(struct message_server *ms) noexcept
{
    if (ms != nullptr) {
        // Reports every live entry gone first: they are freed, and their
        // server's state with the last of them or right after.
        message_server_delete(ms);
        release_server_state(ms);
    }
}
