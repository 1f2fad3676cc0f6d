// Shared pieces of the fault tests: the real server as a child process, the
// /proc figures read from it, bounded waits on its output, and the scale
// (short for the default suite, full for the `long` build).
#ifndef TESTS_FAULTS_FAULT_SUPPORT_H
#define TESTS_FAULTS_FAULT_SUPPORT_H

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "e2e.h"
#include "progress_bound.h"

namespace faults {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

using e2e::kBound;
using e2e::kClientBin;
using e2e::kServerBin;

// True in the full-scale build (fault_long_tests).
constexpr bool kLong =
#ifdef PWD_POLICY_FAULTS_LONG_BUILD
    true;
#else
    false;
#endif

// Picks the figure for this build.
template <typename T>
constexpr T scale(T short_value, T long_value)
{
    return kLong ? long_value : short_value;
}

// The default suite asserts events only: paused, closed, served (each
// round trip answered within kBound), counted, bounded memory; it shares a
// small and busy machine with the other tests.  The full-scale build, run by
// hand on a quiet machine (make test-long), also checks the figures that
// docs/reliability.md quotes: CPU shares and round-trip times.
constexpr bool kCheckFigures = kLong;
constexpr std::chrono::microseconds kRoundTripBound{100000};

// How much a server flooded by peers that never read may grow: the queues'
// total and the entries' own records.  Under AddressSanitizer every one of
// a thousand connections' small blocks carries redzones and shadow, and how
// many frames each peer got in before it was held varies with the machine's
// load: 1,000 peers measured 74 to 89 MiB there, so the sanitized suite
// allows half as much again; the release suite holds the 64 MiB itself.
constexpr long kFloodGrowthBoundKb =
#if defined(__SANITIZE_ADDRESS__)
    64 * 1024 * 3 / 2;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    64 * 1024 * 3 / 2;
#else
    64 * 1024;
#endif
#else
    64 * 1024;
#endif

// Prints a measured figure, one line, so the runs can be collected.
void print_figure(bool full_scale, const std::string &fault, const std::string &figure);
inline void report(const std::string &fault, const std::string &figure)
{
    print_figure(kLong, fault, figure);
}

// Round-trip times of well-behaved clients.
struct Latencies {
    std::vector<std::chrono::microseconds> samples;
    size_t failures = 0; // round trips without a reply in time
    void add(std::optional<std::chrono::microseconds> rtt);
    std::chrono::microseconds max() const;
    std::chrono::microseconds median() const;
    std::string text() const;
};

// /proc figures of a process; -1 when it cannot be read.
long fd_count(pid_t pid);
long rss_kb(pid_t pid);
long cpu_ms(pid_t pid); // user + system time
bool process_alive(pid_t pid);

// Calls `done` until it is true, or until `progress` (when given) has not
// moved for `bound` (else: until `bound` is up); between calls it waits on
// the child's output for at most `step` (the output is what moves the test
// on: summaries, log lines).
bool wait_until(e2e::ChildProcess &child, const std::function<bool()> &done, ms bound,
                ms step = 20ms, const e2e::Progress &progress = {});

// How many times the server logged a line containing `needle`: the lines
// themselves plus the "N similar lines suppressed" counts that the rate limit
// of the logger writes just before them.
size_t count_logged(const std::string &log, const std::string &needle);
// The sum of every "N similar lines suppressed" in the log.
uint64_t withheld_total(const std::string &log);
// Lines in the log.
size_t line_count(const std::string &log);

// One row of the server's SIGUSR1 summary.
struct ClientRow {
    uint32_t client_id = 0, protocol = 0, version = 0;
    uint32_t recv_svc = 0, recv_cfg = 0, sent_svc = 0, sent_cfg = 0;
    uint32_t recv_err = 0, send_err = 0, queued = 0;
};

struct Summary {
    // The connection counters.
    uint32_t open = 0, users = 0;
    uint64_t accepted = 0, refused_filter = 0, refused_uid_cap = 0, refused_reserve = 0;
    uint32_t max_conns_per_uid = 0, fd_reserve = 0;
    uint64_t closed_unregistered = 0, closed_idle = 0;
    uint32_t registered = 0;
    uint64_t queued_total = 0;  // bytes held by all write queues
    uint32_t paused = 0;        // registered clients not read
    uint32_t limit_closes = 0;  // clients closed over a queue limit
    std::vector<ClientRow> rows;
    std::optional<ClientRow> row_of(uint32_t client_id) const;
};

// The pwd-policy-server binary on a socket of its own.
class ServerProcess {
public:
    ServerProcess(const std::string &socket_path, std::vector<std::string> args = {},
                  std::vector<std::string> env = {});
    // Waits for "listening on"; false (with the output in the failure) when
    // it does not come.
    bool ready(ms bound = kBound);
    pid_t pid() const { return child_->pid(); }
    e2e::ChildProcess &child() { return *child_; }
    // SIGUSR1, then the summary that the server prints; nullopt on timeout.
    std::optional<Summary> summary(ms bound = kBound);
    // SIGTERM and the exit status (-1 on timeout).
    int stop(ms bound = kBound);
    // SIGKILL and reaping; the exit status (128 + 9).
    int kill_now(ms bound = kBound);
    // What the sanitizers reported on standard error, empty when nothing.
    std::string sanitizer_report() const;

private:
    std::string socket_path_;
    std::unique_ptr<e2e::ChildProcess> child_;
    size_t summaries_seen_ = 0;
};

// The environment of a server whose memory is measured: ASan's quarantine
// would otherwise hold freed blocks and hide whether usage levels off.
std::vector<std::string> measured_env();

// Base fixture: a private TMPDIR with the server's default socket path, and
// the skip of the full-scale tests unless PWD_POLICY_FAULTS_LONG=1.
// (Inline: the scale is fixed per test binary, not in the support library.)
class FaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (kLong && !long_runs_enabled()) {
            GTEST_SKIP() << "full-scale fault test: set PWD_POLICY_FAULTS_LONG=1 to run it";
        }
        use_private_tmpdir();
    }
    void TearDown() override;
    std::string socket_path() const { return dir.path() + "/libpub/pwd_policy/.pwd_policy_serv"; }
    // Starts the server on socket_path(); fails the test when it does not come up.
    std::unique_ptr<ServerProcess> start_server(std::vector<std::string> args = {},
                                                std::vector<std::string> env = {});
    // Under /tmp, which a second user reaches whatever TMPDIR is.
    e2e::TempDir dir{"/tmp"};

private:
    static bool long_runs_enabled();
    void use_private_tmpdir();
    std::string old_tmpdir_;
    bool had_tmpdir_ = false;
};

} // namespace faults

#endif
