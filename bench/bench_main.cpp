// pwd-policy-bench: request/reply round trips over the local socket, for
// pwd_policy side by side with a raw socket and the peers.  Clients are
// threads of this process, each with its own connection; the server runs
// on its own event-loop thread in a server process of its own.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <ftw.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "alloc_counter.h"
#include "comparison.h"
#include "idle_cost.h"
#include "instruction_cost.h"
#include "options.h"
#include "placement.h"
#include "scale.h"
#include "server_process.h"
#include "syscall_count.h"
#include "system.h"

namespace {

using namespace bench;

// As many descriptors as we may: 10,000 connections need as many on
// each side.
void raise_fd_limit()
{
    // Lifts the soft limit to the hard one, which needs no privilege. A failure is ignored and the
    // run goes on with the limit it has.
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// Reads the soft limit now in force from the kernel, so it shows what raise_fd_limit really
// achieved; 0 means it could not be read.
uint64_t fd_limit()
{
    rlimit lim{};
    return getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 0;
}

// Callback for nftw. It returns 0 even when remove fails, because any other value would end the
// walk and leave the rest of the tree behind.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

// A private run directory; TMPDIR points at it, for the pwd_policy client
// finds its server from TMPDIR (and must fit its path in 92 characters).
bool make_run_dir(std::string *out)
{
    // A TMPDIR of at most 59 characters plus the 24 of the suffix makes 83, which leaves room for
    // a file name within the client's limit. A longer, empty or unset one gives way to /tmp.
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' && std::strlen(base) < 60
                                       ? base
                                       : "/tmp") +
                       "/pwd-policy-bench.XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable buffer with its own terminator;
    // tmpl keeps the pattern for the error message.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        std::fprintf(stderr, "pwd-policy-bench: cannot create %s: %s\n", tmpl.c_str(),
                     std::strerror(errno));
        return false;
    }
    *out = buf.data();
    // setenv must not race with a getenv in another thread, so this has to stay ahead of the
    // client threads.
    setenv("TMPDIR", out->c_str(), 1);
    return true;
}

