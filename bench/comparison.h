// The side-by-side comparison: every system at every client count,
// repeated and interleaved, summarised by the median of the repeats.
#ifndef BENCH_COMPARISON_H
#define BENCH_COMPARISON_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "closed_loop.h"
#include "options.h"
#include "system.h"

namespace bench {

// One fresh server process, one closed-loop run, the server stopped again.
RunResult run_once(const SystemInfo &system, const std::string &run_dir, const RunConfig &config);

struct Row {
    std::string system;
    unsigned clients = 0;
    std::string placement;     // where its threads ran (apart, together, free)
    std::string server_cpus;   // the CPUs the server process was pinned to ("any": none)
    uint32_t busy_poll_us = 0; // the window its event loops polled (pwd_policy)
    std::vector<RunResult> repeats; // successful runs only
    unsigned failures = 0;
    std::string last_error;
    double rate = 0, rate_min = 0, rate_max = 0;
    double p50_us = 0, p99_us = 0, server_cpu_us = 0;
    double server_allocs = 0, client_allocs = 0;
    double server_sys_us = 0, server_user_us = 0, server_switches = 0;
    double server_busy_cpus = 0, server_threads = 0;
    double client_cpu_us = 0;
};

std::vector<Row> run_comparison(const std::vector<const SystemInfo *> &systems,
                                const Options &options, const std::string &run_dir);
void print_table(std::FILE *out, const std::vector<Row> &rows, bool allocs_counted);
// Where the server's time goes: kernel share and context switches.
void print_server_detail(std::FILE *out, const std::vector<Row> &rows);
void print_targets(std::FILE *out, const std::vector<Row> &rows);
// The sharded raw servers against one loop and against raw_uds.
void print_scaling(std::FILE *out, const std::vector<Row> &rows);
void print_json(std::FILE *out, const std::vector<Row> &rows);

} // namespace bench

#endif
