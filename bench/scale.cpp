#include "scale.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <time.h>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "closed_loop.h"
#include "server_process.h"
#include "stats.h"

namespace bench {
namespace {

constexpr int kCrowdConnectLimitMs = 60000;
// Connections between connect and registration at a time, in the paced
// crowd: well inside the listen backlog.
constexpr unsigned kWindow = 1024;

// One closed-loop run of a single client; its rate and p99, false on failure.
bool measure_active(const SystemInfo &system, const std::string &endpoint, ServerProcess &server,
                    const RunConfig &cfg, double *rate, double *p99, std::FILE *out)
{
    RunResult r = run_closed_loop(system, endpoint, server, cfg);
    if (!r.ok) {
        std::fprintf(out, "  %s: active client failed: %s\n", system.name, r.error.c_str());
        return false;
    }
    *rate = r.round_trips_per_s;
    *p99 = r.p99_us;
    return true;
}

// The kernel's slab memory of the whole machine (active objects times
// their size, /proc/slabinfo, readable by root only); 0 when unreadable.
uint64_t slab_bytes()
{
    std::FILE *f = std::fopen("/proc/slabinfo", "r");
    if (f == nullptr) return 0;
    char line[512];
    uint64_t total = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        char name[128];
        unsigned long long active = 0, num = 0, size = 0;
        if (line[0] == '#' || std::sscanf(line, "%127s %llu %llu %llu", name, &active, &num, &size) != 4) {
            continue;
        }
        total += active * size;
    }
    std::fclose(f);
    return total;
}

uint64_t thread_cpu_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

} // namespace

