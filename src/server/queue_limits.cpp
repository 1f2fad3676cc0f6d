// Limits of the write queues: per entry (soft and hard, in the bytes the
// queue really holds) and per server (the total of all entries).
#include "server/queue_limits.h"

#include <sys/socket.h>

#include "common/log_gate.h"
#include "server/write_queue.h"

namespace pwd_policy::server {
namespace {

constexpr uint32_t kHardPerSoft = PWD_POLICY_WRITE_QUEUE_HARD_PER_SOFT;

bool over_soft(const pwd_policy_mse *mse)
{
    return mse->queued_bytes > limits_of(mse->server).soft;
}

void set_reading(pwd_policy_mse *mse, bool on)
{
    const bool paused = (mse->queue_flags & kQueueReadingPaused) != 0;
    if (paused == !on || mse->conn == nullptr) {
        return;
    }
    if (message_entry_set_reading(mse->conn, on ? 1 : 0) != 0) {
        return;
    }
    if (on) {
        mse->queue_flags &= ~kQueueReadingPaused;
    } else {
        mse->queue_flags |= kQueueReadingPaused;
        // The write-ready event is what resumes reading: even with nothing
        // queued, it must wait for the peer to read.
        queue_arm_write_event(mse);
    }
}

// Ends the connection: the transport sees the stream shut down and reports
// the entry gone; until then nothing more is queued for it.
void close_peer(pwd_policy_mse *mse)
{
    mse->queue_flags |= kQueueClosing;
    if (mse->server != nullptr) {
        mse->server->queue_limit_closes++;
    }
    if (mse->limit_event.armed != 0) {
        tavo_thread_cancel(&mse->limit_event);
    }
    if (mse->conn != nullptr) {
        shutdown(mse->conn->fd, SHUT_RDWR);
    }
    set_reading(mse, false); // its requests are not read meanwhile
}

int32_t on_soft_time(struct tavo_thread *ev)
{
    auto *mse = static_cast<pwd_policy_mse *>(ev->arg);
    if (mse == nullptr || (mse->queue_flags & kQueueClosing) != 0 || !over_soft(mse)) {
        return 0;
    }
    const queue_limits lim = limits_of(mse->server);
    PWD_POLICY_WARN("[PWD_POLICY_SERVER_ERROR]: client(%u) sock(%d) does not read: write queue "
                    "%u bytes over its soft limit %llu for %u s, closing\n",
                    mse->service.client_id, mse->conn != nullptr ? mse->conn->fd : -1,
                    mse->queued_bytes, static_cast<unsigned long long>(lim.soft),
                    lim.soft_seconds);
    close_peer(mse);
    return 0;
}

} // namespace

queue_limits limits_of(const pwd_policy_server *server)
{
    queue_limits lim{PWD_POLICY_WRITE_QUEUE_LIMIT_DEFAULT, 0, PWD_POLICY_TOTAL_QUEUE_LIMIT_DEFAULT,
                     PWD_POLICY_WRITE_QUEUE_SOFT_SECONDS_DEFAULT};
    if (server == nullptr) {
        lim.hard = lim.soft * kHardPerSoft;
        return lim;
    }
    if (server->write_queue_limit != 0) {
        lim.soft = server->write_queue_limit;
    }
    lim.hard = server->write_queue_hard_limit != 0 ? server->write_queue_hard_limit
                                                   : lim.soft * kHardPerSoft;
    if (lim.hard < lim.soft) {
        lim.hard = lim.soft;
    }
    if (server->total_queue_limit != 0) {
        lim.total = server->total_queue_limit;
    }
    if (server->write_queue_soft_seconds != 0) {
        lim.soft_seconds = server->write_queue_soft_seconds;
    }
    return lim;
}

admission admit_frame(const pwd_policy_mse *mse, uint32_t cost)
{
    if ((mse->queue_flags & kQueueClosing) != 0) {
        return admission::drop;
    }
    const queue_limits lim = limits_of(mse->server);
    if (static_cast<uint64_t>(mse->queued_bytes) + cost > lim.hard) {
        return admission::close;
    }
    if (cost != 0 && mse->server != nullptr && mse->server->queued_total + cost > lim.total) {
        return admission::drop;
    }
    return admission::queue;
}

void note_growth(pwd_policy_mse *mse)
{
    if (!over_soft(mse) || (mse->queue_flags & kQueueClosing) != 0) {
        return;
    }
    set_reading(mse, false);
    if (mse->limit_event.armed == 0 && mse->server != nullptr) {
        const queue_limits lim = limits_of(mse->server);
        tavo_thread_insert_timer(mse->server->master, &mse->limit_event, on_soft_time, mse,
                                 lim.soft_seconds, 0);
    }
}

void note_drain(pwd_policy_mse *mse)
{
    if (mse->limit_event.armed != 0 && !over_soft(mse)) {
        tavo_thread_cancel(&mse->limit_event);
    }
    if (queue_empty(mse) && (mse->queue_flags & kQueueClosing) == 0) {
        set_reading(mse, true);
    }
}

void note_total_drop(pwd_policy_mse *mse) { set_reading(mse, false); }

void close_over_hard_limit(pwd_policy_mse *mse, uint32_t cost)
{
    const queue_limits lim = limits_of(mse->server);
    PWD_POLICY_WARN("[PWD_POLICY_SERVER_ERROR]: client(%u) sock(%d) does not read: write queue "
                    "%u + %u bytes over its hard limit %llu, closing\n",
                    mse->service.client_id, mse->conn != nullptr ? mse->conn->fd : -1,
                    mse->queued_bytes, cost, static_cast<unsigned long long>(lim.hard));
    close_peer(mse);
}

void limits_release(pwd_policy_mse *mse)
{
    if (mse->limit_event.armed != 0) {
        tavo_thread_cancel(&mse->limit_event);
    }
}

} // namespace pwd_policy::server
