// What a server entry's write queue may hold, and what happens to a peer
// that does not read its replies: past the soft limit its socket is no
// longer read (back-pressure) and, still past it after the soft time, it is
// closed; past the hard limit it is closed at once.  A frame that would take
// all entries together past the server's total is dropped and counted in
// send_err, and its entry is no longer read until its queue has drained.
#ifndef PWD_POLICY_SERVER_QUEUE_LIMITS_H
#define PWD_POLICY_SERVER_QUEUE_LIMITS_H

#include <cstdint>

#include "pwd_policy.h"

namespace pwd_policy::server {

constexpr uint32_t kQueueReadingPaused = PWD_POLICY_QUEUE_READING_PAUSED;
constexpr uint32_t kQueueClosing = PWD_POLICY_QUEUE_CLOSING;

struct queue_limits {
    uint64_t soft;
    uint64_t hard;
    uint64_t total;
    uint32_t soft_seconds;
};
// The server's settings with their defaults filled in.
queue_limits limits_of(const pwd_policy_server *server);

enum class admission { queue, drop, close };
// Whether a frame that adds `cost` bytes to the entry's queue may be queued.
admission admit_frame(const pwd_policy_mse *mse, uint32_t cost);

// After the queue grew: past the soft limit, stop reading and start the
// soft clock.
void note_growth(pwd_policy_mse *mse);
// After the queue shrank: back under the soft limit the clock stops; empty,
// reading resumes.
void note_drain(pwd_policy_mse *mse);
// A frame was dropped at the total: the entry is not read until it drains.
void note_total_drop(pwd_policy_mse *mse);
// Closes the peer for holding more than its hard limit.
void close_over_hard_limit(pwd_policy_mse *mse, uint32_t cost);
// Before the entry is freed: its clock stops.
void limits_release(pwd_policy_mse *mse);

} // namespace pwd_policy::server

#endif
