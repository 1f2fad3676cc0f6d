#include "scale.h"

#include <chrono>
#include <thread>
#include <vector>

#include "closed_loop.h"
#include "server_process.h"
#include "stats.h"

namespace bench {
namespace {

constexpr int kCrowdConnectLimitMs = 60000;
// Connections between connect and registration at a time, in the paced
// crowd: well inside the listen backlog.
constexpr unsigned kWindow = 1024;

struct ActiveFigures {
    std::vector<double> rate;
    std::vector<double> p99;
};

bool measure_active(const SystemInfo &system, const std::string &endpoint, ServerProcess &server,
                    const Options &options, unsigned repeats, ActiveFigures *figures,
                    std::FILE *out)
{
    RunConfig cfg;
    cfg.clients = 1;
    cfg.round_trips = options.round_trips;
    cfg.warmup = options.warmup;
    cfg.timeout_ms = options.timeout_ms;
    for (unsigned i = 0; i < repeats; ++i) {
        RunResult r = run_closed_loop(system, endpoint, server, cfg);
        if (!r.ok) {
            std::fprintf(out, "  %s: active client failed: %s\n", system.name, r.error.c_str());
            return false;
        }
        figures->rate.push_back(r.round_trips_per_s);
        figures->p99.push_back(r.p99_us);
    }
    return true;
}

} // namespace

bool run_scale(const SystemInfo &system, const Options &options, const std::string &run_dir,
               std::FILE *out)
{
    const unsigned count = options.scale;
    const unsigned repeats = options.repeats == 0 ? 1 : options.repeats;
    std::fprintf(out, "scale: %s, %u connections, the idle ones on one client thread\n",
                 system.name, count);
    ServerProcess server;
    std::string error;
    const std::string endpoint = system.endpoint(run_dir);
    auto fail = [&](const std::string &why) {
        std::fprintf(out, "  %s\n", why.c_str());
        return false;
    };
    if (!server.start(system, endpoint, options.timeout_ms, &error)) return fail(error);
    ActiveFigures alone, crowded;
    if (!measure_active(system, endpoint, server, options, repeats, &alone, out)) return false;

    // Opens a crowd; the seconds it took, negative on failure.
    auto open_crowd = [&](unsigned in_flight, std::unique_ptr<BenchCrowd> *crowd) {
        *crowd = system.make_crowd(endpoint);
        const auto t0 = std::chrono::steady_clock::now();
        const unsigned n = (*crowd)->connect_all(count, in_flight, kCrowdConnectLimitMs, &error);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (n < count) {
            fail("only " + std::to_string(n) + " of " + std::to_string(count) +
                 " connections made it: " + error);
            return -1.0;
        }
        return s;
    };

    // The crowd, a window of kWindow connections in flight at a time, as
    // clients that start over some time would be.  The server's memory is
    // measured on it, before any crowd has passed through its heap.
    ServerSample before{}, after{};
    if (!server.sample(&before, &error)) return fail(error);
    std::unique_ptr<BenchCrowd> crowd;
    const double windowed_s = open_crowd(kWindow, &crowd);
    if (windowed_s < 0) return false;
    if (!server.sample(&after, &error)) return fail(error);
    // One of them makes way for the active client: count connections in all.
    crowd->close_one();
    std::thread idler([&] { crowd->idle(); });
    const bool crowded_ok =
        measure_active(system, endpoint, server, options, repeats, &crowded, out);
    crowd->stop();
    idler.join();
    crowd.reset();
    if (!crowded_ok) return false;
    // The same client alone once more, after the crowd has gone, so drift
    // over the test does not pass for the crowd's cost.
    if (!measure_active(system, endpoint, server, options, repeats, &alone, out)) return false;
    server.stop();

    // Every connection started at once, on a fresh server: the burst a
    // restart of all clients together would make.
    if (!server.start(system, endpoint, options.timeout_ms, &error)) return fail(error);
    const double burst_s = open_crowd(0, &crowd);
    if (burst_s < 0) return false;
    crowd.reset();
    server.stop();

    const double per_conn = (static_cast<double>(after.rss_bytes) -
                             static_cast<double>(before.rss_bytes)) / count;
    const double rate_alone = median(alone.rate);
    const double rate_crowded = median(crowded.rate);
    const char *first = std::string(system.name) == "pwd_policy" ? "register" : "answer one request on";
    std::fprintf(out, "  connect and %s all %u, %u in flight at a time: %.3f s\n", first, count,
                 kWindow, windowed_s);
    std::fprintf(out, "  connect and %s all %u, all started at once:   %.3f s (fresh server)\n",
                 first, count, burst_s);
    std::fprintf(out, "  server resident memory: %.1f MiB before, %.1f MiB with them: %.0f bytes "
                      "(%.2f KiB) per connection\n",
                 before.rss_bytes / 1048576.0, after.rss_bytes / 1048576.0, per_conn,
                 per_conn / 1024.0);
    std::fprintf(out, "  one active client alone:    %9.0f rt/s (%.0f..%.0f), p99 %7.1f us, median of %zu\n",
                 rate_alone, min_of(alone.rate), max_of(alone.rate), median(alone.p99),
                 alone.rate.size());
    std::fprintf(out, "  one active, %u idle:      %9.0f rt/s (%.0f..%.0f), p99 %7.1f us, median of %zu\n",
                 count - 1, rate_crowded, min_of(crowded.rate), max_of(crowded.rate),
                 median(crowded.p99), crowded.rate.size());
    std::fprintf(out, "  cost of the idle crowd to the active client: %.1f%%\n",
                 rate_alone > 0 ? 100.0 * (rate_alone - rate_crowded) / rate_alone : 0.0);
    return true;
}

} // namespace bench
