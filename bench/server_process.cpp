/*
 * Runs both ends of a line-based text protocol between the bench and a server kept in a child
 * process. On the bench's side, start() launches this same binary with pipes as its stdin and
 * stdout, waits for a "ready" line, then sample() and tasks() each send one command and read one
 * line back. On the child's side, serve_main() builds the server, runs its loop on a second thread
 * and answers commands on the first, with figures the helpers collect mostly from /proc. Shutdown
 * goes through "stop" or the closing of the pipe, and the bench reaps the child.
 */
#include "server_process.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "alloc_counter.h"
#include "placement.h"
#include "probe_run.h"

// POSIX leaves this declaration to the program. It goes to posix_spawn so that the server inherits
// the bench's environment.
extern char **environ;

namespace bench {
namespace {

// Reads one line (up to '\n') within timeout_ms; no allocation.
bool read_line(int fd, char *buf, size_t size, int timeout_ms)
{
    size_t have = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // One place is kept for the terminator: a 64-byte buffer takes at most 62 characters and their
    // newline. A longer line returns false.
    while (have + 1 < size) {
        // Recomputed on every turn from a fixed deadline, so neither interrupted polls nor a line
        // that trickles in can stretch the total wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // One byte at a time, so that nothing past the newline is consumed: there is no buffer
        // that would carry it over to the next call.
        ssize_t r = read(fd, buf + have, 1);
        // End of file lands here too, which is how either side notices that the other has gone,
        // without waiting for the deadline.
        if (r <= 0) return false;
        if (buf[have] == '\n') {
            buf[have] = '\0';
            return true;
        }
        ++have;
    }
    return false;
}

bool write_all(int fd, const char *buf, size_t len)
{
    // A pipe may accept only part of the data, so the pointer and the length advance by what was
    // taken until nothing is left.
    while (len > 0) {
        ssize_t w = write(fd, buf, len);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        buf += w;
        len -= static_cast<size_t>(w);
    }
    return true;
}

// Resident memory is the second field of statm, counted in pages: 2500 pages of 4096 bytes give
// 10240000. Returns 0 when the file can't be read or parsed.
uint64_t rss_bytes()
{
    int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[128];
    ssize_t r = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (r <= 0) return 0;
    buf[r] = '\0';
    unsigned long long size = 0, resident = 0;
    if (std::sscanf(buf, "%llu %llu", &size, &resident) != 2) return 0;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// Covers all threads of this process but not its children, whose time serve_main() adds from
// process_stat().
uint64_t process_cpu_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// The live child processes of this one (a peer's daemon, for one), from
// every thread's children list; at most max of them.  No allocation.
size_t child_pids(int *out, size_t max)
{
    size_t n = 0;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return 0;
    // The kernel lists a child under the thread that created it, so looking at the main thread
    // alone would miss those started by others.
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char path[300];
        std::snprintf(path, sizeof path, "/proc/self/task/%s/children", e->d_name);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buf[512];
        const ssize_t r = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (r <= 0) continue;
        buf[r] = '\0';
        // strtol skips the blanks between pids and leaves end at p once no digits remain: "812 815
        // " stores 812 and 815, then stops.
        for (char *p = buf; n < max;) {
            char *end = nullptr;
            const long pid = std::strtol(p, &end, 10);
            if (end == p) break;
            out[n++] = static_cast<int>(pid);
            p = end;
        }
    }
    closedir(d);
    return n;
}

// CPU time of process pid, user and kernel, in nanoseconds, and its
// thread count, from /proc/<pid>/stat (clock-tick resolution).
bool process_stat(int pid, uint64_t *user_ns, uint64_t *sys_ns, uint64_t *threads)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    const ssize_t r = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (r <= 0) return false;
    buf[r] = '\0';
    // The name in brackets may hold spaces: the fields start after its end.
    const char *p = std::strrchr(buf, ')');
    if (p == nullptr) return false;
    // The outputs are written only after all three fields have parsed, so a caller's values stay
    // untouched on failure.
    unsigned long long utime = 0, stime = 0;
    long long nthreads = 0;
    // Fields 3 onward: state ppid pgrp session tty tpgid flags minflt
    // cminflt majflt cmajflt utime stime cutime cstime priority nice
    // num_threads.
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %*d %*d %*d %*d %lld",
                    &utime, &stime, &nthreads) != 3) {
        return false;
    }
    // With 100 ticks per second a tick is 10000000 ns, so a utime of 250 becomes 2.5 s.
    const uint64_t tick_ns = 1000000000ull / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
    *user_ns = utime * tick_ns;
    *sys_ns = stime * tick_ns;
    *threads = static_cast<uint64_t>(nthreads);
    return true;
}

