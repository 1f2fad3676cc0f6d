/*
 * Runs one measurement and turns counters read at both ends of a time window into figures per
 * round trip. run_closed_loop starts one thread per client and steers them through a shared Phases
 * object: all connect and warm up, report ready, wait for the start, report done, and hold their
 * connections until released. The order matters, because the server is sampled while the clients
 * stand still before the start and again before any of them disconnects. Each thread writes to its
 * own slot, which the main thread reads only after a phase change or a join. make_run_config
 * prepares the settings for such a run.
 */
#include "closed_loop.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "alloc_counter.h"
#include "placement.h"
#include "stats.h"

namespace bench {

const char kWindowStartMark[] = "pwd-policy-bench window start";
const char kWindowEndMark[] = "pwd-policy-bench window end";

namespace {

void mark(const char *text)
{
    // The text is visible in a system-call trace although the call fails. The if merely consumes
    // the result, which a C library may warn about when dropped.
    if (write(-1, text, std::strlen(text)) < 0) {
        // Always: EBADF is the point.
    }
}

using Clock = std::chrono::steady_clock;

// The phases of a run, every wait bounded by the run's deadline.
class Phases {
public:
    explicit Phases(Clock::time_point deadline) : deadline_(deadline) {}

    void arrive(unsigned *counter)
    {
        std::lock_guard<std::mutex> lock(m_);
        // The count changes under the mutex that the waiters hold while testing it, so no wake-up
        // can fall between their test and their sleep.
        ++*counter;
        cv_.notify_all();
    }
    void arrive_ready() { arrive(&ready_); }
    void arrive_done() { arrive(&done_); }

    bool wait_count(const unsigned *counter, unsigned n)
    {
        std::unique_lock<std::mutex> lock(m_);
        // On timeout wait_until returns the predicate's last value, so a count reached just at the
        // deadline still succeeds. An abort also satisfies the predicate, to end the wait early,
        // and is then turned into false.
        return cv_.wait_until(lock, deadline_, [&] { return *counter >= n || abort_; }) &&
               !abort_;
    }
    bool wait_ready(unsigned n) { return wait_count(&ready_, n); }
    bool wait_done(unsigned n) { return wait_count(&done_, n); }

    void set(bool *flag)
    {
        std::lock_guard<std::mutex> lock(m_);
        *flag = true;
        // Clients and the main thread share one condition variable but wait for different things,
        // so all must be woken to test their own condition.
        cv_.notify_all();
    }
    void go() { set(&go_); }
    void release() { set(&release_); }
    void abort() { set(&abort_); }

    // For clients: true to go on, false when the run is aborted.
    bool wait_flag(const bool *flag)
    {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait_until(lock, deadline_, [&] { return *flag || abort_; });
        return *flag && !abort_;
    }
    bool wait_go() { return wait_flag(&go_); }
    // The result is dropped on purpose: release, abort and deadline all let the client go on to
    // close its connection.
    void wait_release() { wait_flag(&release_); }

