// What the library keeps for one message server: its queue limits and
// counters, the application's context and the accounts of its users.  The
// application's server object holds none of it.  A state is found from its
// message server through a process-wide table (under a lock taken only when
// a server is set up or taken down, a connection is accepted or freed, and
// by the setters and getters) and from each entry through mse->state, so
// the frame paths never lock.
#ifndef PWD_POLICY_SERVER_SERVER_STATE_H
#define PWD_POLICY_SERVER_SERVER_STATE_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/malloc_allocator.h"
#include "pwd_policy.h"
#include "server/queue_limits.h"

// One user's part of a server's queues.  Its entries are linked through
// mse->uid_prev/uid_next.
struct pwd_policy_uid_account {
    pwd_policy_server_state *state;
    uint32_t uid;
    uint32_t entries;
    uint64_t bytes;            // what its entries' queues hold (set_account_bytes)
    bool paused;               // over its share: none of its entries is read
    pwd_policy_mse *first;     // its entries
    struct tavo_thread share_event; // runs while it is over its share
};

struct pwd_policy_server_state {
    struct message_server *ms = nullptr; // null once its server is deleted
    pwd_policy_server_state *next = nullptr; // the table's chain
    // Kept by its server until pwd_policy_server_del_message_handler; a
    // state the connect callback made lives as long as its entries.
    bool pinned = false;
    uint32_t entries = 0;

    pwd_policy_queue_limits requested{};
    pwd_policy::server::queue_limits limits{};
    uint64_t queued_total = 0;
    uint32_t holding_users = 0; // accounts whose bytes are not 0
    uint32_t paused_entries = 0;
    uint32_t limit_closes = 0;
    uint32_t unqueued_closes = 0;
    void *context = nullptr;

    // Rate limit of the unqueued-close line: one per interval, with a count
    // of the ones left out.
    uint64_t unqueued_logged_ns = 0;
    uint32_t unqueued_unlogged = 0;

    using account_ptr =
        std::unique_ptr<pwd_policy_uid_account, pwd_policy::malloc_deleter<pwd_policy_uid_account>>;
    std::unordered_map<uint32_t, account_ptr, std::hash<uint32_t>, std::equal_to<uint32_t>,
                       pwd_policy::malloc_allocator<std::pair<const uint32_t, account_ptr>>>
        accounts;

    pwd_policy_server_state();
    ~pwd_policy_server_state();
    pwd_policy_server_state(const pwd_policy_server_state &) = delete;
    pwd_policy_server_state &operator=(const pwd_policy_server_state &) = delete;
};

namespace pwd_policy::server {

// The state of a server that add_message_handler set up, kept until
// release_server_state.  Null for want of memory.
pwd_policy_server_state *pin_server_state(struct message_server *ms);
// Its server is being deleted: the table forgets it, and it is freed now or
// with its last entry.
void release_server_state(struct message_server *ms);

// The state a newly accepted entry belongs to (made with defaults for a
// server set up elsewhere), counted as one more entry.  Null for want of
// memory.
pwd_policy_server_state *attach_entry(struct message_server *ms);
// The entry is being freed: one entry fewer; the last entry of a state that
// is not pinned frees it.
void detach_entry(pwd_policy_server_state *state);

// The table's lock, for the setters and getters, and the state of ms under
// it: found, or (pinned) made when `create`; null when there is none (or no
// memory).
std::unique_lock<std::mutex> lock_table();
pwd_policy_server_state *find_state_locked(struct message_server *ms, bool create);

// The limits that apply to an entry (the defaults for one without a state).
const queue_limits &limits_of(const pwd_policy_mse *mse);

} // namespace pwd_policy::server

#endif
