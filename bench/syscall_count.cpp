/*
 * Measures system calls per round trip by comparing two traced runs of different length. In the
 * outer process, count_syscalls has probe run the bench under strace twice; the traced process
 * goes through syscall_probe_main, which drives the closed loop and prints its thread ids. Those
 * ids come back through run_probe and pick which trace files count_file tallies, client and server
 * apart. per_round_trip then turns the two tallies into figures that print_syscalls writes out.
 */
#include "syscall_count.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include "closed_loop.h"
#include "probe_run.h"
#include "server_process.h"

namespace bench {
namespace {

constexpr int kProbeLimitMs = 180000;

// Tries fixed locations rather than PATH; the first executable one wins, and path is left as it
// was when none is found.
bool find_strace(std::string *path)
{
    for (const char *p : {"/usr/bin/strace", "/bin/strace", "/usr/local/bin/strace"}) {
        if (access(p, X_OK) == 0) {
            *path = p;
            return true;
        }
    }
    return false;
}

using Counts = std::map<std::string, uint64_t>;

// The calls in one thread's trace; in a client thread's (one that marks
// its window), only those between its marks.
void count_file(const std::string &path, Counts *counts)
{
    std::vector<std::string> lines;
    {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
    }
    // With no marks in the file, as in a server thread's trace, the range stays the whole file.
    size_t begin = 0, end = lines.size();
    // strace prints string arguments in quotes, so including them matches the mark as a whole
    // argument and not as part of a longer one.
    const std::string start_mark = std::string("\"") + kWindowStartMark + "\"";
    const std::string end_mark = std::string("\"") + kWindowEndMark + "\"";
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(start_mark) != std::string::npos) begin = i + 1;
        if (lines[i].find(end_mark) != std::string::npos) end = i;
    }
    for (size_t i = begin; i < end; ++i) {
        const std::string &line = lines[i];
        if (line.empty() || line.rfind("+++", 0) == 0 || line.rfind("---", 0) == 0 ||
            line.rfind("<...", 0) == 0) {
            continue; // exit and signal notes; the second half of a split call
        }
        // The call's name is what stands before the first parenthesis: "read(5, ..." adds one to
        // "read". A call split in two is counted by its first half, which still has the name.
        const size_t paren = line.find('(');
        if (paren == std::string::npos || paren == 0) continue;
        ++(*counts)[line.substr(0, paren)];
    }
}

struct ProbeCounts {
    Counts client;
    Counts server;
};

bool probe(const SystemInfo &system, const Options &options, const std::string &run_dir,
           uint64_t round_trips, ProbeCounts *out, std::string *error)
{
    std::string strace;
    if (!find_strace(&strace)) {
        *error = "strace not found: install the Debian package strace";
        return false;
    }
    // The round-trip count in the name keeps the traces of the two runs apart.
    const std::string prefix =
        run_dir + "/strace." + system.name + "." + std::to_string(round_trips);
    // With -ff and -o, strace writes one file per thread, named prefix.tid; the lookups by thread
    // id below depend on that.
    std::vector<std::string> args = {strace, "-f", "-ff", "-qq", "-o", prefix};
    for (std::string &a : probe_arguments(system, options, round_trips)) args.push_back(a);
    std::vector<int> client, server;
    if (!run_probe(args, kProbeLimitMs, &client, &server, error)) return false;
    // The first client thread only runs the harness (its waits for the
    // window's start and end): left out.
    for (size_t i = 1; i < client.size(); ++i) {
        count_file(prefix + "." + std::to_string(client[i]), &out->client);
    }
    for (int t : server) count_file(prefix + "." + std::to_string(t), &out->server);
    // The traces are large; only the counts are kept.
    if (DIR *d = opendir(run_dir.c_str())) {
        // The closing dot keeps out the traces of a system whose name merely begins with this one.
        const std::string base = "strace." + std::string(system.name) + ".";
        while (dirent *e = readdir(d)) {
            if (std::strncmp(e->d_name, base.c_str(), base.size()) == 0) {
                unlink((run_dir + "/" + e->d_name).c_str());
            }
        }
        closedir(d);
    }
    return true;
}

