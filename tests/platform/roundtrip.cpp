// Request/reply round trips through the transport, for counting system
// calls (strace -c -f) and allocations per round trip.  The server and the
// client each run their own master on their own thread, as an application
// would.  Usage: tavo_roundtrip [round_trips]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "tavo.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang announces the sanitizer through __has_feature and GCC through __SANITIZE_ADDRESS__. Either
// one leaves out the allocator replacements below, because the sanitizer brings its own malloc and
// the two would compete for the same symbols.
#define ROUNDTRIP_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ROUNDTRIP_SANITIZED 1
#endif

namespace {

// Written from both threads, so it has to be atomic. A sanitized build compiles out its uses,
// hence the maybe_unused.
[[maybe_unused]] std::atomic<long> g_allocations{0};
std::atomic<bool> g_counting{false};

} // namespace

#ifndef ROUNDTRIP_SANITIZED
// Count every allocation of the process while the steady phase runs.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
// This definition takes the place of the C library's malloc for the whole process, so allocations
// inside the transport and the standard library count too. It forwards to glibc's __libc_malloc;
// calling malloc here would recurse without end. Relaxed order is enough because the counter
// guards no other data.
extern "C" void *malloc(size_t n)
{
    if (g_counting.load(std::memory_order_relaxed)) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t a, size_t b)
{
    if (g_counting.load(std::memory_order_relaxed)) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    return __libc_calloc(a, b);
}
// A resize counts as one allocation whether the block grows in place or moves. Since free is not
// replaced, the total is a number of calls, not of live blocks.
extern "C" void *realloc(void *p, size_t n)
{
    if (g_counting.load(std::memory_order_relaxed)) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    return __libc_realloc(p, n);
}
#endif

namespace {

constexpr long kWarmup = 1000;
long g_total = 0;

// Fields go out high byte first, whatever the host's byte order. Type 3, length 16 and id 258
// become 00 03 00 10 00 00 01 02.
void put_header(unsigned char *f, uint16_t type, uint16_t len, uint32_t id)
{
    f[0] = static_cast<unsigned char>(type >> 8);
    f[1] = static_cast<unsigned char>(type);
    f[2] = static_cast<unsigned char>(len >> 8);
    f[3] = static_cast<unsigned char>(len);
    f[4] = static_cast<unsigned char>(id >> 24);
    f[5] = static_cast<unsigned char>(id >> 16);
    f[6] = static_cast<unsigned char>(id >> 8);
    f[7] = static_cast<unsigned char>(id);
}

// Server: reads a 16-byte request with two exact reads and answers with one
// send, as the server library does.
int server_read(message_server *, message_entry *me, int fd)
{
    unsigned char f[16];
    // Anything short of 8 bytes in either half gives up with -6, so a reply is never built from a
    // partly filled array.
    if (readn(fd, f, 8) != 8 || readn(fd, f + 8, 8) != 8) {
        return -6;
    }
    // Only the low byte of the type changes; length, id and body go back just as they came.
    f[1] = 4; // reply type
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
    // end the process by default.
    if (send(me->fd, f, sizeof f, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof f)) {
        return -11;
    }
    return 8;
}

// Reached through mc->user and touched by the client's callbacks while its loop runs; main reads
// done only after joining that thread.
struct client_state {
    tavo_master *m;
    long done = 0;
    uint32_t next_id = 1;
};

// Takes the next id, starting at 1, and leaves the 8 body bytes zero.
int send_request(message_client *mc)
{
    auto *st = static_cast<client_state *>(mc->user);
    unsigned char f[16] = {};
    put_header(f, 3, 16, st->next_id++);
    return writen(mc->fd, f, sizeof f) == 16 ? 0 : -11;
}

// Sends the first request. From then on each reply read by client_read triggers the next one, so a
// single request is under way at a time.
int client_connected(message_client *mc) { return send_request(mc); }

int client_read(message_client *mc, void *, int fd)
{
    auto *st = static_cast<client_state *>(mc->user);
    unsigned char f[16];
    if (readn(fd, f, 8) != 8 || readn(fd, f + 8, 8) != 8) {
        return -6;
    }
    ++st->done;
    // Counting starts at reply 1000, before request 1001 is sent, and ends on the last reply. With
    // the default total it runs from reply 1000 to reply 101000, which covers exactly 100000 round
    // trips.
    if (st->done == kWarmup) {
        g_counting.store(true);
    }
    if (st->done == kWarmup + g_total) {
        g_counting.store(false);
        tavo_master_stop(st->m);
        return 8;
    }
    return send_request(mc) < 0 ? -11 : 8;
}

} // namespace

int main(int argc, char **argv)
{
    g_total = argc > 1 ? std::atol(argv[1]) : 100000;
    // The process id in the path keeps runs side by side from sharing a socket.
    std::string path = std::string("/tmp/tavo_roundtrip.") + std::to_string(getpid()) + ".sock";

    tavo_master *sm = tavo_master_create();
    message_server *ms = message_server_create(sm, path.c_str(), 0, 0);
    message_server_set_callback(ms, MESSAGE_CB_READABLE,
                                reinterpret_cast<message_callback>(&server_read));
    if (message_server_start(ms) != 0) {
        std::fprintf(stderr, "cannot listen on %s\n", path.c_str());
        return 1;
    }
    // The server is started before either thread exists, so the client's connect below finds a
    // socket already listening.
    std::thread server([sm] { tavo_master_run(sm); });

    client_state st;
    st.m = tavo_master_create();
    message_client *mc = message_client_create(st.m, 0, 0, 0);
    // Must be set before the client starts, as both client callbacks cast this pointer without
    // checking it.
    mc->user = &st;
    message_client_set_style_domain(mc, path.c_str());
    message_client_set_callback(mc, MESSAGE_CB_CONNECTED,
                                reinterpret_cast<message_callback>(&client_connected));
    message_client_set_callback(mc, MESSAGE_CB_READABLE,
                                reinterpret_cast<message_callback>(&client_read));
    if (message_client_start(mc) != 0) {
        std::fprintf(stderr, "cannot connect\n");
        return 1;
    }
    std::thread client([&] { tavo_master_run(st.m); });
    client.join();

    // The client thread has ended by itself through client_read, but the server's loop has to be
    // told to stop. Both threads are joined before anything is deleted, and each master outlives
    // the client or server created on it.
    tavo_master_stop(sm);
    server.join();
    message_client_delete(mc);
    message_server_delete(ms);
    tavo_master_destroy(st.m);
    tavo_master_destroy(sm);

    std::printf("round trips: %ld (after %ld warm-up)\n", g_total, kWarmup);
#ifndef ROUNDTRIP_SANITIZED
    std::printf("allocations in the steady phase: %ld\n", g_allocations.load());
#else
    std::printf("allocations: not counted under the address sanitizer\n");
#endif
    // Fails the run if the client's loop ended before the full number of replies came in.
    return st.done == kWarmup + g_total ? 0 : 1;
}
