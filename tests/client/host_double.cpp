/*
 * Implements the host's message client, scheduler, list and stream I/O functions so that the
 * library's calls land in one shared State, which tests read and adjust through the host_double
 * functions. The client, scheduler and list functions log their name before doing anything else,
 * so refused calls show up in the log too. Control goes back into the library through the callback
 * slots and timer functions it handed over, and only when a test or a host call triggers them. The
 * slots must therefore be filled before connect() or a report function runs. Allocation wrappers
 * at the end share the same State for injected failures.
 */
#include "client/host_double.h"
#include "support/fd_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The fail and short settings are one-shot: the first call they affect clears them. start_result
// is different and stays in force until it is set again or reset() runs.
struct State {
    std::vector<std::string> calls;
    std::vector<host_double::Client *> clients;
    std::vector<host_double::ReadCall> read_calls;
    std::vector<tavo_thread *> armed;
    std::vector<host_double::TimerCall> timer_calls;
    bool fail_create = false;
    int start_result = 0;
    bool fail_timer = false;
    int timer_result = 0;
    bool short_writen = false;
    int writen_n = 0;
    bool fail_readn = false;
    int readn_result = 0;
    int readn_errno = 0;
    // Zero means that no failure is pending, so a zero-byte request cannot be picked to fail.
    size_t fail_allocation_size = 0;
};

// Built on first use, so an allocation that passes through the wrappers during static
// initialisation already finds a usable State.
State &state()
{
    static State s;
    return s;
}

// Only the address matters: it serves as a non-null scheduler handle that the double stores and
// compares but does not dereference.
char g_master_storage;

void record(const char *call) { state().calls.emplace_back(call); }

// Valid only for records handed out by message_client_create, since only those sit at the start of
// a Client.
host_double::Client *as_double(message_client *mc)
{
    // Client's first member is the visible record.
    return reinterpret_cast<host_double::Client *>(mc);
}

// Resetting fd to -1 makes a repeated call harmless. Stop followed by delete closes once, where a
// second close could hit a descriptor number already in use elsewhere.
void close_socket(message_client *mc)
{
    if (mc->fd >= 0) {
        ::close(mc->fd);
        mc->fd = -1;
    }
}

// Keeps the list and the record's own flag in step, because tavo_thread_insert_timer decides by
// the flag while tests look at the list. A record that is not in the list is simply left out of
// it, and the others keep their order.
void disarm(tavo_thread *ev)
{
    auto &armed = state().armed;
    armed.erase(std::remove(armed.begin(), armed.end(), ev), armed.end());
    ev->armed = 0;
}

using slot0_fn = int (*)(message_client *);
using slot3_fn = int (*)(message_client *, void *, int);

} // namespace

namespace host_double {

// Event records belong to the caller and keep their armed flag, so one armed before the reset is
// refused if it is armed again without a cancel.
void reset()
{
    State &s = state();
    s = State{};
}

tavo_master *master() { return reinterpret_cast<tavo_master *>(&g_master_storage); }

// The reference follows the live log: later calls appear in it and reset() empties it. Copy it to
// keep a snapshot.
const std::vector<std::string> &calls() { return state().calls; }
void note(const std::string &what) { state().calls.push_back(what); }
size_t count(const std::string &call)
{
    const auto &c = state().calls;
    return static_cast<size_t>(std::count(c.begin(), c.end(), call));
}

Client *client(message_client *mc) { return mc == nullptr ? nullptr : as_double(mc); }
size_t live_clients() { return state().clients.size(); }
const std::vector<ReadCall> &read_calls() { return state().read_calls; }

void fail_next_create() { state().fail_create = true; }
void set_start_result(int result) { state().start_result = result; }

int connect(message_client *mc, int *connect_result)
{
    int sv[2];
    // A failure here returns before the client is touched, so its old socket stays and no callback
    // runs.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        return -1;
    }
    // An earlier connection's socket is closed first, otherwise overwriting fd would leak it. The
    // new fd is in place before the callback, which may want to use it.
    close_socket(mc);
    mc->fd = sv[0];
    const int ret = reinterpret_cast<slot0_fn>(as_double(mc)->slot[MESSAGE_CB_CONNECTED])(mc);
    if (connect_result != nullptr) {
        *connect_result = ret;
    }
    return sv[1];
}

