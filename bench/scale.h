// The scale test: many idle connections on one client thread, the server's
// memory per connection, and what the crowd costs one active client.
#ifndef BENCH_SCALE_H
#define BENCH_SCALE_H

#include <cstdio>
#include <string>

#include "options.h"
#include "system.h"

namespace bench {

// False when the test could not be completed (the reason is printed).
bool run_scale(const SystemInfo &system, const Options &options, const std::string &run_dir,
               std::FILE *out);

} // namespace bench

#endif
