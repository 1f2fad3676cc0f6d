/*
 * Turns the command line into an Options in one pass from left to right, checking each value as it
 * is met. parse_options picks the branch for an argument, takes its value from the next one where
 * needed, and hands numbers to parse_number and comma-separated lists to split. System names are
 * looked up with find_system, so an unknown one is refused before anything runs. The first error
 * stops the pass, and what was already stored in *out stays there.
 */
#include "options.h"

#include "system.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {
namespace {

// Printed to stdout for --help and to stderr after an error message. The defaults and limits
// quoted here are plain text, so a change to a default in Options or to a range in parse_options
// has to be repeated by hand.
const char kUsage[] =
    "usage: pwd-policy-bench [--clients LIST] [--round-trips N] [--systems LIST]\n"
    "                        [--repeats N] [--warmup N] [--timeout-ms N] [--json]\n"
    "                        [--scale N] [--syscalls] [--placement WHERE]\n"
    "                        [--busy-poll USEC] [--cost]\n"
    "  --clients LIST     client counts, comma-separated (default 1,8,64)\n"
    "  --round-trips N    round trips per run, shared by its clients (default 40000)\n"
    "  --systems LIST     of pwd_policy,raw_uds,zeromq,nng (default: these four)\n"
    "                     and raw_uds_epoll: raw_uds with the client waiting in\n"
    "                     epoll_wait before each read, the floor of an event loop;\n"
    "                     raw_uds_sharded_k1, _k2, _k4: raw_uds served by 1, 2 or 4\n"
    "                     event loops behind one listener (raw_uds_sharded: all three);\n"
    "                     pwd_policy_state and pwd_policy_sync: the server on a\n"
    "                     state directory, without and with --sync\n"
    "                     raw_uds_spin: raw_uds with both sides spinning on\n"
    "                     recv(MSG_DONTWAIT) for the busy-poll window (50 us without\n"
    "                     --busy-poll); shm_spin: two threads on shared cache lines,\n"
    "                     the machine's limit; sdbus_p2p, sdbus_bus: sd-bus method\n"
    "                     calls, direct and through a private dbus-daemon; grpc:\n"
    "                     unary calls over a unix socket\n"
    "  --placement WHERE  apart: server loops and clients on different CPUs (default);\n"
    "                     together: all on one CPU; free: not pinned.  The CPUs are\n"
    "                     those the bench may use (taskset -c LIST picks them)\n"
    "  --busy-poll USEC   pwd_policy's event loops, server and clients, poll up to\n"
    "                     USEC microseconds after traffic before sleeping (default 0);\n"
    "                     then also the server's CPU over 5 s without traffic\n"
    "  --repeats N        runs of every configuration, interleaved (default 3)\n"
    "  --warmup N         round trips per client before the window (default 200)\n"
    "  --timeout-ms N     bound on every connect and round trip (default 5000)\n"
    "  --json             print {\"runs\": [...]} instead of the table\n"
    "  --scale N          also hold N idle connections: registration time, server\n"
    "                     memory per connection, one active client among them\n"
    "  --syscalls         also count system calls per round trip, at 1 client and at the\n"
    "                     largest count of --clients (needs strace)\n"
    "  --cost             instead of timing: user instructions per round trip of\n"
    "                     each side at 1 and 64 clients, under callgrind (needs\n"
    "                     valgrind), beside the server's user and kernel time per\n"
    "                     round trip of a timed run; pwd_policy, raw_uds and\n"
    "                     raw_uds_epoll unless --systems\n";

// Accepts a decimal number from min to max, both included, and leaves *out untouched on failure.
// Empty text fails because end stays at text, "12x" because end stops at the x. strtoull would
// take "-1" and wrap it to a huge value, hence the test for a leading minus.
bool parse_number(const char *text, uint64_t min, uint64_t max, uint64_t *out)
{
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v < min || v > max) {
        return false;
    }
    *out = v;
    return true;
}

// Drops empty parts: "1,,8," gives "1" and "8", and "" or "," gives an empty vector, which the
// callers must test for themselves.
std::vector<std::string> split(const char *text)
{
    std::vector<std::string> parts;
    std::string cur;
    for (const char *p = text;; ++p) {
        // The terminating zero ends a part just as a comma does, so the last one is stored before
        // the loop breaks.
        if (*p == ',' || *p == '\0') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
            if (*p == '\0') break;
        } else {
            cur += *p;
        }
    }
    return parts;
}

} // namespace

