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
    std::fprintf(out, "scale: %s, %u idle connections on one client thread\n", system.name, count);
    ServerProcess server;
    std::string error;
    const std::string endpoint = system.endpoint(run_dir);
    if (!server.start(system, endpoint, options.timeout_ms, &error)) {
        std::fprintf(out, "  %s\n", error.c_str());
        return false;
    }
    ActiveFigures alone, crowded;
    if (!measure_active(system, endpoint, server, options, repeats, &alone, out)) return false;

    ServerSample before{}, after{};
    if (!server.sample(&before, &error)) {
        std::fprintf(out, "  %s\n", error.c_str());
        return false;
    }
    std::unique_ptr<BenchCrowd> crowd = system.make_crowd(endpoint);
    const auto t0 = std::chrono::steady_clock::now();
    const unsigned connected = crowd->connect_all(count, kCrowdConnectLimitMs, &error);
    const double connect_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (connected < count) {
        std::fprintf(out, "  only %u of %u connections made it: %s\n", connected, count,
                     error.c_str());
        return false;
    }
    if (!server.sample(&after, &error)) {
        std::fprintf(out, "  %s\n", error.c_str());
        return false;
    }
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

    const double per_conn = (static_cast<double>(after.rss_bytes) -
                             static_cast<double>(before.rss_bytes)) / count;
    const double rate_alone = median(alone.rate);
    const double rate_crowded = median(crowded.rate);
    std::fprintf(out, "  connect and %s all %u: %.3f s (%.0f per second)\n",
                 std::string(system.name) == "pwd_policy" ? "register" : "answer one request on",
                 count, connect_s, count / connect_s);
    std::fprintf(out, "  server resident memory: %.1f MiB before, %.1f MiB with them: %.0f bytes "
                      "(%.2f KiB) per connection\n",
                 before.rss_bytes / 1048576.0, after.rss_bytes / 1048576.0, per_conn,
                 per_conn / 1024.0);
    std::fprintf(out, "  one active client alone:      %9.0f rt/s, p99 %7.1f us (median of %zu)\n",
                 rate_alone, median(alone.p99), alone.rate.size());
    std::fprintf(out, "  one active client, %u idle: %9.0f rt/s, p99 %7.1f us (median of %zu)\n",
                 count, rate_crowded, median(crowded.p99), crowded.rate.size());
    std::fprintf(out, "  cost of the idle crowd to the active client: %.1f%%\n",
                 rate_alone > 0 ? 100.0 * (rate_alone - rate_crowded) / rate_alone : 0.0);
    return true;
}

} // namespace bench
