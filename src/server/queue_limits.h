// What a server entry's write queue may hold, and what happens to a peer
// that does not read its replies:
// - past its soft limit its socket is no longer read until the queue has
//   drained (back-pressure) and, still past it after the soft time, it is
//   closed; past its hard limit it is closed at once;
// - one user may hold a share of the server's total, smaller while more
//   users hold (the shares of those holding leave one more free): past it
//   none of the user's connections that hold queued replies is read until
//   the user is back under three quarters of the share, and still over that
//   after the soft time its connections are closed, biggest queue first,
//   until it is;
// - when a reply of a user within its share does not fit the total, the
//   users over their share make room: their biggest queues are closed;
// - a reply that still cannot be queued (or for want of memory) closes its
//   connection at once: a peer never waits for a reply that is not coming.
// Without the host's reading switch nothing is paused; the closes remain.
#ifndef PWD_POLICY_SERVER_QUEUE_LIMITS_H
#define PWD_POLICY_SERVER_QUEUE_LIMITS_H

#include <cstdint>

#include "pwd_policy.h"

namespace pwd_policy::server {

// The limits with their defaults filled in, each within the 32 bits the
// application's record reads them back in; `share` is the most one user
// may hold, whatever the users holding (see share_of).  The defaults live beside
// the checks that use them: queue_limits.cpp.
struct queue_limits {
    uint64_t soft;
    uint64_t hard;
    uint64_t total;
    uint32_t soft_seconds;
    uint32_t share_percent;
    uint64_t share;
};
queue_limits resolve_limits(const pwd_policy_queue_limits &requested);

constexpr uint32_t kQueueReadingPaused = PWD_POLICY_QUEUE_READING_PAUSED;
constexpr uint32_t kQueueClosing = PWD_POLICY_QUEUE_CLOSING;
constexpr uint32_t kQueueHeld = PWD_POLICY_QUEUE_HELD;

enum class admission { queue, drop, close_over_limit, close_unqueued };
// Whether a frame that adds `cost` bytes to the entry's queue may be queued.
// When the total is short for a user within its share, entries of users
// over theirs are closed to make room.
admission admit_frame(pwd_policy_mse *mse, uint32_t cost);

// A new entry joins its user's account (and is paused with it when the user
// is); false for want of memory.
bool limits_attach(pwd_policy_mse *mse);
// The queue's memory changed by `delta` bytes: entry, user and server
// figures follow.
void note_bytes(pwd_policy_mse *mse, int64_t delta);
// After the queue grew: past the soft limit or the user's share, stop
// reading and start the clock.
void note_growth(pwd_policy_mse *mse);
// After the queue shrank: the clocks stop and reading resumes as the limits
// allow.
void note_drain(pwd_policy_mse *mse);
// Closes the peer for holding more than its hard limit.
void close_over_hard_limit(pwd_policy_mse *mse, uint32_t cost);
// Closes the peer because a reply could not be queued.
void close_unqueued(pwd_policy_mse *mse, const char *why);
// Before the entry is freed (its queue already dropped): its clock stops
// and it leaves its user's account.
void limits_release(pwd_policy_mse *mse);

} // namespace pwd_policy::server

#endif
