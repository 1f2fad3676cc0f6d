// System calls per round trip, counted by strace on a fixed number of round
// trips: the bench runs itself under `strace -f -ff` twice, with N and 2N
// round trips, and divides the difference by N, so that start-up and
// shutdown cancel out.
#ifndef BENCH_SYSCALL_COUNT_H
#define BENCH_SYSCALL_COUNT_H

#include <cstdio>
#include <map>
#include <string>

#include "options.h"
#include "system.h"

namespace bench {

struct SyscallFigures {
    double client_total = 0;
    double server_total = 0;
    std::map<std::string, double> client; // per round trip, by call
    std::map<std::string, double> server;
};

bool count_syscalls(const SystemInfo &system, const Options &options, const std::string &run_dir,
                    SyscallFigures *out, std::string *error);
void print_syscalls(std::FILE *out, const char *system, const SyscallFigures &f);

// The --syscall-probe mode: one client, a fixed count of round trips, then
// the thread ids of both processes on stdout.
int syscall_probe_main(const Options &options);

} // namespace bench

#endif