uint64_t thread_count()
{
    uint64_t n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) {
            // Skips "." and "..", the only entries here that are not thread ids.
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
    }
    return n;
}

} // namespace

ServerProcess::~ServerProcess() { stop(); }

// On failure after the spawn, the pid and pipe ends stay in the object, and stop() or the
// destructor cleans them up. A second start() needs a stop() first, as these members are simply
// overwritten.
bool ServerProcess::start(const SystemInfo &system, const std::string &endpoint, int timeout_ms,
                          std::string *error, const ServerLaunch &launch)
{
    timeout_ms_ = timeout_ms;
    int in_pipe[2];  // parent writes, child reads (its stdin)
    int out_pipe[2]; // child writes (its stdout), parent reads
    // Close-on-exec keeps the parent's ends out of this child and of other programs the bench
    // executes. A stray copy of the write end would keep the server from seeing end of input. The
    // dup2 copies on 0 and 1 don't carry the flag.
    if (pipe2(in_pipe, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    std::string system_name = system.name;
    // Its path, not /proc/self/exe: under valgrind that is the tool itself.
    std::string exe = self_exe();
    char arg_serve[] = "--serve";
    char arg_endpoint[] = "--endpoint";
    std::string busy_poll = std::to_string(launch.busy_poll_us);
    std::string cpus = cpu_list_text(launch.cpus);
    char arg_busy_poll[] = "--busy-poll";
    char arg_cpus[] = "--server-cpus";
    // Holds bare pointers into the locals above, which therefore have to live until posix_spawn
    // returns.
    std::vector<char *> argv = {exe.data(), arg_serve, system_name.data(), arg_endpoint,
                                const_cast<char *>(endpoint.c_str()), arg_busy_poll,
                                busy_poll.data()};
    if (!launch.cpus.empty()) {
        argv.push_back(arg_cpus);
        argv.push_back(cpus.data());
    }
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies now. If the parent kept the write end of out_pipe, a child that
    // died early would give no end of file and the wait below would run its full timeout.
    close(in_pipe[0]);
    close(out_pipe[1]);
    to_child_ = in_pipe[1];
    from_child_ = out_pipe[0];
    // posix_spawn returns the error number itself, hence strerror(rc) and not errno. Resetting
    // pid_ keeps stop() from waiting for a process that was never created.
    if (rc != 0) {
        pid_ = -1;
        *error = std::string("cannot start the server process: ") + std::strerror(rc);
        return false;
    }
    char line[512];
    if (!read_line(from_child_, line, sizeof line, timeout_ms)) {
        *error = std::string(system.name) + " server did not report ready within " +
                 std::to_string(timeout_ms) + " ms";
        return false;
    }
    // Any other first line, such as serve_main()'s "error ..." text, is passed on as the reason.
    if (std::strncmp(line, "ready ", 6) != 0) {
        *error = std::string(system.name) + " server: " + line;
        return false;
    }
    // "ready 4711" gives 4711, the id of the thread that runs the server's loop. It is 0 if that
    // thread had not reported itself in time.
    server_tid_ = std::atoi(line + 6);
    return true;
}

// Strictly one request, one reply line. cmd has to end in a newline, since the server reads whole
// lines, and the wait is the timeout given to start().
bool ServerProcess::command(const char *cmd, char *reply, size_t reply_size, std::string *error)
{
    if (pid_ < 0 || !write_all(to_child_, cmd, std::strlen(cmd)) ||
        !read_line(from_child_, reply, reply_size, timeout_ms_)) {
        *error = std::string("server process did not answer '") + cmd + "'";
        return false;
    }
    return true;
}

bool ServerProcess::sample(ServerSample *out, std::string *error)
{
    char reply[256];
    if (!command("sample\n", reply, sizeof reply, error)) return false;
    unsigned long long cpu = 0, rss = 0, allocs = 0, frees = 0, sys = 0, switches = 0;
    unsigned long long threads = 0, heap = 0;
    // The order is a contract with the snprintf in serve_main() and with the member order of
    // ServerSample, which is filled by position below. A new field has to be added in all three.
    if (std::sscanf(reply, "%llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &rss, &allocs, &frees,
                    &sys, &switches, &threads, &heap) != 8) {
        *error = std::string("bad sample from the server process: ") + reply;
        return false;
    }
    *out = ServerSample{cpu, rss, allocs, frees, sys, switches, threads, heap};
    return true;
}

bool ServerProcess::tasks(std::vector<int> *out, std::string *error)
{
    char reply[8192];
    if (!command("tasks\n", reply, sizeof reply, error)) return false;
    out->clear();
    for (char *p = reply; *p != '\0';) {
        char *end = nullptr;
        long tid = std::strtol(p, &end, 10);
        // The reply ends in a blank after the last id, where strtol finds no more digits.
        if (end == p) break;
        out->push_back(static_cast<int>(tid));
        p = end;
    }
    return true;
}

// Can be called repeatedly: each handle is set to -1 once released, so the destructor's call after
// an explicit one does nothing.
void ServerProcess::stop()
{
    if (to_child_ >= 0) {
        write_all(to_child_, "stop\n", 5);
        // Closing the pipe also ends the server's command loop, even if the "stop" line did not
        // get through.
        close(to_child_);
        to_child_ = -1;
    }
    if (pid_ > 0) {
        // A stop should take milliseconds; a server that hangs is killed.
        bool reaped = false;
        // 300 turns of 10 ms give the server about 3 s to exit.
        for (int i = 0; i < 300 && !reaped; ++i) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            // waitpid returns 0 while the child still runs. An error other than an interruption
            // means there is no child left to wait for, so it counts as reaped.
            if (r == pid_ || (r < 0 && errno != EINTR)) {
                reaped = true;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (!reaped) {
            std::fprintf(stderr, "pwd-policy-bench: server process %d did not stop; killed\n",
                         static_cast<int>(pid_));
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    if (from_child_ >= 0) {
        close(from_child_);
        from_child_ = -1;
    }
}

// A server left without commands this long gives up: nothing waits forever.
constexpr int kIdleLimitMs = 10 * 60 * 1000;

int serve_main(const Options &options)
{
    // Never outlive the bench, whatever happens to it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A write to a connection or pipe whose other end has closed then fails with EPIPE instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);
    const std::string &system_name = options.serve;
    const SystemInfo *system = find_system(system_name);
    if (system == nullptr || system->make_server == nullptr) {
        std::printf("error unknown or unavailable system %s\n", system_name.c_str());
        return 2;
    }
    // Every thread of the process, a peer's own included, starts on the
    // server's CPUs; the loop thread then takes its own one.
    const std::vector<int> &cpus = options.server_cpus;
    // Has to come before the server is made and started, because new threads and child processes
    // inherit the affinity of the thread that creates them.
    if (!pin_this_thread(cpus)) {
        std::printf("error cannot run on CPUs %s\n", cpu_list_text(cpus).c_str());
        return 1;
    }
    set_server_cpus(cpus);
    set_busy_poll_us(options.busy_poll_us);
    std::unique_ptr<BenchServer> server = system->make_server(options.endpoint);
    std::string error;
    if (!server->start(&error)) {
        std::printf("error %s\n", error.c_str());
        std::fflush(stdout);
        return 1;
    }
    std::mutex m;
    std::condition_variable cv;
    int tid = 0;
    std::thread loop([&] {
        // A single loop on the first CPU; with several, this thread is their
        // listener and takes the CPU after theirs.
        if (!cpus.empty()) pin_this_thread(system->server_loops == 1 ? cpus[0] : cpus.back());
        {
            std::lock_guard<std::mutex> lock(m);
            tid = static_cast<int>(syscall(SYS_gettid));
        }
        cv.notify_all();
        server->run();
    });
    {
        std::unique_lock<std::mutex> lock(m);
        // The predicate covers a notification sent before this wait began as well as spurious
        // wake-ups. After 5 s the ready line goes out with 0.
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return tid != 0; });
    }
    std::printf("ready %d\n", tid);
    // Stdout is a pipe here and so fully buffered: unflushed, the line would not reach the
    // parent's start(). Later replies bypass stdio and write to descriptor 1 directly.
    std::fflush(stdout);

    // Commands; end of input (the bench is gone) stops the server too.
    char line[64];
    for (;;) {
        if (!read_line(0, line, sizeof line, kIdleLimitMs)) break;
        if (std::strcmp(line, "sample") == 0) {
            // Taken first, so that allocations made while the rest of the sample is gathered don't
            // count in it.
            const AllocCounts a = alloc_counts_process();
            const uint64_t cpu = process_cpu_ns();
            rusage ru{};
            getrusage(RUSAGE_SELF, &ru);
            const uint64_t sys_ns = static_cast<uint64_t>(ru.ru_stime.tv_sec) * 1000000000ull +
                                    static_cast<uint64_t>(ru.ru_stime.tv_usec) * 1000ull;
            const uint64_t switches = static_cast<uint64_t>(ru.ru_nvcsw) +
                                      static_cast<uint64_t>(ru.ru_nivcsw);
            // A peer's helper process (sd-bus's daemon) serves its clients
            // too: its CPU and threads count as the server's.
            uint64_t all_cpu = cpu, all_sys = sys_ns, threads = thread_count();
            int children[16];
            const size_t nchildren = child_pids(children, 16);
            for (size_t i = 0; i < nchildren; ++i) {
                uint64_t u = 0, k = 0, t = 0;
                // A child that has exited since it was listed can fail here and is then left out.
                if (process_stat(children[i], &u, &k, &t)) {
                    all_cpu += u + k;
                    all_sys += k;
                    threads += t;
                }
            }
            // uordblks leaves out the large blocks malloc maps directly; hblkhd adds them.
            const struct mallinfo2 heap = mallinfo2();
            char reply[256];
            // Eight numbers of at most 20 digits, seven blanks and a newline make 168 characters,
            // so the reply always fits here and in the parent's 256-byte buffer.
            int n = std::snprintf(reply, sizeof reply,
                                  "%" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64
                                  " %" PRIu64 " %" PRIu64 " %zu\n",
                                  all_cpu, rss_bytes(), a.allocs, a.frees, all_sys, switches,
                                  threads, heap.uordblks + heap.hblkhd);
            write_all(1, reply, static_cast<size_t>(n));
        } else if (std::strcmp(line, "tasks") == 0) {
            std::string reply;
            if (DIR *d = opendir("/proc/self/task")) {
                while (dirent *e = readdir(d)) {
                    if (e->d_name[0] != '.') reply += std::string(e->d_name) + " ";
                }
                closedir(d);
            }
            reply += "\n";
            write_all(1, reply.c_str(), reply.size());
        } else {
            break; // "stop"
        }
    }
    // The order matters: stop() makes run() return, join() waits until the loop thread no longer
    // uses the server, and only then is the server destroyed, which is also where SdbusServer ends
    // its daemon.
    server->stop();
    loop.join();
    server.reset();
    return 0;
}

} // namespace bench
