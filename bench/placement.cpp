/*
 * Decides which CPUs the server and the clients of a run get, and applies that to threads.
 * plan_cpus splits the CPUs the process may use into a server list and a client list, and
 * pin_this_thread turns such a list into an affinity mask for its caller. The text functions
 * convert a list to and from a compact form. The stored server list is process-wide and has no
 * lock, so it must be set before other threads read it.
 */
#include "placement.h"

#include <cerrno>
#include <cstdlib>

#include <pthread.h>
#include <sched.h>

namespace bench {

const char *placement_name(Placement p)
{
    switch (p) {
    case Placement::apart: return "apart";
    case Placement::together: return "together";
    case Placement::free: return "free";
    }
    return "?";
}

bool parse_placement(const std::string &text, Placement *out)
{
    // Compares with placement_name, so the words accepted and printed cannot drift apart. A new
    // enumerator must be added to this loop too.
    for (Placement p : {Placement::apart, Placement::together, Placement::free}) {
        if (text == placement_name(p)) {
            *out = p;
            return true;
        }
    }
    return false;
}

std::vector<int> usable_cpus()
{
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 is the calling thread. Failure gives an empty list, which plan_cpus turns into an
    // error.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

bool plan_cpus(Placement p, unsigned server_loops, CpuPlan *out, std::string *why)
{
    *out = CpuPlan{};
    if (p == Placement::free) return true;
    const std::vector<int> cpus = usable_cpus();
    if (cpus.empty()) {
        *why = "cannot read the CPUs this process may use";
        return false;
    }
    if (p == Placement::together) {
        out->server = {cpus[0]};
        out->clients = {cpus[0]};
        return true;
    }
    // With 2 loops the server takes 3 CPUs and at least 4 are needed: out of 0-5, the server gets
    // 0-2 and the clients 3-5.
    const size_t server_count = static_cast<size_t>(server_loops) + 1;
    if (cpus.size() < server_count + 1) {
        *why = "placement apart needs " + std::to_string(server_count + 1) + " CPUs, " +
               std::to_string(cpus.size()) + " usable";
        return false;
    }
    out->server.assign(cpus.begin(), cpus.begin() + static_cast<long>(server_count));
    out->clients.assign(cpus.begin() + static_cast<long>(server_count), cpus.end());
    return true;
}

bool pin_this_thread(const std::vector<int> &cpus)
{
    if (cpus.empty()) return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) {
        if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(cpu, &set);
    }
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

bool pin_this_thread(int cpu) { return pin_this_thread(std::vector<int>{cpu}); }

std::string cpu_list_text(const std::vector<int> &cpus)
{
    std::string text;
    // Each pass takes one run of consecutive numbers: for 0,1,2,3,7 the first ends at j = 3 and
    // gives "0-3", the second adds ",7".
    for (size_t i = 0; i < cpus.size();) {
        size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
        if (!text.empty()) text += ',';
        text += std::to_string(cpus[i]);
        if (j > i) text += '-' + std::to_string(cpus[j]);
        i = j + 1;
    }
    return text;
}

bool parse_cpu_list(const std::string &text, std::vector<int> *out)
{
    out->clear();
    const char *p = text.c_str();
    while (*p != '\0') {
        char *end = nullptr;
        errno = 0;
        const long first = std::strtol(p, &end, 10);
        // end == p means there were no digits. The upper bound also keeps the range loop below
        // short.
        if (end == p || errno != 0 || first < 0 || first >= CPU_SETSIZE) return false;
        long last = first;
        p = end;
        if (*p == '-') {
            last = std::strtol(p + 1, &end, 10);
            if (end == p + 1 || errno != 0 || last < first || last >= CPU_SETSIZE) return false;
            p = end;
        }
        for (long c = first; c <= last; ++c) out->push_back(static_cast<int>(c));
        if (*p == ',') ++p;
        else if (*p != '\0') return false;
    }
    return !out->empty();
}

namespace {
std::vector<int> g_server_cpus;
}

const std::vector<int> &server_cpus() { return g_server_cpus; }
void set_server_cpus(std::vector<int> cpus) { g_server_cpus = std::move(cpus); }

} // namespace bench
