#include "service_manager/inherited_listener.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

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
    if (message_server_adopt_listener(ms, fd) != 0) {
        pwd_policy_server_del_message_handler(ms);
        return nullptr;
    }
    return ms;
}

std::string bound_path(int fd)
{
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        len <= offsetof(sockaddr_un, sun_path) || addr.sun_path[0] == '\0') {
        return {};
    }
    return std::string(addr.sun_path, strnlen(addr.sun_path, len - offsetof(sockaddr_un, sun_path)));
}

} // namespace tools
