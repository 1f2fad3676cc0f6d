// Server entries: one per accepted connection, from the transport's connect
// callback to the end of the entry (disconnect, pwd_policy_server_close_mse
// or pwd_policy_server_del_mse, all on one path).
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "common/log_gate.h"
#include "common/optional_host.h"
#include "pwd_policy.h"
#include "server/client_id_registry.h"
#include "server/queue_limits.h"
#include "server/server_state.h"
#include "server/write_queue.h"

using namespace pwd_policy::server;

namespace {

// The peer's user: from the host when it can tell, else from the kernel.
uint32_t peer_uid(int fd)
{
    // A host that offers the lookup has the last word: if its call fails, the uid is unknown, and
    // the kernel is not asked as a second opinion.
    uint32_t uid = PWD_POLICY_UID_UNKNOWN;
    if (pwd_policy::host::has_peer_uid()) {
        return tavo_socket_peer_uid(fd, &uid) == 0 ? uid : PWD_POLICY_UID_UNKNOWN;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    // SO_PEERCRED fills in the peer's pid, uid and gid; the result counts only if the kernel wrote
    // the whole record, so a short answer also ends as unknown.
    if (fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
        len == sizeof cred) {
        return static_cast<uint32_t>(cred.uid);
    }
    return PWD_POLICY_UID_UNKNOWN;
}

} // namespace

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
    // malloc leaves the bytes unset, while pwd_policy_server_free_mse and the queue code test
    // fields such as write_event.armed and conn against zero.
    std::memset(mse, 0, sizeof *mse);
    mse->send_buf.size = PWD_POLICY_MSG_BUF_SIZE;
    mse->recv_buf.size = PWD_POLICY_MSG_BUF_SIZE;
    // Must follow the memset: an empty queue is a sentinel linked to itself, not a pair of null
    // links.
    queue_init(mse);
    mse->conn = me;
    mse->server = server;
    mse->uid = peer_uid(me->fd);
    // From here on the state counts this entry, so a later failure has to undo that with
    // detach_entry before mse is freed.
    mse->state = attach_entry(ms);
    if (mse->state == nullptr) {
        std::free(mse);
        return PWD_POLICY_ERR_NOMEM;
    }
    if (!limits_attach(mse)) {
        // If this was the only entry of a state that is not pinned, this call frees the state as
        // well.
        detach_entry(mse->state);
        std::free(mse);
        return PWD_POLICY_ERR_NOMEM;
    }
    // Set last, so a failed connect never leaves me->user pointing at freed memory; the read and
    // disconnect callbacks find the entry through this field.
    me->user = mse;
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
    if (ms->user == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    // "disconnet": the line as the service's log readers have always matched it.
    PWD_POLICY_LOG("[PWD_POLICY_SERVER_MSG]: protocol(%u) pse disconnet\n",
                   mse->service.protocol_id);
    pwd_policy_server_free_mse(mse);
    return PWD_POLICY_OK;
}

extern "C" void pwd_policy_server_close_mse(pwd_policy_mse *mse) noexcept
{
    if (mse == nullptr) {
        return;
    }
    // message_entry_free calls no disconnect callback: the entry is ours to
    // free here.
    struct message_entry *conn = mse->conn;
    // Cleared before the transport's entry is freed, so that nothing reached from here on, the
    // send path included, can use the old socket through mse.
    mse->conn = nullptr;
    if (conn != nullptr) {
        message_entry_free(conn);
    }
    pwd_policy_server_free_mse(mse);
}

extern "C" void pwd_policy_server_free_mse(pwd_policy_mse *mse) noexcept
{
    if (mse == nullptr) {
        return;
    }
    // Copied before registry_leave, so the log lines below do not depend on what that call leaves
    // in the record.
    const uint32_t client_id = mse->service.client_id;
    switch (registry_leave(mse)) {
    case SlotLeft::passed_on:
        PWD_POLICY_LOG("[PWD_POLICY_SERVER_MSG]: client id(%u) passes to a connection sharing it\n",
                       client_id);
        break;
    // The client field of this line carries the protocol id; the client id shows only as the
    // index, one lower: id 5 is logged as index 4.
    case SlotLeft::emptied:
        // The text, "disconnet" included, is the one the service's log
        // readers have always matched.
        PWD_POLICY_LOG("[PWD_POLICY_SERVER_MSG]: server del mse because client(%d) "
                       "disconnet,index:%d\n",
                       static_cast<int>(mse->service.protocol_id),
                       static_cast<int>(client_id - 1));
        break;
    case SlotLeft::untouched:
        break;
    }
    // The order matters: dropping the queue reports the bytes of each block as given back, so the
    // entry's accounting must still be attached, and limits_release comes after it.
    queue_drop_all(mse);
    limits_release(mse);
    // The event's argument is mse itself; left armed, it would call pwd_policy_server_dequeue on
    // freed memory.
    if (mse->write_event.armed != 0) {
        tavo_thread_cancel(&mse->write_event);
    }
    if (mse->server != nullptr) {
        tavo_thread_cancel_arg_check(mse->server->master, mse);
    }
    // Comes after everything that may need the state, since the last entry of an unpinned state
    // takes it along.
    detach_entry(mse->state);
    std::free(mse);
}