    bool aborted()
    {
        std::lock_guard<std::mutex> lock(m_);
        return abort_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    // A point in time and not a duration: connecting, warm-up and the window all draw on the same
    // allowance.
    Clock::time_point deadline_;
    unsigned ready_ = 0;
    unsigned done_ = 0;
    bool go_ = false;
    bool release_ = false;
    bool abort_ = false;
};

struct ClientSlot {
    std::vector<uint32_t> latency_ns;
    std::string error;
    uint64_t count = 0;
};

// CPU time of all threads of this process together, the main thread included.
uint64_t process_cpu_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void client_main(const SystemInfo &system, const std::string &endpoint, const RunConfig &config,
                 unsigned index, uint64_t count, Phases &phases, ClientSlot &slot)
{
    // Clients take the CPUs in turn: with two of them, client 5 runs on client_cpus[1]. If pinning
    // fails, the connect is skipped, but the thread still reports ready below.
    if (!config.client_cpus.empty() &&
        !pin_this_thread(config.client_cpus[index % config.client_cpus.size()])) {
        slot.error = "cannot pin the client thread";
    }
    std::unique_ptr<BenchClient> conn;
    if (slot.error.empty()) conn = system.connect(endpoint, config.timeout_ms, &slot.error);
    bool ok = conn != nullptr;
    for (unsigned i = 0; ok && i < config.warmup; ++i) {
        ok = conn->round_trip(&slot.error);
    }
    // Reserved before the window, so that push_back does not allocate inside it and add to the
    // client's allocation count.
    slot.latency_ns.reserve(count);
    // Reported even after a failure, since the main thread waits for every client and would
    // otherwise sit until the deadline; it finds the error in the slot.
    phases.arrive_ready();
    if (!ok || !phases.wait_go()) {
        if (ok) phases.wait_release();
        return;
    }
    if (config.mark_window) mark(kWindowStartMark);
    for (uint64_t i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        if (!conn->round_trip(&slot.error)) {
            // Wakes the main thread from wait_done at once and makes it return false.
            phases.abort();
            break;
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0)
                            .count();
        // Times beyond 32 bits, about 4.29 s, are stored as the largest value and do not wrap
        // round to a small one.
        slot.latency_ns.push_back(ns > 0xffffffffll ? 0xffffffffu : static_cast<uint32_t>(ns));
        // Checking every round trip would cost a lock; a stuck peer is
        // caught by the round trip's own timeout anyway.
        if ((i & 1023) == 1023 && phases.aborted()) break;
    }
    if (config.mark_window) mark(kWindowEndMark);
    slot.count = slot.latency_ns.size();
    phases.arrive_done();
    // Close only after the window's counters are read.
    phases.wait_release();
}

} // namespace

uint64_t window_round_trips(uint64_t round_trips, unsigned clients)
{
    // Integer division drops the rest: 40000 over 3 clients gives 13333 each, 39999 in all. With
    // 10 over 64 each client still makes one, so the window has 64.
    const unsigned c = clients == 0 ? 1 : clients;
    return (round_trips / c > 0 ? round_trips / c : 1) * c;
}

RunResult run_closed_loop(const SystemInfo &system, const std::string &endpoint,
                          ServerProcess &server, const RunConfig &config)
{
    RunResult result;
    const unsigned clients = config.clients == 0 ? 1 : config.clients;
    const uint64_t per_client = window_round_trips(config.round_trips, clients) / clients;
    Phases phases(Clock::now() + std::chrono::milliseconds(config.run_limit_ms));
    // Sized once before the threads start and not changed after, because each thread holds a
    // reference to its element.
    std::vector<ClientSlot> slots(clients);
    std::vector<std::thread> threads;
    threads.reserve(clients);
    for (unsigned i = 0; i < clients; ++i) {
        threads.emplace_back(client_main, std::cref(system), std::cref(endpoint),
                             std::cref(config), i, per_client, std::ref(phases),
                             std::ref(slots[i]));
    }
    auto first_error = [&]() -> std::string {
        for (unsigned i = 0; i < clients; ++i) {
            if (!slots[i].error.empty()) return "client " + std::to_string(i) + ": " + slots[i].error;
        }
        return {};
    };

    ServerSample s0{}, s1{};
    AllocCounts a0{}, a1{};
    Clock::time_point t0{}, t1{};
    uint64_t cpu0 = 0, cpu1 = 0;
    bool ok = phases.wait_ready(clients);
    // Errors are written before arrive_ready, which takes the lock.
    if (ok && !(result.error = first_error()).empty()) ok = false;
    // The clients are all waiting for the start here, so the time this takes costs no round trips.
    // The clock is read last before the start and first after the finish, to keep the sampling out
    // of the measured seconds.
    if (ok) ok = server.sample(&s0, &result.error);
    if (ok) {
        a0 = alloc_counts_process();
        cpu0 = process_cpu_ns();
        t0 = Clock::now();
        phases.go();
        ok = phases.wait_done(clients);
        t1 = Clock::now();
        cpu1 = process_cpu_ns();
        a1 = alloc_counts_process();
        // Taken while the connections are still open, so the server's work of closing them is not
        // charged to the window.
        if (ok) ok = server.sample(&s1, &result.error);
        if (ok && config.after_window) config.after_window();
    }
    if (!ok) {
        // Clients still waiting for the start look at go_ and abort_ only. Without this, release
        // would not wake them and the join would last until the deadline.
        phases.abort();
    }
    phases.release();
    for (auto &t : threads) t.join();
    if (!ok) {
        // The first known cause wins: a failed server sample, then a client's error, and the time
        // limit only when neither left a message.
        if (result.error.empty()) result.error = first_error();
        if (result.error.empty()) {
            result.error = "the run did not finish within " +
                           std::to_string(config.run_limit_ms) + " ms";
        }
        return result;
    }
    if (std::string e = first_error(); !e.empty()) {
        result.error = e;
        return result;
    }

    std::vector<uint32_t> all;
    for (auto &s : slots) {
        result.round_trips += s.count;
        all.insert(all.end(), s.latency_ns.begin(), s.latency_ns.end());
    }
    result.seconds = std::chrono::duration<double>(t1 - t0).count();
    // Not zero here: without an abort every client has completed its share, which is at least one,
    // so the divisions below are sound.
    const double rts = static_cast<double>(result.round_trips);
    result.round_trips_per_s = result.seconds > 0 ? rts / result.seconds : 0;
    result.p50_us = quantile(all, 0.50) / 1000.0;
    result.p99_us = quantile(all, 0.99) / 1000.0;
    // Nanoseconds to microseconds, then per round trip: 400 ms of CPU over 40000 round trips is 10
    // us each.
    result.server_cpu_us_per_rt = static_cast<double>(s1.cpu_ns - s0.cpu_ns) / 1000.0 / rts;
    result.server_sys_us_per_rt = static_cast<double>(s1.sys_ns - s0.sys_ns) / 1000.0 / rts;
    result.server_busy_cpus =
        result.seconds > 0 ? static_cast<double>(s1.cpu_ns - s0.cpu_ns) / 1e9 / result.seconds : 0;
    result.server_threads = static_cast<unsigned>(s1.threads);
    result.server_switches_per_rt = static_cast<double>(s1.ctx_switches - s0.ctx_switches) / rts;
    result.server_allocs_per_rt = static_cast<double>(s1.allocs - s0.allocs) / rts;
    result.client_allocs_per_rt = static_cast<double>(a1.allocs - a0.allocs) / rts;
    result.client_cpu_us_per_rt = static_cast<double>(cpu1 - cpu0) / 1000.0 / rts;
    result.ok = true;
    return result;
}

RunConfig make_run_config(const SystemInfo &system, const Options &options, unsigned clients,
                          std::FILE *out)
{
    RunConfig cfg;
    cfg.clients = clients;
    cfg.round_trips = options.round_trips;
    cfg.warmup = options.warmup;
    cfg.timeout_ms = options.timeout_ms;
    cfg.launch.busy_poll_us = options.busy_poll_us;
    CpuPlan plan;
    std::string why;
    // If no plan can be made, both CPU lists stay empty and the placement keeps its default name,
    // so the row reports what really ran.
    if (plan_cpus(options.placement, system.server_loops, &plan, &why)) {
        cfg.launch.cpus = plan.server;
        cfg.client_cpus = plan.clients;
        cfg.placement = placement_name(options.placement);
    } else if (out != nullptr) {
        std::fprintf(out, "%s: %s; not pinned\n", system.name, why.c_str());
    }
    return cfg;
}

} // namespace bench
