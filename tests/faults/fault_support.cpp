#include "fault_support.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace faults {

// The scale is an argument because kLong is settled by the build of each test binary, not by this
// shared code.
void print_figure(bool full_scale, const std::string &fault, const std::string &figure)
{
    std::printf("[ FIGURE   ] %s%s: %s\n", full_scale ? "(full scale) " : "", fault.c_str(),
                figure.c_str());
    // Pushes the line out at once, so it is not lost in the buffer if the test process dies later.
    std::fflush(stdout);
}

void Latencies::add(std::optional<std::chrono::microseconds> rtt)
{
    if (rtt) {
        samples.push_back(*rtt);
    } else {
        ++failures;
    }
}

// Without samples the result is 0, which passes any upper bound, so callers need to check failures
// as well.
std::chrono::microseconds Latencies::max() const
{
    return samples.empty() ? std::chrono::microseconds{0}
                           : *std::max_element(samples.begin(), samples.end());
}

std::chrono::microseconds Latencies::median() const
{
    if (samples.empty()) return std::chrono::microseconds{0};
    auto sorted = samples;
    std::sort(sorted.begin(), sorted.end());
    // With an even count this takes the upper of the two middle values: for 1, 2, 3 and 4 ms,
    // index 2 gives 3 ms.
    return sorted[sorted.size() / 2];
}

std::string Latencies::text() const
{
    char buf[160];
    std::snprintf(buf, sizeof buf, "%zu round trips, median %.2f ms, max %.2f ms, %zu without reply",
                  samples.size(), median().count() / 1000.0, max().count() / 1000.0, failures);
    return buf;
}

long fd_count(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(path.c_str());
    if (d == nullptr) {
        return -1;
    }
    long n = 0;
    while (dirent *e = readdir(d)) {
        // readdir also returns "." and ".."; the other entries are one per open descriptor.
        if (e->d_name[0] != '.') {
            ++n;
        }
    }
    closedir(d);
    return n;
}

long rss_kb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // Six is the length of "VmRSS:". strtol skips the blanks after it and stops before the
            // unit, so "VmRSS:   5120 kB" gives 5120.
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

long cpu_ms(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces: fields are counted after its ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    // Skips the bracket and the space after it, so the first word read is field 3 of the stat
    // line. That is why the loop counts from 3 to reach user time at 14 and system time at 15.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = -1, stime = -1;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    if (utime < 0 || stime < 0) {
        return -1;
    }
    // Both times are in clock ticks. Multiplying first keeps the precision: at 100 ticks a second,
    // 12 + 3 ticks give 150 ms, while dividing first would give 0.
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

// Signal 0 delivers nothing; kill only checks whether the process could be signalled.
bool process_alive(pid_t pid) { return kill(pid, 0) == 0; }

bool wait_until(e2e::ChildProcess &child, const std::function<bool()> &done, ms bound, ms step,
                const e2e::Progress &progress)
{
    e2e::ProgressBound watch(bound, progress);
    // A needle that never appears: wait_for_output then only moves the
    // child's output in, for at most `step`.
    static const std::string never = "\x01\x02never\x03";
    while (!done()) {
        const auto left = watch.left();
        if (left.count() <= 0) {
            return done();
        }
        child.wait_for_output(never, std::min(left, step));
    }
    return true;
}

// A suppressed count is credited only to the line directly after it. If "5 similar lines
// suppressed" comes just before a matching line, that line adds 1 + 5 = 6; before any other line,
// the 5 is dropped.
size_t count_logged(const std::string &log, const std::string &needle)
{
    static const std::string kSuppressed = " similar lines suppressed";
    std::istringstream lines(log);
    std::string line;
    size_t count = 0;
    unsigned long long withheld = 0; // from the line just before
    while (std::getline(lines, line)) {
        if (line.find(needle) != std::string::npos) {
            count += 1 + withheld;
        }
        withheld = 0;
        const size_t at = line.rfind(kSuppressed);
        if (at != std::string::npos && at + kSuppressed.size() == line.size()) {
            // Walks back from the blank before "similar" to the first digit, so for "12 similar
            // lines suppressed" strtoull reads 12 and stops at the blank. Without digits it yields
            // 0.
            size_t digits = at;
            while (digits > 0 && std::isdigit(static_cast<unsigned char>(line[digits - 1]))) {
                --digits;
            }
            withheld = std::strtoull(line.c_str() + digits, nullptr, 10);
        }
    }
    return count;
}

// Unlike count_logged, this adds each suppressed count whatever line follows it.
uint64_t withheld_total(const std::string &log)
{
    static const std::string kSuppressed = " similar lines suppressed";
    std::istringstream lines(log);
    std::string line;
    uint64_t total = 0;
    while (std::getline(lines, line)) {
        const size_t at = line.rfind(kSuppressed);
        if (at != std::string::npos && at + kSuppressed.size() == line.size()) {
            size_t digits = at;
            while (digits > 0 && std::isdigit(static_cast<unsigned char>(line[digits - 1]))) {
                --digits;
            }
            total += std::strtoull(line.c_str() + digits, nullptr, 10);
        }
    }
    return total;
}

// Counts newlines, so a last line still being written is left out.
size_t line_count(const std::string &log)
{
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
}

std::optional<ClientRow> Summary::row_of(uint32_t client_id) const
{
    for (const ClientRow &r : rows) {
        if (r.client_id == client_id) {
            return r;
        }
    }
    return std::nullopt;
}

ServerProcess::ServerProcess(const std::string &socket_path, std::vector<std::string> args,
                             std::vector<std::string> env)
    : socket_path_(socket_path)
{
    std::vector<std::string> full{"--socket", socket_path};
    full.insert(full.end(), args.begin(), args.end());
    child_ = std::make_unique<e2e::ChildProcess>(kServerBin, full, env);
}

