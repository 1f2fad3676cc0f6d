// Where the threads of a run go.  apart: the server's loops each on a CPU
// of their own, one more CPU for the server process's other threads, and
// the clients on the remaining CPUs; together: server and clients on one
// CPU; free: wherever the kernel puts them.  The CPUs are those the bench
// may run on (its affinity, e.g. from taskset).
#ifndef BENCH_PLACEMENT_H
#define BENCH_PLACEMENT_H

#include <string>
#include <vector>

namespace bench {

enum class Placement { apart, together, free };

const char *placement_name(Placement p);
bool parse_placement(const std::string &text, Placement *out);

struct CpuPlan {
    // The server process's CPUs: its loops' CPUs first, then the one for
    // its other threads.  Empty: not pinned.
    std::vector<int> server;
    // Client thread i runs on clients[i % size].  Empty: not pinned.
    std::vector<int> clients;
};

// The plan for a server with server_loops event-loop threads; false with
// *why set when the machine has too few CPUs for it (then nothing is pinned).
bool plan_cpus(Placement p, unsigned server_loops, CpuPlan *out, std::string *why);

// The CPUs the bench may use, ascending.
std::vector<int> usable_cpus();
// Pins the calling thread to one CPU or to a set; false on failure.
bool pin_this_thread(int cpu);
bool pin_this_thread(const std::vector<int> &cpus);
// "0-3,7" and back.
std::string cpu_list_text(const std::vector<int> &cpus);
bool parse_cpu_list(const std::string &text, std::vector<int> *out);

// In the server process: the server CPUs of its plan (empty: not pinned).
const std::vector<int> &server_cpus();
void set_server_cpus(std::vector<int> cpus);

} // namespace bench

#endif
