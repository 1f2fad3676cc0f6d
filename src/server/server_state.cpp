// The table of server states and their lifetime.
#include "server/server_state.h"

#include <algorithm>

#include "pwd_policy_host.h"

namespace pwd_policy::server {
namespace {

// Guards the chain and each state's pinned and entries fields. The helpers find, make and unlink
// take no lock themselves; their callers hold it.
std::mutex table_mutex;
pwd_policy_server_state *table_first = nullptr; // few servers per process: a chain

pwd_policy_server_state *find(struct message_server *ms)
{
    for (pwd_policy_server_state *s = table_first; s != nullptr; s = s->next) {
        if (s->ms == ms) {
            return s;
        }
    }
    return nullptr;
}

// Does not look for an existing state, so call it only after find returned null. The new state is
// unpinned with no entries: the caller must pin it or count an entry, or nothing will free it.
pwd_policy_server_state *make(struct message_server *ms)
{
    auto *s = malloc_new<pwd_policy_server_state>();
    if (s == nullptr) {
        return nullptr;
    }
    s->ms = ms;
    s->next = table_first;
    table_first = s;
    return s;
}

void unlink(pwd_policy_server_state *state)
{
    // Walks the links rather than the states, so removing the first one needs no special case.
    for (pwd_policy_server_state **at = &table_first; *at != nullptr; at = &(*at)->next) {
        if (*at == state) {
            *at = state->next;
            break;
        }
    }
    state->next = nullptr;
    // A null ms also tells detach_entry that the state has already left the table.
    state->ms = nullptr;
}

const queue_limits default_limits = resolve_limits(pwd_policy_queue_limits{});

} // namespace

// The mutex is not recursive: while holding this lock, call find_state_locked, not the functions
// here that lock for themselves.
std::unique_lock<std::mutex> lock_table() { return std::unique_lock<std::mutex>(table_mutex); }

pwd_policy_server_state *find_state_locked(struct message_server *ms, bool create)
{
    pwd_policy_server_state *s = find(ms);
    if (s == nullptr && create) {
        s = make(ms);
    }
    // Pins a found state too: one that attach_entry made for a connection then outlives its last
    // entry.
    if (s != nullptr && create) {
        s->pinned = true;
    }
    return s;
}

pwd_policy_server_state *pin_server_state(struct message_server *ms)
{
    std::lock_guard<std::mutex> lock(table_mutex);
    return find_state_locked(ms, true);
}

void release_server_state(struct message_server *ms)
{
    // Only chosen under the lock and freed after it, so the destructor's event cancels run without
    // the table locked.
    pwd_policy_server_state *doomed = nullptr;
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        pwd_policy_server_state *s = find(ms);
        if (s == nullptr) {
            return;
        }
        // The host may give the next server the same address: this one
        // leaves the table now, whatever entries it still has.
        unlink(s);
        s->pinned = false;
        // With two entries left, the state stays allocated outside the table, and the second
        // detach_entry frees it.
        if (s->entries == 0) {
            doomed = s;
        }
    }
    malloc_delete(doomed);
}

pwd_policy_server_state *attach_entry(struct message_server *ms)
{
    // Lookup and count share one lock, so no other thread can free the state in between.
    std::lock_guard<std::mutex> lock(table_mutex);
    pwd_policy_server_state *s = find(ms);
    if (s == nullptr) {
        s = make(ms);
    }
    if (s != nullptr) {
        s->entries++;
    }
    return s;
}

void detach_entry(pwd_policy_server_state *state)
{
    if (state == nullptr) {
        return;
    }
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        if (state->entries > 0) {
            state->entries--;
        }
        if (state->entries == 0 && !state->pinned) {
            if (state->ms != nullptr) {
                unlink(state);
            }
            last = true;
        }
    }
    if (last) {
        malloc_delete(state);
    }
}

const queue_limits &limits_of(const pwd_policy_mse *mse)
{
    // Takes no lock; the reference is good only while the entry keeps its state alive.
    return mse != nullptr && mse->state != nullptr ? mse->state->limits : default_limits;
}

} // namespace pwd_policy::server

pwd_policy_server_state::pwd_policy_server_state()
    : limits(pwd_policy::server::resolve_limits(pwd_policy_queue_limits{}))
{
}

pwd_policy_server_state::~pwd_policy_server_state()
{
    // Each share_event lives inside its account, so it is cancelled here, before the map member is
    // destroyed and frees the accounts.
    for (auto &[uid, account] : accounts) {
        if (account->share_event.armed != 0) {
            tavo_thread_cancel(&account->share_event);
        }
    }
}
