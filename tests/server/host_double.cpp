/*
 * Stands in for the host by keeping its answers and its record of calls in file-level globals,
 * which the accessors hand out by reference so that a test can read or change them directly. The C
 * functions note a call, then answer from those settings. Events move through one armed list: the
 * insert functions add to it, while firing and cancelling take from it, and no callback runs until
 * a test fires its event. State outlives a single test unless reset() is called in between.
 */
#include "host_double.h"
#include "support/fd_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace host_double {
namespace {
ServerState g_server;
std::vector<message_entry *> g_freed;
std::vector<std::pair<message_entry *, int>> g_reading;
SchedulerState g_sched;
bool g_vector_set_fails = false;
std::vector<unsigned> g_unset;
constexpr uint32_t kDefaultPeerUid = 1000;
uint32_t g_peer_uid = kDefaultPeerUid;
bool g_peer_known = true;

// The flag and the list must change together: the insert functions look at the flag, is_armed() at
// the list. Disarming an event that is not armed changes nothing.
void disarm(tavo_thread *ev)
{
    ev->armed = 0;
    g_sched.armed.erase(std::remove(g_sched.armed.begin(), g_sched.armed.end(), ev),
                        g_sched.armed.end());
}
} // namespace

void reset()
{
    // Freed before the assignment below overwrites the only pointer kept to it.
    delete g_server.created;
    g_server = ServerState{};
    g_freed.clear();
    g_reading.clear();
    g_sched = SchedulerState{};
    g_vector_set_fails = false;
    g_unset.clear();
    g_peer_uid = kDefaultPeerUid;
    g_peer_known = true;
}

ServerState &server_state() { return g_server; }
std::vector<message_entry *> &freed_entries() { return g_freed; }
std::vector<std::pair<message_entry *, int>> &reading_calls() { return g_reading; }

bool reading_paused(const message_entry *me)
{
    // Searched from the newest call back, so the latest one for the entry decides: (a, 0), (b, 0),
    // (a, 1) gives false for a. An entry with no recorded call counts as not paused.
    for (auto it = g_reading.rbegin(); it != g_reading.rend(); ++it) {
        if (it->first == me) {
            return it->second == 0;
        }
    }
    return false;
}
SchedulerState &scheduler() { return g_sched; }
uint32_t &peer_uid() { return g_peer_uid; }
bool &peer_known() { return g_peer_known; }

bool is_armed(const tavo_thread *ev)
{
    return std::find(g_sched.armed.begin(), g_sched.armed.end(), ev) != g_sched.armed.end();
}

int fire(tavo_thread *ev)
{
    if (!is_armed(ev)) {
        return -100;
    }
    // Disarmed before the call so that the callback can arm the same event again; the insert
    // functions refuse one whose flag is still set.
    disarm(ev);
    return ev->func(ev);
}

tavo_vector *vector_create()
{
    auto *v = new tavo_vector{};
    // Must not be zero, because vector_place() grows by doubling. The zeroed slots matter too: a
    // null slot is a free one.
    v->alloced = 4;
    v->slot = static_cast<void **>(std::calloc(v->alloced, sizeof(void *)));
    return v;
}

void vector_destroy(tavo_vector *v)
{
    if (v != nullptr) {
        // Releases the slot array only; the items stay with whoever stored them.
        std::free(v->slot);
        delete v;
    }
}

void fail_next_vector_set() { g_vector_set_fails = true; }
std::vector<unsigned> &unset_indexes() { return g_unset; }

} // namespace host_double

using namespace host_double;

