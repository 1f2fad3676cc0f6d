/*
 * Client connection lifecycle: the handler and its host message client,
 * start and stop, the transport's connect and disconnect callbacks, and the
 * one-shot reconnect timer that keeps starting the client until a start
 * succeeds.
 */
#include <cstdlib>
#include <cstring>

#include "pwd_policy.h"

#include "client/transport_link.h"
#include "common/log_gate.h"
#include "common/optional_host.h"

namespace {

// Word of pwd_policy_service_type that keeps service 1 from creating a handler.
constexpr size_t kServiceTypeNoHandlerWord = 3;

template <typename Fn>
message_callback as_transport_callback(Fn fn)
{
    // The host stores every slot under one generic type and calls each one
    // with the shape of its slot.
    return reinterpret_cast<message_callback>(fn);
}

} // namespace

using pwd_policy::client::handler_of;

extern "C" int32_t pwd_policy_client_set_service(pwd_policy_client *pc, uint32_t service,
                                                 int transport_opt3, int transport_opt4) noexcept
{
    if (pc == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    if (service != PWD_POLICY_SERVICE_PWD) {
        PWD_POLICY_LOG("[PWD_POLICY_CLIENT_ERROR]: set service(%d) error\n",
                       static_cast<int>(service));
        return PWD_POLICY_ERR_FAIL;
    }
    pc->service.flags |= PWD_POLICY_SERVICE_PWD;
    if (pwd_policy_service_type[kServiceTypeNoHandlerWord] != 0) {
        return PWD_POLICY_OK;
    }
    if (pc->handler == nullptr) {
        pc->handler = pwd_policy_client_handler_create(pc, 0, transport_opt3, transport_opt4);
        if (pc->handler == nullptr) {
            PWD_POLICY_LOG("[PWD_POLICY_CLIENT_ERROR]: client async create fail\n");
            return PWD_POLICY_ERR_NOMEM;
        }
        // Taken once: later setter calls change pc->service only, never
        // what goes on the wire.
        pc->handler->service.version = pc->service.version;
        pc->handler->service.protocol_id = pc->service.protocol_id;
    }
    pc->handler->service.flags |= PWD_POLICY_SERVICE_PWD;
    return PWD_POLICY_OK;
}

extern "C" pwd_policy_client_handler *pwd_policy_client_handler_create(pwd_policy_client *pc,
                                                                       uint32_t transport_arg,
                                                                       int transport_opt3,
                                                                       int transport_opt4) noexcept
{
    if (pc == nullptr) {
        return nullptr;
    }
    struct message_client *mc =
        message_client_create(pc->master, transport_arg, transport_opt3, transport_opt4);
    if (mc == nullptr) {
        return nullptr;
    }
    message_client_set_style_domain(mc, pc->serv_path);
    message_client_set_callback(mc, MESSAGE_CB_CONNECTED,
                                as_transport_callback(&pwd_policy_client_connect));
    message_client_set_callback(mc, MESSAGE_CB_DISCONNECTED,
                                as_transport_callback(&pwd_policy_client_disconnect));
    message_client_set_callback(mc, MESSAGE_CB_READABLE,
                                as_transport_callback(&pwd_policy_client_read_msg));

    auto *handler =
        static_cast<pwd_policy_client_handler *>(std::malloc(sizeof(pwd_policy_client_handler)));
    if (handler == nullptr) {
        message_client_delete(mc);
        return nullptr;
    }
    std::memset(handler, 0, sizeof *handler);
    handler->transport_arg = transport_arg;
    handler->pc = pc;
    handler->msg_client = mc;
    handler->send_buf.size = PWD_POLICY_MSG_BUF_SIZE;
    handler->recv_buf.size = PWD_POLICY_MSG_BUF_SIZE;
    mc->user = handler;
    handler->send_buf.cursor = handler->send_buf.buf;
    handler->recv_buf.cursor = handler->recv_buf.buf;
    return handler;
}

extern "C" void pwd_policy_client_start(pwd_policy_client *pc) noexcept
{
    if (pc == nullptr || pc->handler == nullptr) {
        return;
    }
    const int ret = message_client_start(pc->handler->msg_client);
    if (ret < 0) {
        PWD_POLICY_LOG("[PWD_POLICY_CLIENT_ERROR]: pc msg client start fail, protocol_id(%d) "
                       "client_id(%d) ret(%d)!\n",
                       static_cast<int>(pc->service.protocol_id),
                       static_cast<int>(pc->service.client_id), ret);
        pwd_policy_client_reconnect_start(pc);
        return;
    }
    PWD_POLICY_LOG("[PWD_POLICY_CLIENT_MSG]: start success\n");
}

extern "C" int32_t pwd_policy_client_last_connect_error(const pwd_policy_client *pc) noexcept
{
    if (pc == nullptr || pc->handler == nullptr || pc->handler->msg_client == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    if (!pwd_policy::host::has_last_error()) {
        return PWD_POLICY_ERR_FAIL;
    }
    const int err = message_client_last_error(pc->handler->msg_client);
    return err <= 0 ? -err : PWD_POLICY_ERR_FAIL;
}

extern "C" void pwd_policy_client_stop(pwd_policy_client *pc) noexcept
{
    if (pc == nullptr || pc->handler == nullptr) {
        return;
    }
    message_client_stop(pc->handler->msg_client);
    pc->handler->connected = 0;
}

extern "C" int32_t pwd_policy_client_connect(struct message_client *mc) noexcept
{
    pwd_policy_client_handler *handler = handler_of(mc);
    if (handler == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    // First: the send path refuses a handler that is not connected.
    handler->connected = 1;
    const int32_t ret = pwd_policy_client_send_service(handler);
    if (ret != 0) {
        PWD_POLICY_LOG("[PWD_POLICY_CLIENT_ERROR]: client send service fail, ret = %d\n", ret);
        return ret;
    }
    // Read at once, as if a read event had fired: a reply may already be
    // waiting.  The read may run a callback that deletes the client, so
    // nothing is touched afterwards.
    tavo_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.arg = mc;
    ev.fd = mc->fd;
    (void)message_client_read(&ev);
    return PWD_POLICY_OK;
}

extern "C" int32_t pwd_policy_client_disconnect(struct message_client *mc) noexcept
{
    pwd_policy_client_handler *handler = handler_of(mc);
    if (handler == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    pwd_policy_client *pc = handler->pc;
    PWD_POLICY_LOG("[PWD_POLICY_CLIENT_MSG]: pwd policy client disconnect\n");
    if (handler->handler_event.armed != 0) {
        tavo_thread_cancel(&handler->handler_event);
    }
    pwd_policy_client_free_all_pendmsg(handler);
    handler->connected = 0;
    pwd_policy_client_id_unset(pc);
    if (pc != nullptr && pc->handler != nullptr) {
        message_client_stop(mc);
    }
    // Runs after the id was cleared, so it may set one for the next connect.
    // It must not delete the client: the timer below still needs it.
    if (pc != nullptr && pc->disconnect_fn != nullptr) {
        pc->disconnect_fn();
    }
    pwd_policy_client_reconnect_start(pc);
    return PWD_POLICY_OK;
}

extern "C" void pwd_policy_client_reconnect_start(pwd_policy_client *pc) noexcept
{
    if (pc == nullptr || pc->reconnect_event.armed != 0) {
        return;
    }
    PWD_POLICY_LOG("[PWD_POLICY_CLIENT_MSG]: client reconnect start\n");
    const int ret = tavo_thread_insert_timer(pc->master, &pc->reconnect_event,
                                             &pwd_policy_client_reconnect, pc,
                                             pc->reconnect_interval, 0);
    if (ret < 0) {
        PWD_POLICY_LOG("[PWD_POLICY_CLIENT_ERROR]: client start reconnect timer start fail!\n");
    }
}

extern "C" int32_t pwd_policy_client_reconnect(tavo_event *ev) noexcept
{
    if (ev == nullptr || ev->arg == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    auto *pc = static_cast<pwd_policy_client *>(ev->arg);
    PWD_POLICY_LOG("[PWD_POLICY_CLIENT_MSG]: client reconnect protocol_id(%d) client_id(%d)!\n",
                   static_cast<int>(pc->service.protocol_id),
                   static_cast<int>(pc->service.client_id));
    pwd_policy_client_start(pc);
    return PWD_POLICY_OK;
}
