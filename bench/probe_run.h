// Running this binary again as a probe under a tracer (strace, callgrind):
// the probe runs one closed loop with a fixed number of round trips and
// prints the thread ids of its client process and of its server process,
// so the tracer's per-thread or per-process output can be told apart.
#ifndef BENCH_PROBE_RUN_H
#define BENCH_PROBE_RUN_H

#include <string>
#include <vector>

#include "options.h"
#include "system.h"

namespace bench {

std::string self_exe();

// The probe's own arguments: --syscall-probe with the system, the round
// trips and what options says of warm-up, timeout, one client, placement
// and busy-poll window.
std::vector<std::string> probe_arguments(const SystemInfo &system, const Options &options,
                                         uint64_t round_trips);

// Runs argv (a tracer wrapping the probe) within limit_ms and reads the
// probe's report of its threads (the client process's main thread, whose
// id is the process's, first); false with *error set when it fails,
// overruns (it is killed then) or does not report them.
bool run_probe(const std::vector<std::string> &argv, int limit_ms, std::vector<int> *client_tids,
               std::vector<int> *server_tids, std::string *error);

} // namespace bench

#endif
