/*
 * Measures the CPU time a server process uses while no client talks to it. A single-client run
 * drives a fresh server, then two samples around a fixed sleep give the difference to print. A
 * failure at any step skips the later ones through ok, and one line with the error replaces the
 * result.
 */
#include "idle_cost.h"

#include <chrono>
#include <thread>

#include "closed_loop.h"
#include "server_process.h"

namespace bench {

namespace {
constexpr int kQuietSeconds = 5;
}

bool run_idle_cost(const SystemInfo &system, const Options &options, const std::string &run_dir,
                   std::FILE *out)
{
    RunConfig cfg = make_run_config(system, options, 1, out);
    ServerProcess server;
    std::string error;
    const std::string endpoint = system.endpoint(run_dir);
    ServerSample s0{}, s1{};
    bool ok = server.start(system, endpoint, options.timeout_ms, &error, cfg.launch);
    if (ok) {
        // Traffic first, so that the loop has been polling when it stops.
        const RunResult r = run_closed_loop(system, endpoint, server, cfg);
        ok = r.ok;
        if (!ok) error = r.error;
    }
    // The clock starts before the first sample and is read after the second, so seconds includes
    // the sampling as well as the sleep.
    const auto t0 = std::chrono::steady_clock::now();
    if (ok) ok = server.sample(&s0, &error);
    if (ok) {
        std::this_thread::sleep_for(std::chrono::seconds(kQuietSeconds));
        ok = server.sample(&s1, &error);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Reached on success and failure alike, before either return.
    server.stop();
    if (!ok) {
        std::fprintf(out, "idle cost: %s: %s\n", system.name, error.c_str());
        return false;
    }
    // Nanoseconds to milliseconds; 5 ms over 5.0 s is then printed as 0.100 % of a CPU.
    const double cpu_ms = static_cast<double>(s1.cpu_ns - s0.cpu_ns) / 1e6;
    std::fprintf(out, "idle cost: %s server, busy-poll %u us, placement %s: %.2f ms of CPU over "
                      "%.1f s without traffic after %llu round trips (%.3f %% of a CPU)\n",
                 system.name, options.busy_poll_us, cfg.placement.c_str(), cpu_ms, seconds,
                 static_cast<unsigned long long>(options.round_trips),
                 100.0 * cpu_ms / 1000.0 / seconds);
    return true;
}

} // namespace bench
