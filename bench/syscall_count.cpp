#include "syscall_count.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "closed_loop.h"
#include "server_process.h"

extern char **environ;

namespace bench {
namespace {

constexpr int kProbeLimitMs = 180000;

std::string self_exe()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = '\0';
    return buf;
}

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

// Runs argv with stdout captured, within limit_ms; false when it fails or
// overruns (it is killed then).
bool run_captured(const std::vector<std::string> &args, int limit_ms, std::string *output,
                  std::string *error)
{
    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // LeakSanitizer cannot run under ptrace; in sanitizer builds the probe
    // runs without it (its leaks are checked by every other run).
    std::vector<char *> env;
    for (char **e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.push_back(*e);
    }
    std::string asan = "ASAN_OPTIONS=detect_leaks=0";
    if (const char *old = std::getenv("ASAN_OPTIONS")) asan += std::string(":") + old;
    env.push_back(asan.data());
    env.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        *error = "cannot run " + args[0] + ": " + std::strerror(rc);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    bool overran = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            overran = true;
            break;
        }
        pollfd p{out_pipe[0], POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            overran = n == 0;
            break;
        }
        char buf[4096];
        ssize_t r = read(out_pipe[0], buf, sizeof buf);
        if (r <= 0) break;
        output->append(buf, static_cast<size_t>(r));
    }
    close(out_pipe[0]);
    if (overran) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (overran) {
        *error = args[0] + " did not finish within " + std::to_string(limit_ms) + " ms";
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = "the probe under strace failed (" + *output + ")";
        return false;
    }
    return true;
}

std::vector<int> parse_tids(const std::string &line)
{
    std::vector<int> tids;
    std::istringstream in(line);
    int t = 0;
    while (in >> t) tids.push_back(t);
    return tids;
}

using Counts = std::map<std::string, uint64_t>;

void count_file(const std::string &path, Counts *counts)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line.rfind("+++", 0) == 0 || line.rfind("---", 0) == 0 ||
            line.rfind("<...", 0) == 0) {
            continue; // exit and signal notes; the second half of a split call
        }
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
    const std::string prefix =
        run_dir + "/strace." + system.name + "." + std::to_string(round_trips);
    std::vector<std::string> args = {strace,
                                     "-f",
                                     "-ff",
                                     "-qq",
                                     "-o",
                                     prefix,
                                     self_exe(),
                                     "--syscall-probe",
                                     system.name,
                                     "--round-trips",
                                     std::to_string(round_trips),
                                     "--warmup",
                                     std::to_string(options.warmup),
                                     "--timeout-ms",
                                     std::to_string(options.timeout_ms),
                                     "--clients",
                                     std::to_string(options.clients.front()),
                                     "--placement",
                                     placement_name(options.placement),
                                     "--busy-poll",
                                     std::to_string(options.busy_poll_us)};
    std::string output;
    if (!run_captured(args, kProbeLimitMs, &output, error)) return false;
    // "client <tids>\nserver <tids>\n"
    std::istringstream lines(output);
    std::string line;
    std::vector<int> client, server;
    while (std::getline(lines, line)) {
        if (line.rfind("client ", 0) == 0) client = parse_tids(line.substr(7));
        if (line.rfind("server ", 0) == 0) server = parse_tids(line.substr(7));
    }
    if (client.empty() || server.empty()) {
        *error = "the probe did not report its threads: " + output;
        return false;
    }
    for (int t : client) count_file(prefix + "." + std::to_string(t), &out->client);
    for (int t : server) count_file(prefix + "." + std::to_string(t), &out->server);
    // The traces are large; only the counts are kept.
    if (DIR *d = opendir(run_dir.c_str())) {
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
    out->client = per_round_trip(small.client, large.client, n2 - n1, &out->client_total);
    out->server = per_round_trip(small.server, large.server, n2 - n1, &out->server_total);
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
    if (!server.start(*system, endpoint, options.timeout_ms, &error, cfg.launch)) {
        std::printf("%s\n", error.c_str());
        return 1;
    }
    std::vector<int> client_tids, server_tids;
    cfg.after_window = [&] {
        if (DIR *d = opendir("/proc/self/task")) {
            while (dirent *e = readdir(d)) {
                if (e->d_name[0] != '.') client_tids.push_back(std::atoi(e->d_name));
            }
            closedir(d);
        }
        server.tasks(&server_tids, &error);
    };
    RunResult r = run_closed_loop(*system, endpoint, server, cfg);
    server.stop();
    if (!r.ok || client_tids.empty() || server_tids.empty()) {
        std::printf("%s\n", r.ok ? error.c_str() : r.error.c_str());
        return 1;
    }
    std::printf("client");
    for (int t : client_tids) std::printf(" %d", t);
    std::printf("\nserver");
    for (int t : server_tids) std::printf(" %d", t);
    std::printf("\n");
    return 0;
}

} // namespace bench
