// Test double of the host operations the client endpoint calls: message
// client, scheduler, list, readn/writen.  It records what the library asks
// of the host, lets a test inject failures, fire timers and play the
// transport's callbacks, and works on real descriptors so that a test can be
// the socket peer.
#ifndef TESTS_CLIENT_HOST_DOUBLE_H
#define TESTS_CLIENT_HOST_DOUBLE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pwd_policy_host.h"

namespace host_double {

// What the double knows about one message client.
struct Client {
    message_client visible; // what the library sees; first member
    tavo_master *master = nullptr;
    uint32_t transport_arg = 0;
    int opt3 = 0;
    int opt4 = 0;
    std::string path;
    message_callback slot[4] = {};
    int starts = 0;
    int stops = 0;
};

// One call of message_client_read, as the library handed it over.
struct ReadCall {
    void *arg;
    int fd;
};

// Forget everything recorded and every injected failure.  Message clients
// still alive are not freed: a test that leaks one should fail under ASan.
void reset();

tavo_master *master();

// Host calls in the order the library made them ("message_client_stop",
// "tavo_thread_insert_timer", ...), plus whatever a test adds with note().
const std::vector<std::string> &calls();
void note(const std::string &what);
size_t count(const std::string &call);

// ---- Message clients ----
Client *client(message_client *mc);
size_t live_clients();
const std::vector<ReadCall> &read_calls();

void fail_next_create();    // next message_client_create gives null
void set_start_result(int result); // every later message_client_start returns it

// Plays the transport: gives the client one end of a new socketpair and
// reports the connection (slot 0).  Returns the peer's end, which the test
// owns, and puts slot 0's result in *connect_result when asked.
int connect(message_client *mc, int *connect_result = nullptr);
int report_disconnected(message_client *mc);            // slot 1
int report_readable(message_client *mc);                 // slot 3

// ---- Scheduler ----
// Armed event records, oldest first.
std::vector<tavo_thread *> armed();
struct TimerCall {
    tavo_thread *ev;
    void *arg;
    uint32_t interval;
    uint32_t msec;
};
const std::vector<TimerCall> &timer_calls();
void fail_next_timer(int result);
// Disarms ev and runs its function, as the scheduler does when it fires.
int fire(tavo_thread *ev);

// ---- List ----
tavo_listnode *list_append(tavo_list *list, void *data);

// ---- Stream I/O ----
// The next writen moves only min(n, count) bytes and returns n; n <= 0
// writes nothing and returns n with errno EPIPE.
void short_next_writen(int n);
// The next readn reads nothing and returns result with errno err.
void fail_next_readn(int result, int err);

// ---- Allocation ----
// The next allocation (malloc, calloc or realloc) of exactly `size` bytes
// made by code linked into the test fails (the library's allocations go
// through it).
void fail_next_allocation_of(size_t size);

} // namespace host_double

#endif
