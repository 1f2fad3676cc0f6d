// Server entries: one per accepted connection, from the transport's connect
// callback to its disconnect callback.
#include <cstdlib>
#include <cstring>

#include "common/log_gate.h"
#include "pwd_policy.h"
#include "server/queue_limits.h"
#include "server/write_queue.h"

using namespace pwd_policy::server;

extern "C" int32_t pwd_policy_server_connect(struct message_server *ms, struct message_entry *me,
                                             int fd) noexcept
{
    if (ms == nullptr || me == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    auto *server = static_cast<pwd_policy_server *>(ms->user);
    if (server == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    PWD_POLICY_LOG("[PWD_POLICY_SERVER_MSG]: server accept connect with sock(%u)\n",
                   static_cast<unsigned>(fd));

    auto *mse = static_cast<pwd_policy_mse *>(std::malloc(sizeof(pwd_policy_mse)));
    if (mse == nullptr) {
        return PWD_POLICY_ERR_NOMEM;
    }
    std::memset(mse, 0, sizeof *mse);
    mse->send_buf.size = PWD_POLICY_MSG_BUF_SIZE;
    mse->recv_buf.size = PWD_POLICY_MSG_BUF_SIZE;
    me->user = mse;
    queue_init(mse);
    mse->conn = me;
    mse->server = server;
    if (tavo_socket_peer_uid(me->fd, &mse->uid) != 0) {
        mse->uid = PWD_POLICY_UID_UNKNOWN;
    }
    return PWD_POLICY_OK;
}

extern "C" int32_t pwd_policy_server_disconnect(struct message_server *ms,
                                                struct message_entry *me) noexcept
{
    if (ms == nullptr || me == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    auto *mse = static_cast<pwd_policy_mse *>(me->user);
    if (mse == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    mse->conn = nullptr;
    auto *server = static_cast<pwd_policy_server *>(ms->user);
    if (server == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    const uint32_t protocol_id = mse->service.protocol_id;
    PWD_POLICY_LOG("[PWD_POLICY_SERVER_MSG]: protocol(%u) pse disconnet\n", protocol_id);

    // The slot of this entry's id goes only when it holds this very entry:
    // an id belongs to one live connection at a time.
    const uint32_t client_id = mse->service.client_id;
    tavo_vector *registry = server->mse_vector;
    if (client_id != 0 && registry != nullptr && client_id - 1 < registry->active) {
        const uint32_t index = client_id - 1;
        if (vector_lookup_index(registry, index) == mse) {
            PWD_POLICY_LOG("[PWD_POLICY_SERVER_MSG]: server del mse because client(%d) "
                           "disconnet,index:%d\n",
                           static_cast<int>(protocol_id), static_cast<int>(index));
            vector_unset(registry, index);
        }
    }
    pwd_policy_server_free_mse(mse);
    return PWD_POLICY_OK;
}

extern "C" void pwd_policy_server_free_mse(pwd_policy_mse *mse) noexcept
{
    if (mse == nullptr) {
        return;
    }
    queue_drop_all(mse);
    limits_release(mse);
    if (mse->write_event.armed != 0) {
        tavo_thread_cancel(&mse->write_event);
    }
    if (mse->server != nullptr) {
        tavo_thread_cancel_arg_check(mse->server->master, mse);
    }
    std::free(mse);
}
