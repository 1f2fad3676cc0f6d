/*
 * Runs the probe under callgrind at two lengths and turns the profiles into instructions per round
 * trip for the client and the server. count_instructions adapts the options and calls probe twice;
 * probe starts valgrind, assigns the profile files in run_dir to a side by the process ID in their
 * names, and sums them per object. per_round_trip then subtracts the short run from the long one,
 * and classify folds the objects into library, libc and other. A failure in either run ends the
 * count with the reason in *error.
 */
#include "instruction_cost.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include "closed_loop.h"
#include "probe_run.h"

namespace bench {
namespace {

// Slow under callgrind: generous bounds for a probe and its connects.
constexpr int kProbeLimitMs = 600000;
constexpr int kProbeTimeoutMs = 60000;

bool find_valgrind(std::string *path)
{
    for (const char *p : {"/usr/bin/valgrind", "/usr/local/bin/valgrind"}) {
        if (access(p, X_OK) == 0) {
            *path = p;
            return true;
        }
    }
    return false;
}

// Self cost (instructions) of every object in one callgrind output file,
// written with --compress-strings=no.  Cost lines belong to the current
// "ob="; the line after "calls=" is the inclusive cost of a call, counted
// by the callee already.
using ObjectCosts = std::map<std::string, double>;

bool read_callgrind(const std::string &path, ObjectCosts *out)
{
    std::ifstream in(path);
    if (!in) return false;
    std::string line, object = "???";
    bool call_cost_next = false;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const char c = line[0];
        if (call_cost_next) {
            call_cost_next = false;
            continue;
        }
        // Matched at the start of the line, so a callee's "cob=" line does not change the current
        // object.
        if (line.rfind("ob=", 0) == 0) {
            object = line.substr(3);
        } else if (line.rfind("calls=", 0) == 0) {
            call_cost_next = true;
        } else if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '*') {
            // The position comes before the space and the instruction count after it: "12 340"
            // adds 340 to the current object.
            const size_t space = line.find(' ');
            if (space != std::string::npos) {
                (*out)[object] += std::strtod(line.c_str() + space + 1, nullptr);
            }
        }
    }
    return true;
}

SideCost classify(const ObjectCosts &costs)
{
    SideCost s;
    for (const auto &[object, ir] : costs) {
        const std::string base = object.substr(object.rfind('/') + 1);
        s.total += ir;
        if (base.rfind("libpwd_policy.so", 0) == 0 || base.rfind("libtavo.so", 0) == 0) {
            s.library += ir;
        } else if (base.rfind("libc.so", 0) == 0) {
            s.libc += ir;
        } else {
            s.other += ir;
        }
    }
    return s;
}

struct ProbeCosts {
    ObjectCosts client;
    ObjectCosts server;
};

bool probe(const SystemInfo &system, const Options &options, const std::string &run_dir,
           uint64_t round_trips, ProbeCosts *out, std::string *error)
{
    std::string valgrind;
    if (!find_valgrind(&valgrind)) {
        *error = "valgrind not found: install the Debian package valgrind";
        return false;
    }
    const std::string prefix =
        run_dir + "/callgrind." + system.name + "." + std::to_string(round_trips);
    std::vector<std::string> args = {valgrind,
                                     "--tool=callgrind",
                                     "--trace-children=yes",
                                     "--compress-strings=no",
                                     "--compress-pos=no",
                                     "--quiet",
                                     "--callgrind-out-file=" + prefix + ".%p"};
    // valgrind takes what follows its own options as the program to run, so the probe's arguments
    // must come last.
    for (std::string &a : probe_arguments(system, options, round_trips)) args.push_back(a);
    std::vector<int> client, server;
    const bool ran = run_probe(args, kProbeLimitMs, &client, &server, error);
    bool read_all = ran;
    if (DIR *d = opendir(run_dir.c_str())) {
        // The final dot keeps the files of 2000 round trips apart from those of 20000, and atoi
        // below starts right after it, at the process ID.
        const std::string base = "callgrind." + std::string(system.name) + "." +
                                 std::to_string(round_trips) + ".";
        while (dirent *e = readdir(d)) {
            if (std::strncmp(e->d_name, base.c_str(), base.size()) != 0) continue;
            const std::string path = run_dir + "/" + e->d_name;
            const int pid = std::atoi(e->d_name + base.size());
            ObjectCosts *side = nullptr;
            if (std::find(client.begin(), client.end(), pid) != client.end()) side = &out->client;
            if (std::find(server.begin(), server.end(), pid) != server.end()) side = &out->server;
            if (ran && side != nullptr && !read_callgrind(path, side)) read_all = false;
            // Deleted even when the run failed or the process belongs to neither side, so that no
            // stale profile is added to a later run.
            unlink(path.c_str());
        }
        closedir(d);
    }
    // Also catches a run_dir that could not be opened, since both maps are then still empty.
    if (ran && (out->client.empty() || out->server.empty())) {
        *error = "callgrind wrote no profile of the client or of the server";
        return false;
    }
    if (ran && !read_all) *error = "cannot read a callgrind profile";
    return read_all;
}

SideCost per_round_trip(const ObjectCosts &small, const ObjectCosts &large, uint64_t extra)
{
    ObjectCosts diff;
    for (const auto &[object, ir] : large) {
        const auto it = small.find(object);
        // An object absent from the short run counts as 0 there. With extra at 2000, counts of
        // 5000000 and 9000000 give 2000 per round trip.
        diff[object] = (ir - (it == small.end() ? 0.0 : it->second)) / static_cast<double>(extra);
    }
    return classify(diff);
}

} // namespace

bool count_instructions(const SystemInfo &system, const Options &options, unsigned clients,
                        const std::string &run_dir, InstructionCost *out, std::string *error)
{
    Options probe_options = options;
    probe_options.clients = {clients};
    // The warm-up only cancels out; under callgrind it is slow at 64 clients.
    probe_options.warmup = std::min(options.warmup, 20u);
    probe_options.busy_poll_us = 0; // a polling loop's count is the time it waited
    probe_options.placement = Placement::free;
    probe_options.timeout_ms = std::max(options.timeout_ms, kProbeTimeoutMs);
    const uint64_t n1 = 2000, n2 = 4000;
    ProbeCosts small, large;
    if (!probe(system, probe_options, run_dir, n1, &small, error) ||
        !probe(system, probe_options, run_dir, n2, &large, error)) {
        return false;
    }
    // The divisor comes from window_round_trips for this client count, not from n2 - n1 directly.
    const uint64_t extra = window_round_trips(n2, clients) - window_round_trips(n1, clients);
    out->client = per_round_trip(small.client, large.client, extra);
    out->server = per_round_trip(small.server, large.server, extra);
    return true;
}

void print_instruction_cost(std::FILE *out, const char *system, unsigned clients,
                            const InstructionCost &cost, double server_user_us,
                            double server_kernel_us)
{
    auto side = [&](const char *name, const SideCost &s) {
        std::fprintf(out, "  %-14s %7u %-6s %7.0f   %7.0f   %7.0f   %7.0f", system, clients, name,
                     s.total, s.library, s.libc, s.other);
    };
    side("client", cost.client);
    std::fprintf(out, "\n");
    side("server", cost.server);
    // The times belong to the server's line alone; a negative user time leaves out both columns.
    if (server_user_us >= 0) {
        std::fprintf(out, "   %8.2f   %8.2f", server_user_us, server_kernel_us);
    }
    std::fprintf(out, "\n");
}

} // namespace bench
