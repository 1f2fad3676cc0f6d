/*
 * Runs a command that wraps this same binary and learns from its stdout which thread ids belong to
 * the client and which to the server. probe_arguments builds the inner command line; run_probe
 * passes the complete command to run_captured, which collects stdout through a pipe until end of
 * file or the time limit and then reaps the child. A run counts only if the child exits with 0 and
 * both thread lists are filled.
 */
#include "probe_run.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace bench {
namespace {

// Runs argv with stdout captured, within limit_ms; false when it fails or
// overruns (it is killed then).
bool run_captured(const std::vector<std::string> &args, int limit_ms, std::string *output,
                  std::string *error)
{
    int out_pipe[2];
    // Both original ends close at exec; the copy that dup2 makes on fd 1 does not carry the flag,
    // so the child keeps just that one.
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
    // An inherited value was left out of the copy above and is appended here, so the child sees a
    // single ASAN_OPTIONS. env points into this string, which must stay unchanged until the spawn.
    std::string asan = "ASAN_OPTIONS=detect_leaks=0";
    if (const char *old = std::getenv("ASAN_OPTIONS")) asan += std::string(":") + old;
    env.push_back(asan.data());
    env.push_back(nullptr);
    pid_t pid = -1;
    // Unlike posix_spawnp this does not search PATH, so args[0] must be a path. The error is the
    // return value, not errno.
    int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // While the parent holds a write end, read cannot report end of file, even after the child has
    // exited.
    close(out_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        *error = "cannot run " + args[0] + ": " + std::strerror(rc);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    bool overran = false;
    for (;;) {
        // Recomputed on each pass, so neither signals nor a slow trickle of output can stretch the
        // limit.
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
    // Has to come before waitpid, which would otherwise block until the child ends by itself. The
    // wait is still needed after a kill, or a zombie remains.
    if (overran) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (overran) {
        *error = args[0] + " did not finish within " + std::to_string(limit_ms) + " ms";
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = "the probe failed (" + *output + ")";
        return false;
    }
    return true;
}

// Stops at the first word that is not a number: "12 13" gives {12, 13}.
std::vector<int> parse_tids(const std::string &line)
{
    std::vector<int> tids;
    std::istringstream in(line);
    int t = 0;
    while (in >> t) tids.push_back(t);
    return tids;
}

} // namespace

std::string self_exe()
{
    char buf[4096];
    // readlink adds no terminating zero, so one byte is kept back for it.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = '\0';
    return buf;
}

// options.clients must not be empty, since its first entry is read.
std::vector<std::string> probe_arguments(const SystemInfo &system, const Options &options,
                                         uint64_t round_trips)
{
    return {self_exe(),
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
}

bool run_probe(const std::vector<std::string> &argv, int limit_ms, std::vector<int> *client_tids,
               std::vector<int> *server_tids, std::string *error)
{
    std::string output;
    if (!run_captured(argv, limit_ms, &output, error)) return false;
    // "client <tids>\nserver <tids>\n"
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("client ", 0) == 0) *client_tids = parse_tids(line.substr(7));
        if (line.rfind("server ", 0) == 0) *server_tids = parse_tids(line.substr(7));
    }
    // Tests the caller's vectors, so they must be passed in empty: ids from an earlier run would
    // hide a missing report.
    if (client_tids->empty() || server_tids->empty()) {
        *error = "the probe did not report its threads: " + output;
        return false;
    }
    return true;
}

} // namespace bench