// Leaves the descriptor alone; message_client_disconnect is the path that closes it before
// reporting.
int report_disconnected(message_client *mc)
{
    return reinterpret_cast<slot0_fn>(as_double(mc)->slot[MESSAGE_CB_DISCONNECTED])(mc);
}

// Calls the slot without checking that data is waiting, unlike message_client_read, which polls
// first.
int report_readable(message_client *mc)
{
    return reinterpret_cast<slot3_fn>(as_double(mc)->slot[MESSAGE_CB_READABLE])(mc, nullptr,
                                                                                 mc->fd);
}

std::vector<tavo_thread *> armed() { return state().armed; }
const std::vector<TimerCall> &timer_calls() { return state().timer_calls; }
void fail_next_timer(int result)
{
    state().fail_timer = true;
    state().timer_result = result;
}

// Disarming comes first so that the function may arm the same record again; with the flag still
// set, tavo_thread_insert_timer would return -1.
int fire(tavo_thread *ev)
{
    disarm(ev);
    return ev->func(ev);
}

// The node comes from new and must be released by list_delete_node, which uses delete. The data
// pointer is stored but not owned.
tavo_listnode *list_append(tavo_list *list, void *data)
{
    auto *node = new tavo_listnode{};
    node->data = data;
    node->prev = list->tail;
    if (list->tail != nullptr) {
        list->tail->next = node;
    } else {
        list->head = node;
    }
    list->tail = node;
    list->count++;
    return node;
}

void short_next_writen(int n)
{
    state().short_writen = true;
    state().writen_n = n;
}

void fail_next_readn(int result, int err)
{
    state().fail_readn = true;
    state().readn_result = result;
    state().readn_errno = err;
}

void fail_next_allocation_of(size_t size) { state().fail_allocation_size = size; }

} // namespace host_double

// ---- The host operations, as the library declares them ----

extern "C" {

message_client *message_client_create(tavo_master *master, uint32_t transport_arg, int opt3,
                                      int opt4) noexcept
{
    record("message_client_create");
    if (state().fail_create) {
        state().fail_create = false;
        return nullptr;
    }
    auto *c = new host_double::Client{};
    // Value-initialisation leaves fd at 0, which close_socket would take for an open descriptor
    // and close. -1 marks a client without a socket.
    c->visible.fd = -1;
    c->master = master;
    c->transport_arg = transport_arg;
    c->opt3 = opt3;
    c->opt4 = opt4;
    state().clients.push_back(c);
    return &c->visible;
}

int message_client_set_style_domain(message_client *mc, const char *path) noexcept
{
    record("message_client_set_style_domain");
    as_double(mc)->path = path;
    return 0;
}

// The valid slots 0 to 3 match the four-element array; a number outside them stores nothing and
// gives -1.
int message_client_set_callback(message_client *mc, int slot, message_callback fn) noexcept
{
    record("message_client_set_callback");
    if (slot < 0 || slot > 3) {
        return -1;
    }
    as_double(mc)->slot[slot] = fn;
    return 0;
}

// Only counts the call and returns the configured result. No connection is made until the test
// calls connect().
int message_client_start(message_client *mc) noexcept
{
    record("message_client_start");
    as_double(mc)->starts++;
    return state().start_result;
}

// Closes the socket without running the disconnected callback, which message_client_disconnect
// does run.
void message_client_stop(message_client *mc) noexcept
{
    record("message_client_stop");
    as_double(mc)->stops++;
    close_socket(mc);
}

void message_client_delete(message_client *mc) noexcept
{
    record("message_client_delete");
    auto *c = as_double(mc);
    close_socket(mc);
    auto &clients = state().clients;
    clients.erase(std::remove(clients.begin(), clients.end(), c), clients.end());
    delete c;
}

// The fd argument is ignored in favour of the client's own. The callback sees fd as -1, and
// nothing here touches mc after it returns, so it may delete the client.
void message_client_disconnect(message_client *mc, int /*fd*/) noexcept
{
    record("message_client_disconnect");
    close_socket(mc);
    host_double::report_disconnected(mc);
}

int message_client_read(tavo_thread *ev) noexcept
{
    record("message_client_read");
    state().read_calls.push_back({ev->arg, ev->fd});
    auto *mc = static_cast<message_client *>(ev->arg);
    pollfd p{ev->fd, POLLIN, 0};
    // The zero timeout keeps a read on an idle socket from blocking: the callback is skipped and
    // the result is 0.
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0) {
        return reinterpret_cast<slot3_fn>(as_double(mc)->slot[MESSAGE_CB_READABLE])(mc, nullptr,
                                                                                     ev->fd);
    }
    return 0;
}

