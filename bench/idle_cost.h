// What a busy-polling server costs with no traffic: the server process's
// CPU time over a quiet interval after a burst of round trips.
#ifndef BENCH_IDLE_COST_H
#define BENCH_IDLE_COST_H

#include <cstdio>
#include <string>

#include "options.h"
#include "system.h"

namespace bench {

bool run_idle_cost(const SystemInfo &system, const Options &options, const std::string &run_dir,
                   std::FILE *out);

} // namespace bench

#endif
