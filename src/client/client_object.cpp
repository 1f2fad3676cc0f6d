/*
 * The client object and its connection handler: building, configuring and
 * tearing them down.  Connecting and reconnecting live in
 * client_lifecycle.cpp, framing in client_send.cpp and client_receive.cpp.
 */
#include <cstdlib>
#include <cstring>

#include "pwd_policy.h"

#include "common/log_gate.h"

namespace {

constexpr char kServPathSuffix[] = PWD_POLICY_SERV_PATH_SUFFIX;
constexpr size_t kServPathSuffixLen = sizeof kServPathSuffix - 1;
// The longest TMPDIR that still leaves room for the suffix and its NUL.
constexpr size_t kTmpdirMaxLen = PWD_POLICY_SERV_PATH_SIZE - 1 - kServPathSuffixLen;
static_assert(kServPathSuffixLen == 35);
static_assert(kTmpdirMaxLen == 92 && kTmpdirMaxLen == PWD_POLICY_TMPDIR_MAX_LEN);

constexpr uint32_t kDefaultReconnectInterval = 1;

} // namespace

// Only word 3 is read: non-zero keeps set_service from creating a handler.
// Declared extern "C" in the public header, which gives it C linkage here.
PWD_POLICY_API uint32_t pwd_policy_service_type[4] = {0, 0, 1, 0};

extern "C" pwd_policy_client *pwd_policy_client_create(struct tavo_master *master) noexcept
{
    const char *tmpdir = std::getenv("TMPDIR");
    if (tmpdir == nullptr || master == nullptr) {
        return nullptr;
    }
    // TMPDIR's bytes as they are, relative or not: the path is judged whole
    // (with the working directory above a relative one) where it is
    // connected to.  A longer TMPDIR would not fit in serv_path: refuse it
    // rather than cut the path short and connect somewhere else.
    const size_t tmpdir_len = std::strlen(tmpdir);
    if (tmpdir_len > kTmpdirMaxLen) {
        return nullptr;
    }
    char path[PWD_POLICY_SERV_PATH_SIZE] = {};
    std::memcpy(path, tmpdir, tmpdir_len);
    std::memcpy(path + tmpdir_len, kServPathSuffix, kServPathSuffixLen + 1);

    auto *pc = static_cast<pwd_policy_client *>(std::malloc(sizeof(pwd_policy_client)));
    if (pc == nullptr) {
        return nullptr;
    }
    std::memset(pc, 0, sizeof *pc);
    pc->master = master;
    pc->handler = nullptr;
    pc->reconnect_interval = kDefaultReconnectInterval;
    std::memcpy(pc->serv_path, path, sizeof pc->serv_path);
    return pc;
}

extern "C" void pwd_policy_client_delete(pwd_policy_client *pc) noexcept
{
    if (pc == nullptr) {
        return;
    }
    // Events first: the scheduler must hold nothing inside memory freed below.
    if (pc->reconnect_event.armed != 0) {
        tavo_thread_cancel(&pc->reconnect_event);
    }
    pwd_policy_client_handler *handler = pc->handler;
    if (handler != nullptr) {
        if (handler->handler_event.armed != 0) {
            tavo_thread_cancel(&handler->handler_event);
        }
        pwd_policy_client_free_all_pendmsg(handler);
        pwd_policy_client_handler_free(handler);
        pc->handler = nullptr;
    }
    tavo_thread_cancel_arg_check(pc->master, pc);
    std::free(pc);
}

extern "C" void pwd_policy_client_handler_free(pwd_policy_client_handler *handler) noexcept
{
    if (handler == nullptr) {
        return;
    }
    if (handler->msg_client != nullptr) {
        message_client_delete(handler->msg_client);
        handler->msg_client = nullptr;
        handler->connected = 0;
    }
    std::free(handler);
}

extern "C" void pwd_policy_client_free_all_pendmsg(pwd_policy_client_handler *handler) noexcept
{
    if (handler == nullptr) {
        return;
    }
    struct tavo_listnode *node = handler->pendmsg.head;
    while (node != nullptr) {
        struct tavo_listnode *next = node->next;
        std::free(node->data);
        list_delete_node(&handler->pendmsg, node);
        node = next;
    }
}

extern "C" void pwd_policy_client_set_version(pwd_policy_client *pc, int version) noexcept
{
    if (pc == nullptr) {
        return;
    }
    pc->service.version = static_cast<uint16_t>(version);
}

extern "C" void pwd_policy_client_set_protocol(pwd_policy_client *pc, uint32_t protocol_id) noexcept
{
    if (pc == nullptr) {
        return;
    }
    pc->service.protocol_id = protocol_id;
}

extern "C" void pwd_policy_client_set_callback(pwd_policy_client *pc, uint32_t type,
                                               pwd_policy_msg_callback fn, void *arg) noexcept
{
    if (pc == nullptr) {
        return;
    }
    // Type 0 is never dispatched to the application, so it takes no slot.
    if (type < PWD_POLICY_MSG_SERVICE || type >= PWD_POLICY_MSG_TYPE_COUNT) {
        PWD_POLICY_LOG("[PWD_POLICY_CLIENT_ERROR]:  callback message type(%d) error\n",
                       static_cast<int>(type));
        return;
    }
    pc->cb.fn[type] = fn;
    pc->cb.arg[type] = arg;
}

extern "C" void pwd_policy_client_id_set(pwd_policy_client *pc,
                                         const pwd_policy_service *service) noexcept
{
    if (pc == nullptr || service == nullptr || pc->handler == nullptr) {
        return;
    }
    // Only the handler's copy goes on the wire; pc->service is the
    // application's own configuration.
    if (pc->handler->service.client_id != service->client_id) {
        pc->handler->service.client_id = service->client_id;
    }
}

extern "C" void pwd_policy_client_id_unset(pwd_policy_client *pc) noexcept
{
    if (pc == nullptr || pc->handler == nullptr) {
        return;
    }
    pc->handler->service.client_id = 0;
}
