// Command line of pwd-policy-bench.
#ifndef BENCH_OPTIONS_H
#define BENCH_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "placement.h"

namespace bench {

struct Options {
    std::vector<unsigned> clients{1, 8, 64};
    uint64_t round_trips = 40000; // per run, shared out over its clients
    std::vector<std::string> systems{"pwd_policy", "raw_uds", "zeromq", "nng"};
    unsigned repeats = 3;
    unsigned warmup = 200;
    int timeout_ms = 5000;
    bool json = false;
    unsigned scale = 0;         // connections of the scale test; 0: none
    bool syscalls = false;      // count system calls per round trip (strace)
    bool cost = false;          // only instructions per round trip (callgrind)
    bool systems_given = false; // --systems was on the command line
    Placement placement = Placement::apart;
    uint32_t busy_poll_us = 0;  // pwd_policy's masters, both sides; 0: off
    // Internal modes: the server process and the probe run under strace.
    std::string serve;
    std::string endpoint;
    std::string syscall_probe;
    std::vector<int> server_cpus; // the server process's CPUs (--serve)
};

// Parses argv; on a usage error prints it and returns false with *exit_code.
bool parse_options(int argc, char **argv, Options *out, int *exit_code);

} // namespace bench

#endif