bool run_scale(const SystemInfo &system, const Options &options, const std::string &run_dir,
               std::FILE *out)
{
    const unsigned count = options.scale;
    const unsigned repeats = options.repeats == 0 ? 1 : options.repeats;
    const RunConfig cfg = make_run_config(system, options, 1, out);
    std::fprintf(out, "scale: %s, %u connections, the idle ones on one client thread; "
                      "placement %s\n",
                 system.name, count, cfg.placement.c_str());
    ServerProcess server;
    std::string error;
    const std::string endpoint = system.endpoint(run_dir);
    auto fail = [&](const std::string &why) {
        std::fprintf(out, "  %s\n", why.c_str());
        return false;
    };
    if (!server.start(system, endpoint, options.timeout_ms, &error, cfg.launch)) return fail(error);

    // Opens a crowd; the seconds it took, negative on failure, and the
    // CPU time of the thread that opened it in crowd_cpu_s.
    double crowd_cpu_s = 0;
    auto open_crowd = [&](unsigned in_flight, std::unique_ptr<BenchCrowd> *crowd) {
        *crowd = system.make_crowd(endpoint);
        const auto t0 = std::chrono::steady_clock::now();
        const uint64_t cpu0 = thread_cpu_ns();
        const unsigned n = (*crowd)->connect_all(count, in_flight, kCrowdConnectLimitMs, &error);
        crowd_cpu_s = static_cast<double>(thread_cpu_ns() - cpu0) / 1e9;
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (n < count) {
            fail("only " + std::to_string(n) + " of " + std::to_string(count) +
                 " connections made it: " + error);
            return -1.0;
        }
        return s;
    };

    // Pairs: the client alone, then with the crowd open and idle (a window
    // of kWindow connections in flight at a time while it opens, as clients
    // that start over some time would be), then the crowd closed again.  The
    // two runs of a pair are seconds apart, so the machine's drift cancels
    // in their ratio.  The server's memory is measured on the first crowd.
    ServerSample before{}, after{};
    uint64_t slab_before = 0, slab_after = 0;
    std::vector<double> alone_rate, alone_p99, crowded_rate, crowded_p99, cost;
    double windowed_s = 0, windowed_client_cpu_s = 0;
    for (unsigned rep = 0; rep < repeats; ++rep) {
        double rate = 0, p99 = 0;
        if (!measure_active(system, endpoint, server, cfg, &rate, &p99, out)) return false;
        alone_rate.push_back(rate);
        alone_p99.push_back(p99);
        if (rep == 0 && !server.sample(&before, &error)) return fail(error);
        if (rep == 0) slab_before = slab_bytes();
        std::unique_ptr<BenchCrowd> crowd;
        const double s = open_crowd(kWindow, &crowd);
        if (s < 0) return false;
        if (rep == 0) {
            windowed_s = s;
            windowed_client_cpu_s = crowd_cpu_s;
            slab_after = slab_bytes();
            if (!server.sample(&after, &error)) return fail(error);
        }
        // One of them makes way for the active client: count connections in all.
        crowd->close_one();
        std::thread idler([&] { crowd->idle(); });
        const bool ok = measure_active(system, endpoint, server, cfg, &rate, &p99, out);
        crowd->stop();
        idler.join();
        crowd.reset();
        if (!ok) return false;
        crowded_rate.push_back(rate);
        crowded_p99.push_back(p99);
        cost.push_back(100.0 * (alone_rate.back() - rate) / alone_rate.back());
    }
    server.stop();

    // Every connection started at once, on a fresh server: the burst a
    // restart of all clients together would make.
    if (!server.start(system, endpoint, options.timeout_ms, &error, cfg.launch)) return fail(error);
    std::unique_ptr<BenchCrowd> crowd;
    const double burst_s = open_crowd(0, &crowd);
    if (burst_s < 0) return false;
    crowd.reset();
    server.stop();

    const double per_conn = (static_cast<double>(after.rss_bytes) -
                             static_cast<double>(before.rss_bytes)) / count;
    const char *first = std::string(system.name) == "pwd_policy" ? "register" : "answer one request on";
    std::fprintf(out, "  connect and %s all %u, %u in flight at a time: %.3f s\n", first, count,
                 kWindow, windowed_s);
    std::fprintf(out, "  connect and %s all %u, all started at once:   %.3f s (fresh server)\n",
                 first, count, burst_s);
    // Which side sets the pace: the one thread opening the crowd, or the
    // server's loop.
    std::fprintf(out, "  CPU per connection while %u in flight: %.1f us of the client thread "
                      "opening them, %.1f us of the server\n",
                 std::min(kWindow, count), windowed_client_cpu_s * 1e6 / count,
                 (static_cast<double>(after.cpu_ns) - static_cast<double>(before.cpu_ns)) / 1e3 /
                     count);
    std::fprintf(out, "  server resident memory: %.1f MiB before, %.1f MiB with them: %.0f bytes "
                      "(%.2f KiB) per connection\n",
                 before.rss_bytes / 1048576.0, after.rss_bytes / 1048576.0, per_conn,
                 per_conn / 1024.0);
    // Where it goes: the heap (malloc's bytes in use and its live blocks),
    // the records of known size among them, the rest of the resident
    // growth, and the kernel's side, which is not resident memory of the
    // process at all.
    auto per = [&](uint64_t a, uint64_t b) {
        return (static_cast<double>(b) - static_cast<double>(a)) / count;
    };
    const double heap = per(before.heap_bytes, after.heap_bytes);
    const double blocks = per(before.allocs - before.frees, after.allocs - after.frees);
    // The sanitizers' allocator keeps its own books: no heap figures then.
    if (alloc_counting_available()) {
        std::fprintf(out, "  per connection: heap in use %.0f bytes in %.2f blocks (malloc's "
                          "count, its chunk headers and rounding included); the rest of the "
                          "resident growth %.0f bytes (tables that grow with the descriptors, "
                          "pages touched but not in use)\n",
                     heap, blocks, per_conn - heap);
    }
    if (system.connection_records != nullptr && alloc_counting_available()) {
        double named = 0;
        for (const auto &[name, bytes] : system.connection_records()) {
            const bool part = std::strncmp(name, "of it", 5) == 0;
            if (!part) named += static_cast<double>(bytes);
            std::fprintf(out, "    %s %s: %zu bytes\n", part ? "  " : "of the heap:", name, bytes);
        }
        std::fprintf(out, "    of the heap: the rest (the host's and the server's own records, "
                          "malloc's headers): %.0f bytes\n",
                     heap - named);
    }
    if (slab_after != 0) {
        std::fprintf(out, "  kernel slab memory, whole machine (both ends of every connection, "
                          "and whatever else ran meanwhile): %.0f bytes per connection\n",
                     per(slab_before, slab_after));
    }
    std::fprintf(out, "  one active client alone:    %9.0f rt/s (%.0f..%.0f), p99 %7.1f us, median of %zu\n",
                 median(alone_rate), min_of(alone_rate), max_of(alone_rate), median(alone_p99),
                 alone_rate.size());
    std::fprintf(out, "  one active, %u idle:      %9.0f rt/s (%.0f..%.0f), p99 %7.1f us, median of %zu\n",
                 count - 1, median(crowded_rate), min_of(crowded_rate), max_of(crowded_rate),
                 median(crowded_p99), crowded_rate.size());
    std::fprintf(out, "  cost of the idle crowd to the active client, paired runs: %.1f%% "
                      "(median of %zu pairs, %.1f%%..%.1f%%)\n",
                 median(cost), cost.size(), min_of(cost), max_of(cost));
    return true;
}

} // namespace bench
