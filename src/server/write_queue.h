/* The write queue of a server entry, as the rest of the server side sees it. */
#ifndef PWD_POLICY_SERVER_WRITE_QUEUE_H
#define PWD_POLICY_SERVER_WRITE_QUEUE_H

#include <cstddef>

#include "pwd_policy.h"

namespace pwd_policy::server {

// The sentinel shares the node's leading next/prev layout, so nodes can point
// at it; its own links are only ever reached through write_queue itself.
static_assert(offsetof(pwd_policy_queue_head, next) == offsetof(pwd_policy_queue_node, next));
static_assert(offsetof(pwd_policy_queue_head, prev) == offsetof(pwd_policy_queue_node, prev));

// Address of the sentinel as a node pointer, for comparisons and link values.
inline pwd_policy_queue_node *queue_sentinel(pwd_policy_mse *mse)
{
    return reinterpret_cast<pwd_policy_queue_node *>(&mse->write_queue);
}

inline bool queue_empty(pwd_policy_mse *mse)
{
    return mse->write_queue.next == queue_sentinel(mse) || mse->write_queue.next == nullptr;
}

// Points both links of the sentinel at itself.
void queue_init(pwd_policy_mse *mse);

// Drops every queued frame unsent and uncounted.
void queue_drop_all(pwd_policy_mse *mse);

// Arms the write-ready event if it is not armed.
void queue_arm_write_event(pwd_policy_mse *mse);

} // namespace pwd_policy::server

#endif
