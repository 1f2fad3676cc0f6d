// Limits of the write queues: per entry (soft and hard, in the bytes the
// queue really holds), per user (a share of the total) and per server (the
// total of all entries).
#include "server/queue_limits.h"

#include <sys/socket.h>

#include <algorithm>
#include <ctime>
#include <new>

#include "common/log_gate.h"
#include "common/optional_host.h"
#include "server/server_state.h"
#include "server/write_queue.h"

namespace pwd_policy::server {
namespace {

constexpr uint64_t kUnqueuedLogIntervalNs = 1000000000ull;

bool over_soft(const pwd_policy_mse *mse) { return mse->queued_bytes > limits_of(mse).soft; }

bool closing(const pwd_policy_mse *mse) { return (mse->queue_flags & kQueueClosing) != 0; }

// With `holders` users holding queued replies, each may hold the total
// split among them and one more, and at most the configured share: what
// those within their share hold together always leaves a newcomer's share
// free.
uint64_t share_among(const pwd_policy_server_state *state, uint64_t holders)
{
    return std::min(state->limits.share, state->limits.total / (holders + 1));
}

// The share of a user, counted as holding (a user about to queue its first
// reply is one more holder).
uint64_t share_of(const pwd_policy_uid_account *acc)
{
    const pwd_policy_server_state *state = acc->state;
    return share_among(state, state->holding_users + (acc->bytes == 0 ? 1 : 0));
}

// Every change of a user's bytes goes through here, which keeps the count of
// users holding.
void set_account_bytes(pwd_policy_uid_account *acc, uint64_t bytes)
{
    pwd_policy_server_state *state = acc->state;
    if ((acc->bytes == 0) != (bytes == 0)) {
        if (bytes != 0) {
            state->holding_users++;
        } else if (state->holding_users > 0) {
            state->holding_users--;
        }
    }
    acc->bytes = bytes;
}

// A paused user resumes under three quarters of its share, so the pause does
// not flap with every frame.
bool under_resume_mark(const pwd_policy_uid_account *acc, uint64_t bytes)
{
    return bytes * 4 < share_of(acc) * 3;
}

// Reading is on unless the entry is held over its soft limit, closing, or
// holds queued replies while its user is over its share.  (A connection of
// that user with nothing queued reads its replies: pausing it would stall a
// reading client and bound nothing; once a reply of its waits, it pauses
// too.)  Without the host's switch reading stays on.
void update_reading(pwd_policy_mse *mse)
{
    const bool want_paused =
        (mse->queue_flags & (kQueueHeld | kQueueClosing)) != 0 ||
        (mse->account != nullptr && mse->account->paused && !queue_empty(mse));
    const bool paused = (mse->queue_flags & kQueueReadingPaused) != 0;
    if (want_paused == paused || mse->conn == nullptr || !host::has_set_reading()) {
        return;
    }
    if (message_entry_set_reading(mse->conn, want_paused ? 0 : 1) != 0) {
        return;
    }
    if (want_paused) {
        mse->queue_flags |= kQueueReadingPaused;
        if (mse->state != nullptr) {
            mse->state->paused_entries++;
        }
        // The write-ready event is what sees the peer read again.
        if (!queue_empty(mse)) {
            queue_arm_write_event(mse);
        }
    } else {
        mse->queue_flags &= ~kQueueReadingPaused;
        if (mse->state != nullptr && mse->state->paused_entries > 0) {
            mse->state->paused_entries--;
        }
    }
}

void update_account_reading(pwd_policy_uid_account *acc)
{
    for (pwd_policy_mse *e = acc->first; e != nullptr; e = e->uid_next) {
        update_reading(e);
    }
}

enum class close_reason { over_limit, unqueued };

// Ends the connection: the transport sees the stream shut down and reports
// the entry gone.  What it had queued goes at once, and nothing more is
// queued or read for it meanwhile.
void close_peer(pwd_policy_mse *mse, close_reason why)
{
    if (closing(mse)) {
        return;
    }
    mse->queue_flags |= kQueueClosing;
    if (mse->state != nullptr) {
        if (why == close_reason::over_limit) {
            mse->state->limit_closes++;
        } else {
            mse->state->unqueued_closes++;
        }
    }
    if (mse->limit_event.armed != 0) {
        tavo_thread_cancel(&mse->limit_event);
    }
    if (mse->conn != nullptr) {
        shutdown(mse->conn->fd, SHUT_RDWR);
    }
    queue_drop_all(mse);
    note_drain(mse); // stops reading it: a closing entry is never read
}

int on_soft_time(struct tavo_thread *ev) noexcept
{
    // Armed only while over the soft limit: note_drain stops the clock as
    // soon as the queue is back under it, and closing stops it too.
    auto *mse = static_cast<pwd_policy_mse *>(ev->arg);
    if (mse == nullptr) {
        return 0;
    }
    const queue_limits &lim = limits_of(mse);
    PWD_POLICY_WARN("[PWD_POLICY_SERVER_ERROR]: client(%u) sock(%d) does not read: write queue "
                    "%u bytes over its soft limit %llu for %u s, closing\n",
                    mse->service.client_id, mse->conn != nullptr ? mse->conn->fd : -1,
                    mse->queued_bytes, static_cast<unsigned long long>(lim.soft),
                    lim.soft_seconds);
    close_peer(mse, close_reason::over_limit);
    return 0;
}

void account_shrank(pwd_policy_uid_account *acc);

// The entry of `acc` with the largest queue, of those not closing.
pwd_policy_mse *largest_queue(pwd_policy_uid_account *acc)
{
    pwd_policy_mse *largest = nullptr;
    for (pwd_policy_mse *e = acc->first; e != nullptr; e = e->uid_next) {
        if (!closing(e) && e->queued_bytes > 0 &&
            (largest == nullptr || e->queued_bytes > largest->queued_bytes)) {
            largest = e;
        }
    }
    return largest;
}

// The user stayed over its share for the soft time: its biggest queues go
// until the rest is under the mark where it resumes.
int on_share_time(struct tavo_thread *ev) noexcept
{
    auto *acc = static_cast<pwd_policy_uid_account *>(ev->arg);
    if (acc == nullptr || !acc->paused) {
        return 0;
    }
    if (under_resume_mark(acc, acc->bytes)) {
        // Others stopped holding meanwhile and its share grew.
        account_shrank(acc);
        return 0;
    }
    uint64_t kept = 0;
    for (const pwd_policy_mse *e = acc->first; e != nullptr; e = e->uid_next) {
        if (!closing(e)) {
            kept += e->queued_bytes;
        }
    }
    while (!under_resume_mark(acc, kept)) {
        pwd_policy_mse *biggest = largest_queue(acc);
        if (biggest == nullptr) {
            break;
        }
        kept -= biggest->queued_bytes;
        PWD_POLICY_WARN("[PWD_POLICY_SERVER_ERROR]: client(%u) sock(%d): user %u holds over its "
                        "share %llu of the write queues for %u s, closing its biggest queue "
                        "(%u bytes)\n",
                        biggest->service.client_id,
                        biggest->conn != nullptr ? biggest->conn->fd : -1, acc->uid,
                        static_cast<unsigned long long>(share_of(acc)),
                        acc->state->limits.soft_seconds, biggest->queued_bytes);
        // Closing drops the queue, which may resume the user and end this.
        close_peer(biggest, close_reason::over_limit);
        if (!acc->paused) {
            break;
        }
    }
    return 0;
}

void account_grew(pwd_policy_uid_account *acc, const pwd_policy_mse *mse)
{
    if (acc->paused || acc->bytes <= share_of(acc)) {
        return;
    }
    acc->paused = true;
    PWD_POLICY_LOG("[PWD_POLICY_SERVER_MSG]: user %u holds %llu bytes of write queues, over its "
                   "share %llu: its connections are not read\n",
                   acc->uid, static_cast<unsigned long long>(acc->bytes),
                   static_cast<unsigned long long>(share_of(acc)));
    update_account_reading(acc);
    if (acc->share_event.armed == 0 && mse->server != nullptr) {
        tavo_thread_insert_timer(mse->server->master, &acc->share_event, on_share_time, acc,
                                 acc->state->limits.soft_seconds, 0);
    }
}

void account_shrank(pwd_policy_uid_account *acc)
{
    if (!acc->paused || !under_resume_mark(acc, acc->bytes)) {
        return;
    }
    acc->paused = false;
    if (acc->share_event.armed != 0) {
        tavo_thread_cancel(&acc->share_event);
    }
    update_account_reading(acc);
}

uint64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// The total is short by the time a user within its share queues: the users
// over their share give back what they hold, the one holding most first and
// its largest queue first, until the frame fits.  False when it still does
// not (the frame's own user is over its share, or nobody is).
bool make_room(pwd_policy_mse *mse, uint32_t cost)
{
    pwd_policy_server_state *state = mse->state;
    pwd_policy_uid_account *acc = mse->account;
    if (acc == nullptr) {
        return false;
    }
    // The shares as they will be once this user holds.
    const uint64_t share = share_of(acc);
    if (acc->bytes + cost > share) {
        return false;
    }
    while (state->queued_total + cost > state->limits.total) {
        pwd_policy_uid_account *most = nullptr;
        for (auto &[uid, other] : state->accounts) {
            if (other.get() != acc && other->bytes > share &&
                (most == nullptr || other->bytes > most->bytes)) {
                most = other.get();
            }
        }
        pwd_policy_mse *victim = most != nullptr ? largest_queue(most) : nullptr;
        if (victim == nullptr) {
            return false;
        }
        PWD_POLICY_WARN("[PWD_POLICY_SERVER_ERROR]: client(%u) sock(%d): user %u holds %llu "
                        "bytes of write queues, over its share %llu, and user %u within its "
                        "share needs room: closing its largest queue (%u bytes)\n",
                        victim->service.client_id,
                        victim->conn != nullptr ? victim->conn->fd : -1, most->uid,
                        static_cast<unsigned long long>(most->bytes),
                        static_cast<unsigned long long>(share), acc->uid,
                        victim->queued_bytes);
        close_peer(victim, close_reason::over_limit);
    }
    return true;
}

} // namespace

admission admit_frame(pwd_policy_mse *mse, uint32_t cost)
{
    if (closing(mse)) {
        return admission::drop;
    }
    const queue_limits &lim = limits_of(mse);
    if (static_cast<uint64_t>(mse->queued_bytes) + cost > lim.hard) {
        return admission::close_over_limit;
    }
    if (cost != 0 && mse->state != nullptr && mse->state->queued_total + cost > lim.total &&
        !make_room(mse, cost)) {
        return admission::close_unqueued;
    }
    return admission::queue;
}

queue_limits resolve_limits(const pwd_policy_queue_limits &requested)
{
    queue_limits lim{};
    lim.soft = requested.soft != 0 ? requested.soft : PWD_POLICY_WRITE_QUEUE_LIMIT_DEFAULT;
    // Four times a soft limit above 1 GiB does not fit the record's 32
    // bits: the default hard limit stops at the largest value it can say.
    lim.hard = requested.hard != 0
                   ? requested.hard
                   : std::min<uint64_t>(lim.soft * PWD_POLICY_WRITE_QUEUE_HARD_PER_SOFT,
                                        UINT32_MAX);
    if (lim.hard < lim.soft) {
        lim.hard = lim.soft;
    }
    lim.total = requested.total != 0 ? requested.total : PWD_POLICY_TOTAL_QUEUE_LIMIT_DEFAULT;
    lim.soft_seconds = requested.soft_seconds != 0 ? requested.soft_seconds
                                                   : PWD_POLICY_WRITE_QUEUE_SOFT_SECONDS_DEFAULT;
    lim.share_percent = requested.uid_share_percent != 0 ? requested.uid_share_percent
                                                         : PWD_POLICY_UID_SHARE_PERCENT_DEFAULT;
    lim.share = lim.total * lim.share_percent / 100;
    return lim;
}

bool limits_attach(pwd_policy_mse *mse)
{
    pwd_policy_server_state *state = mse->state;
    if (state == nullptr) {
        return true;
    }
    // The account is made before the table holds it: a table entry is never
    // without its account.
    auto found = state->accounts.find(mse->uid);
    if (found == state->accounts.end()) {
        pwd_policy_server_state::account_ptr fresh(malloc_new<pwd_policy_uid_account>());
        if (!fresh) {
            return false;
        }
        fresh->state = state;
        fresh->uid = mse->uid;
        try {
            found = state->accounts.emplace(mse->uid, std::move(fresh)).first;
        } catch (const std::bad_alloc &) {
            return false;
        }
    }
    pwd_policy_uid_account *acc = found->second.get();
    mse->account = acc;
    mse->uid_prev = nullptr;
    mse->uid_next = acc->first;
    if (acc->first != nullptr) {
        acc->first->uid_prev = mse;
    }
    acc->first = mse;
    acc->entries++;
    update_reading(mse);
    return true;
}

void note_bytes(pwd_policy_mse *mse, int64_t delta)
{
    auto apply = [delta](auto &figure) {
        if (delta >= 0) {
            figure += static_cast<uint64_t>(delta);
        } else {
            const auto less = static_cast<uint64_t>(-delta);
            figure = figure >= less ? figure - less : 0;
        }
    };
    apply(mse->queued_bytes);
    if (mse->state != nullptr) {
        apply(mse->state->queued_total);
    }
    if (mse->account != nullptr) {
        uint64_t bytes = mse->account->bytes;
        apply(bytes);
        set_account_bytes(mse->account, bytes);
    }
}

void note_growth(pwd_policy_mse *mse)
{
    if (closing(mse)) {
        return;
    }
    if (over_soft(mse)) {
        mse->queue_flags |= kQueueHeld;
        if (mse->limit_event.armed == 0 && mse->server != nullptr) {
            tavo_thread_insert_timer(mse->server->master, &mse->limit_event, on_soft_time, mse,
                                     limits_of(mse).soft_seconds, 0);
        }
    }
    if (mse->account != nullptr) {
        account_grew(mse->account, mse);
    }
    update_reading(mse);
}

void note_drain(pwd_policy_mse *mse)
{
    if (mse->limit_event.armed != 0 && !over_soft(mse)) {
        tavo_thread_cancel(&mse->limit_event);
    }
    if ((mse->queue_flags & kQueueHeld) != 0 && queue_empty(mse)) {
        mse->queue_flags &= ~kQueueHeld;
    }
    if (mse->account != nullptr) {
        account_shrank(mse->account);
    }
    update_reading(mse);
}

void close_over_hard_limit(pwd_policy_mse *mse, uint32_t cost)
{
    const queue_limits &lim = limits_of(mse);
    PWD_POLICY_WARN("[PWD_POLICY_SERVER_ERROR]: client(%u) sock(%d) does not read: write queue "
                    "%u + %u bytes over its hard limit %llu, closing\n",
                    mse->service.client_id, mse->conn != nullptr ? mse->conn->fd : -1,
                    mse->queued_bytes, cost, static_cast<unsigned long long>(lim.hard));
    close_peer(mse, close_reason::over_limit);
}

void close_unqueued(pwd_policy_mse *mse, const char *why)
{
    if (closing(mse)) {
        return;
    }
    pwd_policy_server_state *state = mse->state;
    const uint64_t now = now_ns();
    if (state == nullptr || state->unqueued_logged_ns == 0 ||
        now - state->unqueued_logged_ns >= kUnqueuedLogIntervalNs) {
        const uint32_t unlogged = state != nullptr ? state->unqueued_unlogged : 0;
        PWD_POLICY_WARN("[PWD_POLICY_SERVER_ERROR]: client(%u) sock(%d): a reply cannot be "
                        "queued (%s), closing the connection (%u more since the last line)\n",
                        mse->service.client_id, mse->conn != nullptr ? mse->conn->fd : -1, why,
                        unlogged);
        if (state != nullptr) {
            state->unqueued_logged_ns = now;
            state->unqueued_unlogged = 0;
        }
    } else {
        state->unqueued_unlogged++;
    }
    mse->stats.send_err++;
    close_peer(mse, close_reason::unqueued);
}

void limits_release(pwd_policy_mse *mse)
{
    if (mse->limit_event.armed != 0) {
        tavo_thread_cancel(&mse->limit_event);
    }
    if ((mse->queue_flags & kQueueReadingPaused) != 0 && mse->state != nullptr &&
        mse->state->paused_entries > 0) {
        mse->state->paused_entries--;
    }
    mse->queue_flags &= ~kQueueReadingPaused;
    pwd_policy_uid_account *acc = mse->account;
    if (acc == nullptr) {
        return;
    }
    (mse->uid_prev != nullptr ? mse->uid_prev->uid_next : acc->first) = mse->uid_next;
    if (mse->uid_next != nullptr) {
        mse->uid_next->uid_prev = mse->uid_prev;
    }
    mse->uid_prev = nullptr;
    mse->uid_next = nullptr;
    mse->account = nullptr;
    set_account_bytes(acc, acc->bytes >= mse->queued_bytes ? acc->bytes - mse->queued_bytes : 0);
    if (--acc->entries == 0) {
        if (acc->share_event.armed != 0) {
            tavo_thread_cancel(&acc->share_event);
        }
        set_account_bytes(acc, 0);
        acc->state->accounts.erase(acc->uid); // frees it
        return;
    }
    account_shrank(acc);
}

} // namespace pwd_policy::server
