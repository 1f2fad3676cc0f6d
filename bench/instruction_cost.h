// User instructions per round trip, counted by callgrind: the bench runs
// its probe (one client, a fixed number of round trips) under
// `valgrind --tool=callgrind --trace-children=yes` twice, with N and 2N
// round trips, and divides the difference by the round trips it adds, so
// start-up and shutdown cancel out.  Deterministic where timing is not: a change to the hot path
// shows as a change of this figure.
#ifndef BENCH_INSTRUCTION_COST_H
#define BENCH_INSTRUCTION_COST_H

#include <cstdio>
#include <string>

#include "options.h"
#include "system.h"

namespace bench {

// One side's instructions per round trip, split by where they ran.
struct SideCost {
    double total = 0;
    double library = 0; // libpwd_policy and libtavo: the library and our platform
    double libc = 0;     // the C library (the system-call wrappers, memcpy)
    double other = 0;    // the program: the bench's loop, a handler, a peer library
};

struct InstructionCost {
    SideCost client;
    SideCost server;
};

// With the given number of clients (the figure then includes what a
// saturated server saves by batching).
bool count_instructions(const SystemInfo &system, const Options &options, unsigned clients,
                        const std::string &run_dir, InstructionCost *out, std::string *error);
// server_time: the server's user and kernel microseconds per round trip of
// a timed run beside the count (negative: not measured).
void print_instruction_cost(std::FILE *out, const char *system, unsigned clients,
                            const InstructionCost &cost, double server_user_us,
                            double server_kernel_us);

} // namespace bench

#endif
