/*
 * Measures every chosen system at every client count, several times over, and prints the results
 * as tables, ratios against targets or JSON. run_comparison lays out one Row per system and client
 * count, fills its repeats through run_once, and then reduces them to medians. The print functions
 * only read the finished rows: they skip or mark those without a successful repeat, and find the
 * row to compare with by system name and client count. Ratios are taken from the single repeats
 * and not from the medians, so the repeats have to stay in the rows.
 */
#include "comparison.h"

#include <algorithm>
#include <cmath>

#include "placement.h"
#include "server_process.h"
#include "stats.h"

namespace bench {

// Starts a new server process for each run, so no state or warm cache of the server's own carries
// over from one run to the next. If the start fails, the returned result has ok false and the
// reason in error.
RunResult run_once(const SystemInfo &system, const std::string &run_dir, const RunConfig &config)
{
    RunResult r;
    ServerProcess server;
    const std::string endpoint = system.endpoint(run_dir);
    if (!server.start(system, endpoint, config.timeout_ms, &r.error, config.launch)) return r;
    // Replaces the whole result, error included; the server is stopped whether or not the run
    // succeeded.
    r = run_closed_loop(system, endpoint, server, config);
    server.stop();
    return r;
}

std::vector<Row> run_comparison(const std::vector<const SystemInfo *> &systems,
                                const Options &options, const std::string &run_dir)
{
    // The rows are laid out with the client count outermost, so each block of systems.size()
    // neighbours shares one count. The rotation further down relies on this layout.
    std::vector<Row> rows;
    for (unsigned c : options.clients) {
        for (const SystemInfo *s : systems) {
            Row row;
            row.system = s->name;
            row.clients = c;
            // Built here for the row's labels only. Passing stderr reports a placement that cannot
            // be had once per row; the runs build it again with a null stream and stay silent.
            const RunConfig cfg = make_run_config(*s, options, c, stderr);
            row.placement = cfg.placement;
            row.server_cpus = cfg.launch.cpus.empty() ? "any" : cpu_list_text(cfg.launch.cpus);
            // The systems that poll: pwd_policy's masters, and raw_uds_spin
            // for the same window (50 us without --busy-poll).
            row.busy_poll_us = row.system == "pwd_policy"     ? options.busy_poll_us
                               : row.system == "raw_uds_spin" ? (options.busy_poll_us != 0
                                                                     ? options.busy_poll_us
                                                                     : 50)
                                                              : 0;
            rows.push_back(row);
        }
    }
    const size_t total = rows.size() * options.repeats;
    size_t done = 0;
    // Repeats outermost, so slow drift hits every system alike; and within
    // each client count the systems take turns at going first (A B C, B C A,
    // C A B, ...), so that none always runs straight after the heaviest run
    // of the previous repeat or straight before the next one.
    const size_t per_group = systems.size();
    for (unsigned rep = 0; rep < options.repeats; ++rep) {
        for (size_t i = 0; i < rows.size(); ++i) {
            // First row of the block that i falls in. With 3 systems, i = 4 in repeat 1 gives
            // group 3 and then row 3 + (1 + 1) % 3 = 5. Within a repeat the shift only reorders a
            // block, so each row still runs exactly once.
            const size_t group = i / per_group * per_group;
            Row &row = rows[group + (i - group + rep) % per_group];
            const SystemInfo *s = find_system(row.system);
            const RunConfig cfg = make_run_config(*s, options, row.clients, nullptr);
            RunResult r = run_once(*s, run_dir, cfg);
            ++done;
            if (r.ok) {
                // Progress goes to stderr, so that stdout holds nothing but the table or the JSON.
                std::fprintf(stderr, "[%zu/%zu] %-18s clients=%-3u %9.0f rt/s  p50 %7.1f us  p99 %8.1f us\n",
                             done, total, row.system.c_str(), row.clients, r.round_trips_per_s,
                             r.p50_us, r.p99_us);
                // Only successful runs are kept, so a failed one cannot pull a median down; it
                // shows up in failures and last_error instead.
                row.repeats.push_back(r);
            } else {
                std::fprintf(stderr, "[%zu/%zu] %-18s clients=%-3u FAILED: %s\n", done, total,
                             row.system.c_str(), row.clients, r.error.c_str());
                ++row.failures;
                row.last_error = r.error;
            }
        }
    }
    for (Row &row : rows) {
        std::vector<double> rate, p50, p99, cpu, sa, ca, sys, user, sw, ccpu, busy, threads;
        for (const RunResult &r : row.repeats) {
            rate.push_back(r.round_trips_per_s);
            p50.push_back(r.p50_us);
            p99.push_back(r.p99_us);
            cpu.push_back(r.server_cpu_us_per_rt);
            sa.push_back(r.server_allocs_per_rt);
            ca.push_back(r.client_allocs_per_rt);
            sys.push_back(r.server_sys_us_per_rt);
            // User time is worked out per run before the median is taken. The medians need not add
            // up: totals 10, 12, 20 with kernel parts 4, 9, 11 give user times 6, 3, 9 and a
            // median of 6, although the medians of the other two differ by 3.
            user.push_back(r.server_cpu_us_per_rt - r.server_sys_us_per_rt);
            busy.push_back(r.server_busy_cpus);
            threads.push_back(r.server_threads);
            sw.push_back(r.server_switches_per_rt);
            ccpu.push_back(r.client_cpu_us_per_rt);
        }
        // For a row without a successful repeat these lists are empty, so median, min_of and
        // max_of have to accept an empty list. The print functions test repeats before they use
        // such figures.
        row.rate = median(rate);
        row.rate_min = min_of(rate);
        row.rate_max = max_of(rate);
        row.p50_us = median(p50);
        row.p99_us = median(p99);
        row.server_cpu_us = median(cpu);
        row.server_allocs = median(sa);
        row.client_allocs = median(ca);
        row.server_sys_us = median(sys);
        row.server_user_us = median(user);
        row.server_busy_cpus = median(busy);
        row.server_threads = median(threads);
        row.server_switches = median(sw);
        row.client_cpu_us = median(ccpu);
    }
    return rows;
}

namespace {

// A row whose repeats all failed is treated like one that was not run, so callers need a single
// null test before comparing. The pointer refers into rows and holds only as long as that vector
// is not changed.
const Row *find_row(const std::vector<Row> &rows, const char *system, unsigned clients)
{
    for (const Row &r : rows) {
        if (r.system == system && r.clients == clients && !r.repeats.empty()) return &r;
    }
    return nullptr;
}

// Rates from 90 to 110 with a median of 100 make a spread of 20 percent. A rate of 0 gives 0 and
// avoids the division.
double spread_pct(const Row &r)
{
    return r.rate > 0 ? 100.0 * (r.rate_max - r.rate_min) / r.rate : 0;
}

} // namespace

void print_table(std::FILE *out, const std::vector<Row> &rows, bool allocs_counted)
{
    // The heading, the rule below it and the rows are three separate format strings: a column
    // added to one must be added to all, and the two allocation columns are appended in each under
    // the same condition.
    std::fprintf(out, "| system             | clients | placement | server CPUs | busy-poll us | round trips/s | spread | p50 us | p99 us | server threads | server CPUs busy | server user us/rt | server kernel us/rt | client CPU us/rt |%s\n",
                 allocs_counted ? " server allocs/rt | client allocs/rt |" : "");
    std::fprintf(out, "|--------------------|--------:|-----------|-------------|-------------:|--------------:|-------:|-------:|-------:|---------------:|-----------------:|------------------:|--------------------:|-----------------:|%s\n",
                 allocs_counted ? "-----------------:|-----------------:|" : "");
    for (const Row &r : rows) {
        if (r.repeats.empty()) {
            // Keeps the cells that describe the configuration and puts the last error where the
            // measurements would begin.
            std::fprintf(out, "| %-18s | %7u | %-9s | %-11s | %12u | failed: %s |\n", r.system.c_str(),
                         r.clients, r.placement.c_str(), r.server_cpus.c_str(), r.busy_poll_us,
                         r.last_error.c_str());
            continue;
        }
        std::fprintf(out, "| %-18s | %7u | %-9s | %-11s | %12u | %13.0f | %5.1f%% | %6.1f | %6.1f | %14.0f | %16.2f | %17.2f | %19.2f | %16.2f |",
                     r.system.c_str(), r.clients, r.placement.c_str(), r.server_cpus.c_str(),
                     r.busy_poll_us, r.rate, spread_pct(r), r.p50_us, r.p99_us, r.server_threads,
                     r.server_busy_cpus, r.server_user_us, r.server_sys_us, r.client_cpu_us);
        if (allocs_counted) {
            std::fprintf(out, " %16.2f | %16.2f |", r.server_allocs, r.client_allocs);
        }
        std::fprintf(out, "%s\n", r.failures > 0 ? " (some repeats failed)" : "");
    }
    size_t repeats = 0;
    // The largest number of successful repeats in any row; a row with failures rests on fewer and
    // is marked at its end.
    for (const Row &r : rows) repeats = std::max(repeats, r.repeats.size());
    std::fprintf(out, "(median of %zu repeats; spread = (max - min) / median of the rates; server: "
                      "its process and any helper process it starts (sdbus_bus's dbus-daemon), "
                      "getrusage and /proc/<pid>/stat; CPUs busy = server CPU time / wall time; "
                      "client CPU: the whole client process)\n",
                 repeats);
}

void print_server_detail(std::FILE *out, const std::vector<Row> &rows)
{
    std::fprintf(out, "server per round trip (medians): CPU us, of it in the kernel us, "
                      "context switches of the server process\n");
    for (const Row &r : rows) {
        if (r.repeats.empty()) continue;
        std::fprintf(out, "  %-18s %3u clients  %6.2f  %6.2f  %5.2f\n", r.system.c_str(), r.clients,
                     r.server_cpu_us, r.server_sys_us, r.server_switches);
    }
}

namespace {

// Ratios of a to b taken within each repeat (the runs of one repeat are
// seconds apart, so drift of the machine cancels), summarised by their median.
struct PairedRatio {
    double median = 0, min = 0, max = 0;
};

// The member pointer picks the figure to compare, so the same code serves rates and latencies. A
// result above 1 means that a has the larger value, which is good for a rate and bad for a
// latency.
PairedRatio paired(const Row &a, const Row &b, double RunResult::*field)
{
    std::vector<double> ratios;
    // The shorter list sets the number of pairs, so the index stays valid in both when one system
    // had failures.
    const size_t n = std::min(a.repeats.size(), b.repeats.size());
    for (size_t i = 0; i < n; ++i) {
        const double den = b.repeats[i].*field;
        // A zero in b has no ratio, so that pair is left out. If none remain, the summary is made
        // from an empty list.
        if (den > 0) ratios.push_back(a.repeats[i].*field / den);
    }
    return PairedRatio{median(ratios), min_of(ratios), max_of(ratios)};
}

} // namespace

void print_targets(std::FILE *out, const std::vector<Row> &rows)
{
    auto check = [&](const char *what, const PairedRatio &r, double target, bool at_least) {
        // The unrounded median decides, so a ratio of 0.928 is printed as 0.93 and still misses a
        // target of 0.93.
        const bool met = at_least ? r.median >= target : r.median <= target;
        std::fprintf(out, "  %-40s %5.2f (%.2f..%.2f)  target %s %.2f  %s\n", what, r.median, r.min,
                     r.max, at_least ? ">=" : "<=", target, met ? "met" : "MISSED");
    };
    std::fprintf(out, "targets (pwd_policy against each system, median of the per-repeat ratios, "
                      "their range in brackets):\n");
    for (const Row &r : rows) {
        if (r.system != "pwd_policy" || r.repeats.empty()) continue;
        const unsigned c = r.clients;
        // One buffer serves every label of this row. Each is printed before the next overwrites
        // it, and snprintf cuts off what would not fit.
        char what[96];
        auto diagnostic = [&](const PairedRatio &pr) {
            std::fprintf(out, "  %-40s %5.2f (%.2f..%.2f)  (no target)\n", what, pr.median,
                         pr.min, pr.max);
        };
        // The machine's limit: the fraction of it reached, wherever it ran.
        if (const Row *shm = find_row(rows, "shm_spin", c)) {
            std::snprintf(what, sizeof what, "%u clients: rate / shm_spin rate", c);
            diagnostic(paired(r, *shm, &RunResult::round_trips_per_s));
        }
        // A polling run is judged by its own set of comparisons, and the continue at the end of
        // this branch keeps it away from the targets meant for runs without polling.
        if (r.busy_poll_us > 0) {
            // Polling is to come near a raw socket polling just as long.
            if (const Row *spin = find_row(rows, "raw_uds_spin", c)) {
                std::snprintf(what, sizeof what, "%u clients: rate / raw_uds_spin rate", c);
                const PairedRatio pr = paired(r, *spin, &RunResult::round_trips_per_s);
                // The target holds for a single client only; with more the ratio is printed for
                // information.
                if (c == 1) {
                    check(what, pr, 0.9, true);
                } else {
                    diagnostic(pr);
                }
            }
            if (const Row *raw = find_row(rows, "raw_uds", c)) {
                std::snprintf(what, sizeof what, "%u clients: rate / raw_uds rate", c);
                diagnostic(paired(r, *raw, &RunResult::round_trips_per_s));
            }
            if (c == 1) {
                std::snprintf(what, sizeof what, "%u clients: p99 us", c);
                // An absolute limit on the row's median p99, not a ratio, so it does not go
                // through check. The comparison is strict and unrounded: 9.97 prints as 10.0 and
                // is met.
                std::fprintf(out, "  %-40s %5.1f  target < 10.0  %s\n", what, r.p99_us,
                             r.p99_us < 10.0 ? "met" : "MISSED");
            }
            continue;
        }
        if (const Row *raw = find_row(rows, "raw_uds", c)) {
            std::snprintf(what, sizeof what, "%u clients: rate / raw_uds rate", c);
            const PairedRatio pr = paired(r, *raw, &RunResult::round_trips_per_s);
            if (c == 64) {
                check(what, pr, 0.93, true); // where the server is saturated
            } else {
                diagnostic(pr);
            }
            std::snprintf(what, sizeof what, "%u clients: p99 / raw_uds p99", c);
            // Printed without a target. Here a value below 1 is the better one, unlike the rate
            // ratios around it.
            diagnostic(paired(r, *raw, &RunResult::p99_us));
        }
        if (const Row *e = find_row(rows, "raw_uds_epoll", c)) {
            std::snprintf(what, sizeof what, "%u clients: rate / raw_uds_epoll rate", c);
            const PairedRatio pr = paired(r, *e, &RunResult::round_trips_per_s);
            if (c == 1 || c == 8 || c == 64) {
                check(what, pr, 0.97, true); // the floor of an event-loop client
            } else {
                diagnostic(pr);
            }
        }
        // The peers, each at its best: a target at 1 and 64 clients, the
        // rest for the record.
        for (const char *peer : {"zeromq", "nng", "sdbus_p2p", "sdbus_bus", "grpc"}) {
            const Row *p = find_row(rows, peer, c);
            // Peers that were not asked for, are not built in or failed in every repeat have no
            // usable row and are passed over.
            if (p == nullptr) continue;
            std::snprintf(what, sizeof what, "%u clients: rate / %s rate", c, peer);
            const PairedRatio pr = paired(r, *p, &RunResult::round_trips_per_s);
            const bool targeted = (c == 1 || c == 64) && (std::string(peer) == "zeromq" ||
                                                          std::string(peer) == "nng");
            if (targeted) {
                // pwd_policy has to reach twice the peer's rate at 1 client and one and a half
                // times at 64. A peer at 100000 round trips/s therefore asks for 200000 or 150000.
                check(what, pr, c == 1 ? 2.0 : 1.5, true);
            } else {
                diagnostic(pr);
            }
        }
    }
}

void print_scaling(std::FILE *out, const std::vector<Row> &rows)
{
    bool header = false;
    for (const Row &r : rows) {
        // rfind with position 0 can match only at the start, so this is a prefix test. It lets the
        // k1 row through as well, whose ratio to itself comes out as 1.00.
        if (r.system.rfind("raw_uds_sharded_k", 0) != 0 || r.repeats.empty()) continue;
        const Row *one = find_row(rows, "raw_uds_sharded_k1", r.clients);
        const Row *raw = find_row(rows, "raw_uds", r.clients);
        // With neither reference row there is nothing to compare, and the line is left out. With
        // one of them, only that ratio is printed.
        if (one == nullptr && raw == nullptr) continue;
        // The heading waits for the first line that has something to show, so a run without
        // sharded systems prints nothing at all.
        if (!header) {
            std::fprintf(out, "several loops (rate against one loop and against raw_uds, median "
                              "of the per-repeat ratios, their range in brackets):\n");
            header = true;
        }
        std::fprintf(out, "  %3u clients %-18s", r.clients, r.system.c_str());
        if (one != nullptr) {
            const PairedRatio pr = paired(r, *one, &RunResult::round_trips_per_s);
            std::fprintf(out, "  / k1 %5.2f (%.2f..%.2f)", pr.median, pr.min, pr.max);
        }
        if (raw != nullptr) {
            const PairedRatio pr = paired(r, *raw, &RunResult::round_trips_per_s);
            std::fprintf(out, "  / raw_uds %5.2f (%.2f..%.2f)", pr.median, pr.min, pr.max);
        }
        std::fprintf(out, "\n");
    }
}

// Writes one object per row that has a successful repeat, with the medians as values; rows that
// failed throughout are missing from the list. The strings go in without escaping, so system
// names, placements and CPU lists must not contain quotes or backslashes.
void print_json(std::FILE *out, const std::vector<Row> &rows)
{
    std::fprintf(out, "{\"runs\": [");
    bool first = true;
    for (const Row &r : rows) {
        if (r.repeats.empty()) continue;
        std::fprintf(out,
                     "%s\n  {\"system\": \"%s\", \"clients\": %u, \"placement\": \"%s\", "
                     "\"busy_poll_us\": %u, \"round_trips_per_s\": %.0f, "
                     "\"p50_us\": %.1f, \"p99_us\": %.1f, \"server_cpu_us_per_rt\": %.2f, "
                     "\"server_user_us_per_rt\": %.2f, \"server_kernel_us_per_rt\": %.2f, "
                     "\"server_cpus\": \"%s\", \"server_busy_cpus\": %.2f, \"server_threads\": %.0f, "
                     "\"client_cpu_us_per_rt\": %.2f, "
                     "\"round_trips_per_s_min\": %.0f, \"round_trips_per_s_max\": %.0f, "
                     "\"repeats\": %zu}",
                     first ? "" : ",", r.system.c_str(), r.clients, r.placement.c_str(),
                     r.busy_poll_us, r.rate, r.p50_us, r.p99_us, r.server_cpu_us,
                     r.server_user_us, r.server_sys_us, r.server_cpus.c_str(), r.server_busy_cpus,
                     r.server_threads, r.client_cpu_us, r.rate_min, r.rate_max, r.repeats.size());
        // The comma is written in front of every object but the first, so skipped rows leave
        // neither a doubled nor a trailing comma.
        first = false;
    }
    std::fprintf(out, "\n]}\n");
}

} // namespace bench
