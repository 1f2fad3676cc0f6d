// The per-connection write queue: copies of frames the socket did not take
// at once, drained one frame per write-ready event.
#include "server/write_queue.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/log_gate.h"
#include "server/queue_limits.h"
#include "server/queue_storage.h"

namespace pwd_policy::server {
namespace {

constexpr const char *kWriteEventName = "pwd_policy_srv_w";

// The link that points forward at `node`'s successor: the sentinel's own
// field when `node` is the sentinel, so the head record is never accessed
// as a node.
pwd_policy_queue_node **next_link(pwd_policy_mse *mse, pwd_policy_queue_node *node)
{
    return node == queue_sentinel(mse) ? &mse->write_queue.next : &node->next;
}

pwd_policy_queue_node **prev_link(pwd_policy_mse *mse, pwd_policy_queue_node *node)
{
    return node == queue_sentinel(mse) ? &mse->write_queue.prev : &node->prev;
}

void link_at_tail(pwd_policy_mse *mse, pwd_policy_queue_node *node)
{
    pwd_policy_queue_node *tail = mse->write_queue.prev;
    node->next = queue_sentinel(mse);
    node->prev = tail;
    *next_link(mse, tail) = node;
    mse->write_queue.prev = node;
}

void unlink_node(pwd_policy_mse *mse, pwd_policy_queue_node *node)
{
    *next_link(mse, node->prev) = node->next;
    *prev_link(mse, node->next) = node->prev;
    node->next = nullptr;
    node->prev = nullptr;
}

// Takes a node out of the queue and gives back its room with its frame copy.
void drop_node(pwd_policy_mse *mse, pwd_policy_queue_node *node)
{
    unlink_node(mse, node);
    if (mse->queued_frames > 0) {
        mse->queued_frames--;
    }
    storage_release(mse, node);
}

// Part of this frame is already on the wire and the rest cannot be
// written: the peer would read the next frame's bytes as this one's
// remainder, so the stream is beyond repair.  Shutting it down makes the
// transport report the connection gone instead.
void abandon_stream(pwd_policy_mse *mse, uint16_t sent)
{
    mse->stats.send_err++;
    PWD_POLICY_LOG("[PWD_POLICY_SERVER_ERROR]: write failed after %u bytes of a frame, "
                   "shutting down sock(%d)\n",
                   static_cast<unsigned>(sent), mse->conn->fd);
    shutdown(mse->conn->fd, SHUT_RDWR);
}

// Arms the write-ready event unless it is armed; from_event picks the
// re-arming line of the event function.
void arm_write_event(pwd_policy_mse *mse, tavo_master *master, bool from_event)
{
    if (mse->write_event.armed != 0 || mse->conn == nullptr) {
        return;
    }
    int ret = tavo_thread_insert_write(master, &mse->write_event, pwd_policy_server_dequeue, mse,
                                       mse->conn->fd, kWriteEventName);
    if (ret < 0) {
        if (from_event) {
            PWD_POLICY_LOG("[PWD_POLICY_SERVER_ERROR]: thread intsert write fail, ret(%d)!\n",
                           ret);
        } else {
            PWD_POLICY_LOG("[PWD_POLICY_SERVER_ERROR]: thread insert write fail, ret(%d)!\n",
                           ret);
        }
    }
}

} // namespace

void queue_init(pwd_policy_mse *mse)
{
    mse->write_queue.next = queue_sentinel(mse);
    mse->write_queue.prev = queue_sentinel(mse);
    mse->queued_bytes = 0;
    mse->queued_frames = 0;
    mse->queue_chunks = nullptr;
    mse->queue_chunk_tail = nullptr;
}

void queue_drop_all(pwd_policy_mse *mse)
{
    // The nodes live in the blocks: giving back the blocks drops them all,
    // at a cost of the blocks' number, not the frames'.
    mse->write_queue.next = queue_sentinel(mse);
    mse->write_queue.prev = queue_sentinel(mse);
    mse->queued_frames = 0;
    storage_release_all(mse);
}

void queue_arm_write_event(pwd_policy_mse *mse)
{
    if (mse->server != nullptr) {
        arm_write_event(mse, mse->server->master, false);
    }
}

} // namespace pwd_policy::server

using namespace pwd_policy::server;

extern "C" void pwd_policy_server_enqueue(pwd_policy_mse *mse, const uint8_t *frame, uint16_t len,
                                          uint16_t sent, uint32_t type) noexcept
{
    if (mse == nullptr || frame == nullptr || mse->conn == nullptr || mse->server == nullptr) {
        return;
    }
    if (len == 0 || len > PWD_POLICY_MSG_MAX_LEN || sent >= len) {
        // Nothing left to write, or not a frame: keeping it would only make
        // the write-ready event write nothing.
        PWD_POLICY_LOG("[PWD_POLICY_SERVER_ERROR]: enqueue refused, len(%u) sent(%u)\n",
                       static_cast<unsigned>(len), static_cast<unsigned>(sent));
        return;
    }
    // A frame not yet begun may be refused; one already begun must be
    // finished, or the stream is broken.  A refused frame ends its
    // connection: the peer must not wait for a reply that is not coming.
    const uint32_t cost = storage_cost(mse, len);
    const admission verdict = sent == 0 ? admit_frame(mse, cost) : admission::queue;
    if (verdict == admission::drop) {
        return; // the connection is already ending
    }
    if (verdict == admission::close_over_limit) {
        mse->stats.send_err++;
        close_over_hard_limit(mse, cost);
        return;
    }
    if (verdict == admission::close_unqueued) {
        close_unqueued(mse, "write queues at their total limit");
        return;
    }

    pwd_policy_queue_node *node = storage_place(mse, len);
    if (node == nullptr) {
        PWD_POLICY_LOG("[PWD_POLICY_SERVER_ERROR]: malloc queue fail\n");
        close_unqueued(mse, "no memory");
        return;
    }
    std::memcpy(node->buf, frame, len);
    node->len = len;
    node->sent = sent;
    node->type = type;
    link_at_tail(mse, node);
    mse->queued_frames++;

    arm_write_event(mse, mse->server->master, false);
    note_growth(mse);
}

extern "C" int32_t pwd_policy_server_dequeue(tavo_event *ev) noexcept
{
    if (ev == nullptr || ev->arg == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    auto *mse = static_cast<pwd_policy_mse *>(ev->arg);
    if (queue_empty(mse)) {
        note_drain(mse); // the peer reads again: so can we
        return PWD_POLICY_OK;
    }

    pwd_policy_queue_node *head = mse->write_queue.next;
    const size_t rest = static_cast<size_t>(head->len - head->sent);
    ssize_t n = send(ev->fd, head->buf + head->sent, rest, MSG_NOSIGNAL);
    if (n > 0) {
        if (static_cast<size_t>(n) == rest) {
            const uint16_t type = static_cast<uint16_t>(head->type);
            if (type < PWD_POLICY_MSG_TYPE_COUNT) {
                mse->stats.send_cnt[type]++;
            }
            drop_node(mse, head);
            note_drain(mse);
        } else {
            head->sent = static_cast<uint16_t>(head->sent + n);
        }
    } else if (errno != EAGAIN && errno != EINTR) {
        const uint16_t cut = head->sent;
        drop_node(mse, head);
        if (cut != 0 && mse->conn != nullptr) {
            abandon_stream(mse, cut); // counts it
        } else {
            mse->stats.send_err++;
        }
        return PWD_POLICY_ERR_WRITE;
    }

    if (!queue_empty(mse)) {
        arm_write_event(mse, ev->master, true);
    }
    return PWD_POLICY_OK;
}