// True means go on with *out. False means the program should end with *exit_code, which is 0 after
// --help and 2 after an error; on success *exit_code is not written.
bool parse_options(int argc, char **argv, Options *out, int *exit_code)
{
    auto fail = [&](const std::string &why) {
        std::fprintf(stderr, "pwd-policy-bench: %s\n%s", why.c_str(), kUsage);
        *exit_code = 2;
        return false;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Steps i past the value so that the loop does not read it as an option, and gives nullptr
        // when the command line ends first. The next argument is taken whatever it looks like: in
        // "--clients --json" the list is "--json", which then fails as a client count.
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        uint64_t n = 0;
        // Acts at once, so arguments after --help are not checked, while a bad one before it has
        // already failed.
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            *exit_code = 0;
            return false;
        } else if (arg == "--json") {
            out->json = true;
        } else if (arg == "--syscalls") {
            out->syscalls = true;
        } else if (arg == "--cost") {
            out->cost = true;
        } else if (arg == "--clients") {
            const char *v = value();
            if (v == nullptr) return fail("--clients needs a list");
            // The list replaces the default, and a repeated --clients replaces the earlier one.
            // Order and duplicates are kept.
            out->clients.clear();
            for (const std::string &p : split(v)) {
                if (!parse_number(p.c_str(), 1, 4096, &n)) return fail("bad client count: " + p);
                out->clients.push_back(static_cast<unsigned>(n));
            }
            if (out->clients.empty()) return fail("--clients needs a list");
        } else if (arg == "--systems") {
            const char *v = value();
            if (v == nullptr) return fail("--systems needs a list");
            out->systems.clear();
            for (const std::string &s : split(v)) {
                // A shorthand for three systems, tested before the lookup and expanded in place.
                // Naming one of them as well lists it twice.
                if (s == "raw_uds_sharded") {
                    for (const char *k : {"raw_uds_sharded_k1", "raw_uds_sharded_k2",
                                          "raw_uds_sharded_k4"}) {
                        out->systems.push_back(k);
                    }
                } else if (find_system(s) != nullptr) {
                    out->systems.push_back(s);
                } else {
                    return fail("unknown system: " + s);
                }
            }
            if (out->systems.empty()) return fail("--systems needs a list");
            // Lets later code tell a list chosen by the user from the default one, even if both
            // name the same systems.
            out->systems_given = true;
        } else if (arg == "--placement") {
            const char *v = value();
            if (v == nullptr || !parse_placement(v, &out->placement)) {
                return fail("--placement takes apart, together or free");
            }
        } else if (arg == "--busy-poll") {
            const char *v = value();
            if (v == nullptr || !parse_number(v, 0, 10000000, &n)) {
                return fail("bad value for --busy-poll (0 to 10000000 microseconds)");
            }
            // The upper limit of 10000000 fits in 32 bits, so the cast loses nothing.
            out->busy_poll_us = static_cast<uint32_t>(n);
        } else if (arg == "--server-cpus") {
            const char *v = value();
            if (v == nullptr || !parse_cpu_list(v, &out->server_cpus)) {
                return fail("bad CPU list for --server-cpus");
            }
        } else if (arg == "--round-trips" || arg == "--repeats" || arg == "--warmup" ||
                   arg == "--timeout-ms" || arg == "--scale") {
            const char *v = value();
            // The conditional covers the whole || expression: --warmup and --scale may be 0, the
            // other three start at 1.
            const uint64_t min = arg == "--warmup" || arg == "--scale" ? 0 : 1;
            // The last value, 1000000, is the limit for --repeats and --warmup. These limits also
            // keep the narrowing casts below exact.
            const uint64_t max = arg == "--round-trips" ? 100000000ull
                                 : arg == "--scale"     ? 100000
                                 : arg == "--timeout-ms" ? 600000
                                                        : 1000000;
            if (v == nullptr || !parse_number(v, min, max, &n)) {
                return fail("bad value for " + arg);
            }
            if (arg == "--round-trips") out->round_trips = n;
            if (arg == "--repeats") out->repeats = static_cast<unsigned>(n);
            if (arg == "--warmup") out->warmup = static_cast<unsigned>(n);
            if (arg == "--timeout-ms") out->timeout_ms = static_cast<int>(n);
            if (arg == "--scale") out->scale = static_cast<unsigned>(n);
        } else if (arg == "--serve" || arg == "--endpoint" || arg == "--syscall-probe") {
            // These three take their value as it stands, without a check here, and are not listed
            // in kUsage.
            const char *v = value();
            if (v == nullptr) return fail(arg + " needs a value");
            if (arg == "--serve") out->serve = v;
            if (arg == "--endpoint") out->endpoint = v;
            if (arg == "--syscall-probe") out->syscall_probe = v;
        } else {
            return fail("unknown argument: " + arg);
        }
    }
    return true;
}

} // namespace bench
