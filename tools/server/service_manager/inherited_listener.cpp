/*
 * Builds a message server that is given no path to bind, registers the library's connect,
 * disconnect and read callbacks on it, and then has it adopt the inherited descriptor.
 */
#include "service_manager/inherited_listener.h"

#include "pwd_policy.h"
#include "tavo.h"

namespace tools {

struct message_server *add_message_handler_on(struct tavo_master *master, int fd)
{
    struct message_server *ms = message_server_create(master, nullptr, 0, 0);
    if (ms == nullptr) {
        return nullptr;
    }
    message_server_set_callback(ms, MESSAGE_CB_CONNECTED,
                                reinterpret_cast<message_callback>(pwd_policy_server_connect));
    message_server_set_callback(ms, MESSAGE_CB_DISCONNECTED,
                                reinterpret_cast<message_callback>(pwd_policy_server_disconnect));
    message_server_set_callback(ms, MESSAGE_CB_READABLE,
                                reinterpret_cast<message_callback>(pwd_policy_server_read_msg));
    // Adoption comes last, so the callbacks are set by the time the listener is taken over. On
    // failure the half-built server is deleted here.
    if (message_server_adopt_listener(ms, fd) != 0) {
        pwd_policy_server_del_message_handler(ms);
        return nullptr;
    }
    return ms;
}

} // namespace tools