int tavo_thread_insert_timer(tavo_master *master, tavo_thread *ev, tavo_thread_func fn, void *arg,
                             uint32_t interval_s, uint32_t msec) noexcept
{
    record("tavo_thread_insert_timer");
    state().timer_calls.push_back({ev, arg, interval_s, msec});
    // An injected failure leaves ev untouched and unarmed, though the attempt is already in
    // timer_calls.
    if (state().fail_timer) {
        state().fail_timer = false;
        return state().timer_result;
    }
    // Refusing an armed record keeps it from appearing twice in the armed list.
    if (ev->armed != 0) {
        return -1;
    }
    ev->master = master;
    ev->func = fn;
    ev->arg = arg;
    ev->armed = 1;
    state().armed.push_back(ev);
    return 0;
}

void tavo_thread_cancel(tavo_thread *ev) noexcept
{
    record("tavo_thread_cancel");
    disarm(ev);
}

void tavo_thread_cancel_arg_check(tavo_master *master, void *arg) noexcept
{
    record("tavo_thread_cancel_arg_check");
    // armed() returns a copy, so disarm can erase from the real list without upsetting this loop.
    for (tavo_thread *ev : host_double::armed()) {
        if (ev->master == master && ev->arg == arg) {
            disarm(ev);
        }
    }
}

void list_delete_node(tavo_list *list, tavo_listnode *node) noexcept
{
    record("list_delete_node");
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    } else {
        list->head = node->next;
    }
    if (node->next != nullptr) {
        node->next->prev = node->prev;
    } else {
        list->tail = node->prev;
    }
    list->count--;
    delete node;
}

int readn(int fd, void *buf, int nbytes) noexcept
{
    if (state().fail_readn) {
        state().fail_readn = false;
        errno = state().readn_errno;
        return state().readn_result;
    }
    return test_io::read_fully(fd, buf, nbytes);
}

int writen(int fd, const void *buf, int nbytes) noexcept
{
    int limit = nbytes;
    // -2 cannot clash with an injected value, because those of zero or below have already returned
    // by the time it is compared.
    int result = -2; // not overridden
    if (state().short_writen) {
        state().short_writen = false;
        result = state().writen_n;
        if (result <= 0) {
            errno = EPIPE;
            return result;
        }
        // With 5 injected and 12 bytes asked for, 5 are sent and 5 is returned. With 20 injected,
        // all 12 are sent but 20 is returned.
        limit = std::min(result, nbytes);
    }
    const int done = test_io::send_fully(fd, buf, limit);
    // If the real send falls short of the limit, its own result wins over the injected one.
    if (done < limit) {
        return done;
    }
    return result == -2 ? done : result;
}

// Linked with -Wl,--wrap for malloc, calloc and realloc: every allocation of
// the test binary's own objects, the library's included, comes here first,
// whichever of them the compiler chose (at -O2 GCC turns malloc followed by
// clearing into calloc).
namespace {
// Matches the exact size only and disarms itself on a match, so other allocations pass and a retry
// of the same size succeeds.
bool allocation_fails(size_t size)
{
    size_t &target = state().fail_allocation_size;
    if (target != 0 && size == target) {
        target = 0;
        return true;
    }
    return false;
}
} // namespace

void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *ptr, size_t size);

void *__wrap_malloc(size_t size) { return allocation_fails(size) ? nullptr : __real_malloc(size); }

void *__wrap_calloc(size_t count, size_t size)
{
    size_t total = 0;
    // The product is compared, so a target of 48 matches calloc(2, 24). An overflowing product
    // never matches and is left to the real calloc.
    if (!__builtin_mul_overflow(count, size, &total) && allocation_fails(total)) {
        return nullptr;
    }
    return __real_calloc(count, size);
}

void *__wrap_realloc(void *ptr, size_t size)
{
    // On an injected failure ptr is neither freed nor moved, as with a real realloc that fails, so
    // the caller still owns it.
    return allocation_fails(size) ? nullptr : __real_realloc(ptr, size);
}

} // extern "C"