extern "C" {

struct message_server *message_server_create(struct tavo_master *, const char *path, int opt3,
                                             int opt4) noexcept
{
    g_server.calls.push_back("create " + std::string(path != nullptr ? path : "(null)") + " " +
                             std::to_string(opt3) + " " + std::to_string(opt4));
    if (g_server.create_fails) {
        return nullptr;
    }
    // At most one server is held, so a successful second create invalidates the earlier pointer,
    // while a failed one leaves it alone.
    delete g_server.created;
    g_server.created = new message_server{};
    return g_server.created;
}

int message_server_set_style_domain(struct message_server *, const char *path) noexcept
{
    g_server.calls.push_back("domain " + std::string(path != nullptr ? path : "(null)"));
    return 0;
}

int message_server_set_callback(struct message_server *, int slot, message_callback fn) noexcept
{
    g_server.calls.push_back("callback " + std::to_string(slot));
    // An out-of-range slot is still recorded and answered with 0, but stores nothing.
    if (slot >= 0 && slot < 4) {
        g_server.callbacks[slot] = fn;
    }
    return 0;
}

int message_server_start(struct message_server *) noexcept
{
    g_server.calls.push_back("start");
    return g_server.start_result;
}

void message_server_delete(struct message_server *ms) noexcept
{
    g_server.calls.push_back("delete");
    g_server.deleted++;
    if (ms == g_server.created) {
        delete g_server.created;
        g_server.created = nullptr;
    }
}

// Only records the pointer; the entry's memory is not released here.
void message_entry_free(struct message_entry *me) noexcept { g_freed.push_back(me); }

int tavo_socket_peer_uid(int, uint32_t *uid) noexcept
{
    if (!g_peer_known) {
        return -1;
    }
    *uid = g_peer_uid;
    return 0;
}

int message_entry_set_reading(struct message_entry *me, int on) noexcept
{
    g_reading.emplace_back(me, on);
    return me != nullptr ? 0 : -1;
}

int tavo_thread_insert_timer(struct tavo_master *master, struct tavo_thread *ev,
                             tavo_thread_func fn, void *arg, uint32_t interval_s, uint32_t) noexcept
{
    // Counted before the armed check, so refused attempts are included.
    g_sched.insert_timer_calls++;
    g_sched.last_timer_seconds = interval_s;
    if (ev->armed != 0) {
        return -1;
    }
    ev->master = master;
    ev->func = fn;
    ev->arg = arg;
    ev->fd = -1;
    ev->armed = 1;
    g_sched.armed.push_back(ev);
    return 0;
}

int tavo_thread_insert_write(struct tavo_master *master, struct tavo_thread *ev,
                             tavo_thread_func fn, void *arg, int fd, const char *name) noexcept
{
    g_sched.insert_write_calls++;
    g_sched.last_name = name != nullptr ? name : "";
    // This failure persists until the test changes the result, and leaves the event untouched.
    if (g_sched.insert_write_result < 0) {
        return g_sched.insert_write_result;
    }
    if (ev->armed != 0) {
        return -1; // the real scheduler refuses a second arming too
    }
    ev->master = master;
    ev->func = fn;
    ev->arg = arg;
    ev->fd = fd;
    ev->armed = 1;
    g_sched.armed.push_back(ev);
    return 0;
}

void tavo_thread_cancel(struct tavo_thread *ev) noexcept
{
    g_sched.cancelled.push_back(ev);
    disarm(ev);
}

void tavo_thread_cancel_arg_check(struct tavo_master *, void *arg) noexcept
{
    g_sched.cancel_arg_checks.push_back(arg);
    // Collected first because disarm() erases from the armed list, which would invalidate the
    // iterators of a loop running over it.
    std::vector<tavo_thread *> carrying;
    for (tavo_thread *ev : g_sched.armed) {
        if (ev->arg == arg) {
            carrying.push_back(ev);
        }
    }
    for (tavo_thread *ev : carrying) {
        disarm(ev);
    }
}

int vector_set(struct tavo_vector *v, void *item) noexcept
{
    if (g_vector_set_fails) {
        // Cleared on use, so just one call fails.
        g_vector_set_fails = false;
        return -1;
    }
    // With no free slot the index stops at alloced, and vector_place() then grows the array: four
    // full slots give index 4 and a capacity of 8.
    uint32_t index = 0;
    while (index < v->alloced && v->slot[index] != nullptr) {
        index++;
    }
    return host_double::vector_place(v, index, item);
}


void *vector_lookup_index(struct tavo_vector *v, uint32_t index) noexcept
{
    return index < v->active ? v->slot[index] : nullptr;
}

void vector_unset(struct tavo_vector *v, uint32_t index) noexcept
{
    g_unset.push_back(index);
    if (index >= v->alloced) {
        return;
    }
    v->slot[index] = nullptr;
    // Keeps active one past the last used slot. With slots 0 and 2 filled, clearing 2 takes active
    // from 3 to 1, skipping the hole at 1.
    while (v->active > 0 && v->slot[v->active - 1] == nullptr) {
        v->active--;
    }
}

int readn(int fd, void *buf, int nbytes) noexcept
{
    return test_io::read_fully(fd, buf, nbytes);
}

} // extern "C"

int host_double::vector_place(struct tavo_vector *v, uint32_t index, void *item)
{
    if (index >= v->alloced) {
        // Doubling: 64 entries fill a vector of exactly 64 slots.
        uint32_t grown = v->alloced;
        // From 4 slots, index 9 gives 8, then 16.
        while (grown <= index) {
            grown *= 2;
        }
        auto *slots = static_cast<void **>(std::realloc(v->slot, grown * sizeof(void *)));
        // A failed realloc leaves the old array valid, and v has not been changed yet.
        if (slots == nullptr) {
            return -1;
        }
        // realloc does not clear the added part, and stray values there would pass for taken
        // slots.
        std::fill(slots + v->alloced, slots + grown, nullptr);
        v->slot = slots;
        v->alloced = grown;
    }
    if (v->slot[index] != nullptr) {
        return -1;
    }
    v->slot[index] = item;
    // Placing at index 6 in an empty vector makes active 7; the lower slots stay null, and
    // vector_set() fills them first.
    v->active = std::max(v->active, index + 1);
    return static_cast<int>(index);
}
