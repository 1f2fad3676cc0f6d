// The closed loop: each client thread opens its own connection, sends a
// request, waits for the reply and repeats.  All clients start together
// after a warm-up; the window from the start to the last client's last
// reply is what is measured.
#ifndef BENCH_CLOSED_LOOP_H
#define BENCH_CLOSED_LOOP_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "options.h"
#include "server_process.h"
#include "system.h"

namespace bench {

struct RunConfig {
    unsigned clients = 1;
    uint64_t round_trips = 40000; // in total, shared out over the clients
    unsigned warmup = 200;        // per client, before the window
    int timeout_ms = 5000;        // per round trip and per connect
    int run_limit_ms = 120000;    // the whole run
    // Placement: the server process's launch, client thread i on
    // client_cpus[i % size] (empty: not pinned), and its name for the rows.
    ServerLaunch launch;
    std::vector<int> client_cpus;
    std::string placement = "free";
    // Called after the window, while every client thread and connection
    // is still alive (the syscall probe lists the threads there).
    std::function<void()> after_window;
    // Each client thread marks the start and the end of its window in its
    // system-call trace (kWindowStartMark, kWindowEndMark): the calls the
    // harness makes around the window (the futex waits of its start and
    // finish) stay out of the count.
    bool mark_window = false;
};

// The marks: a write of the text to descriptor -1, which fails with EBADF
// and does nothing else.
extern const char kWindowStartMark[];
extern const char kWindowEndMark[];

struct RunResult {
    bool ok = false;
    std::string error;
    uint64_t round_trips = 0;
    double seconds = 0;
    double round_trips_per_s = 0;
    double p50_us = 0;
    double p99_us = 0;
    // The server's CPU (its process and helper processes) per round trip,
    // the kernel's part of it, and CPUs it kept busy on average over the
    // window (CPU time / wall time): above 1 when a peer's threads work
    // beside its loop.
    double server_cpu_us_per_rt = 0;
    double server_sys_us_per_rt = 0;
    double server_busy_cpus = 0;
    unsigned server_threads = 0;           // at the end of the window
    double server_switches_per_rt = 0;     // context switches of the server
    double server_allocs_per_rt = 0;
    double client_allocs_per_rt = 0; // the whole client process
    double client_cpu_us_per_rt = 0; // CPU time of the whole client process
};

// The round trips a run of round_trips shared by clients makes in its
// window: every client the same number of them, at least one.
uint64_t window_round_trips(uint64_t round_trips, unsigned clients);

RunResult run_closed_loop(const SystemInfo &system, const std::string &endpoint,
                          ServerProcess &server, const RunConfig &config);

// The configuration of a run of system with the given clients, its
// placement and busy-poll window as options say.  A placement the machine
// cannot give falls back to free, with a line on out.
RunConfig make_run_config(const SystemInfo &system, const Options &options, unsigned clients,
                          std::FILE *out);

} // namespace bench

#endif