// Start-up calls cancel in the subtraction: 2010 reads in small and 4010 in large, with extra
// 2000, give 1.00. extra must not be zero.
std::map<std::string, double> per_round_trip(const Counts &small, const Counts &large,
                                             uint64_t extra, double *total)
{
    std::map<std::string, double> out;
    *total = 0;
    for (const auto &[name, n] : large) {
        const auto it = small.find(name);
        const double d = static_cast<double>(n) - (it == small.end() ? 0.0 : it->second);
        const double per = d / static_cast<double>(extra);
        *total += per;
        // Figures that would print as 0.00 are dropped from the list but stay in the total: 4 more
        // calls over 2000 round trips is 0.002.
        if (per >= 0.005 || per <= -0.005) out[name] = per;
    }
    return out;
}

} // namespace

bool count_syscalls(const SystemInfo &system, const Options &options, const std::string &run_dir,
                    SyscallFigures *out, std::string *error)
{
    const uint64_t n1 = 2000, n2 = 4000;
    ProbeCounts small, large;
    if (!probe(system, options, run_dir, n1, &small, error) ||
        !probe(system, options, run_dir, n2, &large, error)) {
        return false;
    }
    const unsigned c = options.clients.front();
    // The divisor is what the two windows hold for this client count, which need not be n2 - n1.
    const uint64_t extra = window_round_trips(n2, c) - window_round_trips(n1, c);
    out->client = per_round_trip(small.client, large.client, extra, &out->client_total);
    out->server = per_round_trip(small.server, large.server, extra, &out->server_total);
    return true;
}

void print_syscalls(std::FILE *out, const char *system, const SyscallFigures &f)
{
    auto side = [&](const char *name, double total, const std::map<std::string, double> &calls) {
        std::fprintf(out, "  %-10s %-6s %5.2f per round trip:", system, name, total);
        for (const auto &[call, n] : calls) std::fprintf(out, " %s %.2f", call.c_str(), n);
        std::fprintf(out, "\n");
    };
    side("client", f.client_total, f.client);
    side("server", f.server_total, f.server);
}

int syscall_probe_main(const Options &options)
{
    const SystemInfo *system = find_system(options.syscall_probe);
    const char *run_dir = std::getenv("TMPDIR");
    if (system == nullptr || system->connect == nullptr || run_dir == nullptr) {
        std::printf("unknown or unavailable system, or no TMPDIR\n");
        return 2;
    }
    ServerProcess server;
    std::string error;
    const std::string endpoint = system->endpoint(run_dir);
    RunConfig cfg = make_run_config(*system, options, options.clients.front(), nullptr);
    // Without marks in the client traces, count_file would take in start-up and shutdown as well.
    cfg.mark_window = true;
    if (!server.start(*system, endpoint, options.timeout_ms, &error, cfg.launch)) {
        std::printf("%s\n", error.c_str());
        return 1;
    }
    std::vector<int> client_tids, server_tids;
    // Collected from inside the run, before server.stop(), because /proc lists only threads that
    // still exist.
    cfg.after_window = [&] {
        // This thread (the process's id) first: it only runs the harness.
        client_tids.push_back(getpid());
        if (DIR *d = opendir("/proc/self/task")) {
            while (dirent *e = readdir(d)) {
                const int tid = std::atoi(e->d_name);
                if (e->d_name[0] != '.' && tid != getpid()) client_tids.push_back(tid);
            }
            closedir(d);
        }
        server.tasks(&server_tids, &error);
    };
    RunResult r = run_closed_loop(*system, endpoint, server, cfg);
    server.stop();
    // A run without ids counts as failed even if its round trips succeeded, since the ids are what
    // selects the traces.
    if (!r.ok || client_tids.empty() || server_tids.empty()) {
        std::printf("%s\n", r.ok ? error.c_str() : r.error.c_str());
        return 1;
    }
    // For "client 100 101" and "server 200", probe reads the traces of 101 and 200 and skips 100,
    // so the order of the client ids matters.
    std::printf("client");
    for (int t : client_tids) std::printf(" %d", t);
    std::printf("\nserver");
    for (int t : server_tids) std::printf(" %d", t);
    std::printf("\n");
    return 0;
}

} // namespace bench