// What --placement means on this machine, and the load it ran under.
void print_placement(std::FILE *out, const Options &options)
{
    const std::vector<int> cpus = usable_cpus();
    std::fprintf(out, "placement: %s, on CPUs %s", placement_name(options.placement),
                 cpu_list_text(cpus).c_str());
    // This plan is for printing only, worked out for one server loop. Each run gets its own plan
    // in make_run_config, from the number of loops its system has, so the CPUs can differ from
    // those shown here.
    CpuPlan plan;
    std::string why;
    if (options.placement == Placement::apart && plan_cpus(Placement::apart, 1, &plan, &why)) {
        std::fprintf(out, " (one server loop: server CPUs %s, its loop on %d; clients on %s, "
                          "client i on the i-th of them, round robin)",
                     cpu_list_text(plan.server).c_str(), plan.server[0],
                     cpu_list_text(plan.clients).c_str());
    } else if (options.placement == Placement::together && !cpus.empty()) {
        std::fprintf(out, " (server and clients all on CPU %d)", cpus[0]);
    }
    std::fprintf(out, "\nbusy-poll: %u us (pwd_policy, both sides)\n", options.busy_poll_us);
    double load[3] = {0, 0, 0};
    // getloadavg may deliver fewer than three samples or fail, and then no line is printed.
    if (getloadavg(load, 3) == 3) {
        std::fprintf(out, "load average at start: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    }
}

void print_machine(std::FILE *out)
{
    // Stays in place where /proc/cpuinfo cannot be opened or has no "model name" line, as on some
    // architectures.
    std::string model = "unknown CPU";
    if (std::FILE *f = std::fopen("/proc/cpuinfo", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            if (std::strncmp(line, "model name", 10) == 0) {
                const char *colon = std::strchr(line, ':');
                if (colon != nullptr) {
                    // Skips the colon and the blank after it. The first match is enough, since the
                    // entry is repeated for each CPU.
                    model = colon + 2;
                    if (!model.empty() && model.back() == '\n') model.pop_back();
                }
                break;
            }
        }
        std::fclose(f);
    }
    utsname u{};
    uname(&u);
    std::fprintf(out, "machine: %ld CPUs, %s, %s %s\n", sysconf(_SC_NPROCESSORS_ONLN),
                 model.c_str(), u.sysname, u.release);
}

// The --cost table: every system's instructions per round trip at 1 and
// at 64 clients, and beside them the server's user and kernel time per
// round trip in a timed run of the same system (placement as options say).
bool run_cost(const std::vector<const SystemInfo *> &systems, const Options &options,
              const std::string &run_dir, std::FILE *out)
{
    // Taking the difference removes the fixed cost of start and finish: if a run costs F + n * c,
    // the runs of 2000 and 4000 differ by 2000 * c, and dividing by 2000 leaves c.
    std::fprintf(out, "user instructions per round trip, no busy-polling (callgrind, %u and %u "
                      "round trips, difference divided out); server user and kernel us per round "
                      "trip of a timed run, %llu round trips, placement %s:\n"
                      "  %-14s %7s %-6s %7s   %7s   %7s   %7s   %8s   %8s\n",
                 2000u, 4000u, static_cast<unsigned long long>(options.round_trips),
                 placement_name(options.placement), "system", "clients", "side", "total",
                 "library", "libc", "program", "user us", "kernel us");
    std::fflush(out);
    bool ok = true;
    for (unsigned clients : {1u, 64u}) {
        for (const SystemInfo *s : systems) {
            InstructionCost cost;
            std::string error;
            if (!count_instructions(*s, options, clients, run_dir, &cost, &error)) {
                std::fprintf(out, "  %s, %u clients: %s\n", s->name, clients, error.c_str());
                ok = false;
                continue;
            }
            // Polling is turned off here too, so that the times stand beside instruction counts
            // taken under the same condition.
            Options timed = options;
            timed.busy_poll_us = 0;
            // The null stream keeps make_run_config quiet if the placement cannot be had and the
            // run falls back to unpinned.
            const RunResult r = run_once(*s, run_dir, make_run_config(*s, timed, clients, nullptr));
            // User time is the total less the kernel's part. When the timed run failed, -1 is
            // passed for both, and the instruction counts are still printed.
            print_instruction_cost(out, s->name, clients, cost,
                                   r.ok ? r.server_cpu_us_per_rt - r.server_sys_us_per_rt : -1,
                                   r.ok ? r.server_sys_us_per_rt : -1);
            // A failed timed run is noted but leaves ok alone, so the result of run_cost depends
            // on the instruction counts only.
            if (!r.ok) std::fprintf(out, "  %s, %u clients, timed run: %s\n", s->name, clients,
                                    r.error.c_str());
            std::fflush(out);
        }
    }
    std::fprintf(out, "  (library: libpwd_policy and libtavo; program: the bench's loop, the "
                      "reference server's handler, a peer's library)\n");
    return ok;
}

} // namespace

// One binary plays several roles. A process started with options.serve or options.syscall_probe
// set returns from its own main function before a run directory is made; otherwise the process
// goes on to run the benchmark and owns that directory until the end.
int main(int argc, char **argv)
{
    Options options;
    int exit_code = 0;
    if (!parse_options(argc, argv, &options, &exit_code)) return exit_code;
    // With SIGPIPE ignored, writing to a socket whose peer is gone fails with EPIPE and becomes an
    // ordinary error instead of killing the process. It comes before the roles part, so the server
    // has it as well, and the raised descriptor limit too.
    signal(SIGPIPE, SIG_IGN);
    raise_fd_limit();
    if (!options.serve.empty()) return serve_main(options);
    set_busy_poll_us(options.busy_poll_us);
    if (!options.syscall_probe.empty()) return syscall_probe_main(options);

    // The shorter list replaces the default one only; systems named by the user are kept.
    if (options.cost && !options.systems_given) {
        options.systems = {"pwd_policy", "raw_uds", "raw_uds_epoll"};
    }
    std::vector<const SystemInfo *> systems;
    for (const std::string &name : options.systems) {
        // The pointer is used at once, so every name in options.systems has to be one that
        // find_system knows.
        const SystemInfo *s = find_system(name);
        if (s->missing_package[0] != '\0') {
            std::fprintf(stderr, "pwd-policy-bench: skipping %s: built without it; install %s%s "
                                 "and rebuild\n",
                         s->name, s->name == std::string("pwd_policy") ? "" : "the Debian package ",
                         s->missing_package);
            continue;
        }
        systems.push_back(s);
    }
    // Checked before the run directory exists, so this return has nothing to remove.
    if (systems.empty()) {
        std::fprintf(stderr, "pwd-policy-bench: no system to run\n");
        return 1;
    }
    std::string run_dir;
    if (!make_run_dir(&run_dir)) return 1;

    // With --json, stdout carries the JSON only.
    std::FILE *text = options.json ? stderr : stdout;
    print_machine(text);
    std::fprintf(text, "closed loop: 16-byte request, 16-byte reply; %llu round trips per run; "
                       "client threads in this process, server in its own process\n",
                 static_cast<unsigned long long>(options.round_trips));
    print_placement(text, options);
    // Every system this build lacks, asked for or not: a peer is never
    // silently absent from the comparison.
    for (const SystemInfo &s : all_systems()) {
        if (s.missing_package[0] == '\0') continue;
        const bool asked = std::find(options.systems.begin(), options.systems.end(),
                                     std::string(s.name)) != options.systems.end();
        std::fprintf(text, "not built in: %s%s; install %s%s and rebuild\n", s.name,
                     asked ? " (asked for, left out)" : "",
                     s.name == std::string("pwd_policy") ? "" : "the Debian package(s) ",
                     s.missing_package);
    }
    std::fflush(text);
    if (options.cost) {
        const bool ok = run_cost(systems, options, run_dir, text);
        // FTW_DEPTH visits a directory after its contents, so it is empty when remove reaches it;
        // FTW_PHYS does not follow symbolic links, so the walk stays inside the run directory.
        nftw(run_dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
        return ok ? 0 : 1;
    }
    const std::vector<Row> rows = run_comparison(systems, options, run_dir);
    bool all_ok = true;
    // A row fails the whole run only if none of its repeats succeeded. One with 4 good repeats out
    // of 5 still counts as measured, and the table marks it.
    for (const Row &r : rows) all_ok = all_ok && !r.repeats.empty();
    if (options.json) {
        print_json(stdout, rows);
    } else {
        print_table(stdout, rows, alloc_counting_available());
    }
    print_server_detail(text, rows);
    print_targets(text, rows);
    print_scaling(text, rows);
    if (!alloc_counting_available()) {
        std::fprintf(text, "heap allocations: not counted in this build (sanitizers)\n");
    }

    if (options.busy_poll_us > 0) {
        for (const SystemInfo *s : systems) {
            if (std::string(s->name) == "pwd_policy") {
                // The call stands left of && so that it runs even when all_ok is already false;
                // the scale runs below do the same.
                all_ok = run_idle_cost(*s, options, run_dir, text) && all_ok;
            }
        }
    }
    if (options.scale > 0) {
        std::fprintf(text, "descriptor limit: %llu\n", static_cast<unsigned long long>(fd_limit()));
        for (const SystemInfo *s : systems) {
            // Only systems that supply make_crowd can hold the many connections of this test; the
            // others are passed over without counting as failures.
            if (s->make_crowd != nullptr) all_ok = run_scale(*s, options, run_dir, text) && all_ok;
        }
    }
    if (options.syscalls) {
        // At one client: the cost of a round trip itself.  At the largest
        // count asked for as well, where a saturated server batches.
        std::vector<unsigned> counts = {1};
        // options.clients must not be empty, as the iterator is dereferenced. For clients 1, 8 and
        // 64 the counts become 1 and 64; for 1 alone there is a single pass.
        const unsigned most = *std::max_element(options.clients.begin(), options.clients.end());
        if (most > 1) counts.push_back(most);
        for (unsigned clients : counts) {
            Options probe_options = options;
            // The copy is narrowed to one client count, while every other option stays as the user
            // gave it.
            probe_options.clients = {clients};
            std::fprintf(text,
                         "system calls per round trip, %u client%s (strace -f -ff, %u and %u "
                         "round trips, difference divided out):\n",
                         clients, clients == 1 ? "" : "s", 2000u, 4000u);
            for (const SystemInfo *s : systems) {
                SyscallFigures f;
                std::string error;
                if (count_syscalls(*s, probe_options, run_dir, &f, &error)) {
                    print_syscalls(text, s->name, f);
                } else {
                    std::fprintf(text, "  %s: %s\n", s->name, error.c_str());
                    all_ok = false;
                }
            }
        }
    }
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) {
        std::fprintf(text, "load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    }
    // Also reached when some measurements failed, so the directory goes away whatever the exit
    // status.
    nftw(run_dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return all_ok ? 0 : 1;
}
