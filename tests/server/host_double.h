// Test double of the host operations the server side calls: records what
// the library asks of the host and lets a test choose the host's answers
// and fire write-ready events itself.  readn works on real descriptors.
#ifndef TESTS_SERVER_HOST_DOUBLE_H
#define TESTS_SERVER_HOST_DOUBLE_H

#include <string>
#include <utility>
#include <vector>

#include "pwd_policy_host.h"

namespace host_double {

// Forgets every record and restores the default answers.
void reset();

// ---- message server
struct ServerState {
    std::vector<std::string> calls;         // in order: "create", "domain <path>", ...
    message_callback callbacks[4] = {};     // by slot, as registered
    message_server *created = nullptr;      // the last one created, until deleted
    bool create_fails = false;
    int start_result = 0;
    int deleted = 0;
};
ServerState &server_state();

// ---- message entries released with message_entry_free
std::vector<message_entry *> &freed_entries();
// ---- reading switched with message_entry_set_reading: (entry, on), in order
std::vector<std::pair<message_entry *, int>> &reading_calls();
// Whether the entry's reading was last turned off.
bool reading_paused(const message_entry *me);

// ---- peer credentials: the uid every connection accepted from now on
// reports (1000 by default); false: the host cannot tell
uint32_t &peer_uid();
bool &peer_known();

// ---- scheduler
struct SchedulerState {
    std::vector<tavo_thread *> armed;   // armed write events and timers, in arming order
    int insert_timer_calls = 0;
    uint32_t last_timer_seconds = 0;
    int insert_write_calls = 0;
    int insert_write_result = 0;        // a negative value makes arming fail
    std::string last_name;
    std::vector<tavo_thread *> cancelled;
    std::vector<void *> cancel_arg_checks;
};
SchedulerState &scheduler();
bool is_armed(const tavo_thread *ev);
// Fires an armed write event as the loop would: disarms it, then calls it.
int fire(tavo_thread *ev);

// ---- vector: lowest free slot first
tavo_vector *vector_create();
void vector_destroy(tavo_vector *v);
void fail_next_vector_set();
// What an application does to give a returning client the id it remembers:
// stores the entry in that slot itself.  index, or -1 when the slot is taken.
int vector_place(tavo_vector *v, uint32_t index, void *item);
std::vector<unsigned> &unset_indexes();

} // namespace host_double

#endif