bool ServerProcess::ready(ms bound)
{
    // The newline is part of the match, so the path has to be printed in full.
    return child_->wait_for_output("listening on " + socket_path_ + "\n", bound);
}

std::optional<Summary> ServerProcess::summary(ms bound)
{
    // Output from earlier summaries stays in the buffer. Searching from this offset keeps an old
    // one from being taken for the answer to this signal.
    const size_t start = child_->out().size();
    child_->signal(SIGUSR2); // the summary with a row per client
    size_t begin = std::string::npos, end = std::string::npos;
    const bool complete = wait_until(
        *child_,
        [&] {
            const std::string &out = child_->out();
            begin = out.find("clients: ", start);
            if (begin == std::string::npos) return false;
            const size_t table = out.find("policy table:", begin);
            if (table == std::string::npos) return false;
            // Output can arrive in pieces, so the summary counts as complete only once the policy
            // table line has its newline.
            end = out.find('\n', table);
            return end != std::string::npos;
        },
        bound);
    if (!complete) {
        return std::nullopt;
    }
    Summary s;
    // The counters are printed ahead of the client list, so the search runs backwards from it. A
    // hit before start belongs to an earlier summary and is ignored, leaving those fields at 0.
    const size_t counters = child_->out().rfind("connections: ", begin);
    if (counters != std::string::npos && counters >= start) {
        // sscanf needs exactly unsigned long long for %llu, which uint64_t need not be, so the
        // wide counters pass through locals.
        unsigned long long accepted = 0, filter = 0, cap = 0, reserve = 0, unregistered = 0,
                           idle = 0;
        std::sscanf(child_->out().c_str() + counters,
                    "connections: %u open by %u users; %llu accepted, refused: %llu by the "
                    "accept filter, %llu at the per-user cap of %u, %llu for the descriptor "
                    "reserve of %u; closed: %llu not registered in time, %llu idle",
                    &s.open, &s.users, &accepted, &filter, &cap, &s.max_conns_per_uid, &reserve,
                    &s.fd_reserve, &unregistered, &idle);
        s.accepted = accepted;
        s.refused_filter = filter;
        s.refused_uid_cap = cap;
        s.refused_reserve = reserve;
        s.closed_unregistered = unregistered;
        s.closed_idle = idle;
    }
    std::istringstream text(child_->out().substr(begin, end - begin));
    std::string line;
    std::getline(text, line);
    std::sscanf(line.c_str(), "clients: %u registered", &s.registered);
    while (std::getline(text, line)) {
        unsigned long long held = 0;
        if (std::sscanf(line.c_str(),
                        "write queues: %llu bytes held, %u registered clients not read, %u",
                        &held, &s.paused, &s.limit_closes) == 3) {
            s.queued_total = held;
            continue;
        }
        ClientRow r;
        // Only a line with ten leading numbers is a client row; column headings and the policy
        // table line fail the match and are skipped.
        if (std::sscanf(line.c_str(), " %u %u %u %u %u %u %u %u %u %u", &r.client_id,
                        &r.protocol, &r.version, &r.recv_svc, &r.recv_cfg, &r.sent_svc,
                        &r.sent_cfg, &r.recv_err, &r.send_err, &r.queued) == 10) {
            s.rows.push_back(r);
        }
    }
    ++summaries_seen_;
    return s;
}

int ServerProcess::stop(ms bound)
{
    child_->signal(SIGTERM);
    return child_->wait_exit(bound);
}

int ServerProcess::kill_now(ms bound)
{
    child_->signal(SIGKILL);
    return child_->wait_exit(bound);
}

// Call it after stop, because leaks are reported as the process exits.
std::string ServerProcess::sanitizer_report() const
{
    const std::string &err = child_->err();
    for (const char *mark : {"Sanitizer", "runtime error:"}) {
        const size_t at = err.find(mark);
        if (at != std::string::npos) {
            // Keeps up to 200 characters before the mark for context: a mark at 1000 starts the
            // excerpt at 800, one at 150 starts it at 0.
            return err.substr(at > 200 ? at - 200 : 0, 4000);
        }
    }
    return {};
}

std::vector<std::string> measured_env()
{
    // Shrinks the quarantine to 1 MB, and to 64 kB per thread, while leak detection stays on. A
    // server built without AddressSanitizer ignores the variable.
    return {"ASAN_OPTIONS=quarantine_size_mb=1:thread_local_quarantine_size_kb=64:detect_leaks=1"};
}

bool FaultTest::long_runs_enabled()
{
    const char *on = std::getenv("PWD_POLICY_FAULTS_LONG");
    // Unset, empty and "0" mean off; any other value turns the long runs on.
    return on != nullptr && *on != '\0' && std::string(on) != "0";
}

void FaultTest::use_private_tmpdir()
{
    // The library client derives the server's path from TMPDIR.
    if (const char *old = std::getenv("TMPDIR")) {
        // A flag is kept besides the text because an empty TMPDIR and an unset one are different
        // states.
        had_tmpdir_ = true;
        old_tmpdir_ = old;
    }
    setenv("TMPDIR", dir.path().c_str(), 1);
}

void FaultTest::TearDown()
{
    if (had_tmpdir_) {
        setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
}

std::unique_ptr<ServerProcess> FaultTest::start_server(std::vector<std::string> args,
                                                        std::vector<std::string> env)
{
    // Gives the server the same TMPDIR as the test process, so both sides derive the same default
    // path.
    env.push_back("TMPDIR=" + dir.path());
    auto server = std::make_unique<ServerProcess>(socket_path(), args, env);
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. The caller gets the server object even when this check fails.
    EXPECT_TRUE(server->ready()) << server->child().out() << server->child().err();
    return server;
}

} // namespace faults
