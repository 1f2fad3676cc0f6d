// pwd-policy-bench-registrations: how fast the reference server registers
// newcomers while it remembers many ids of clients not back yet, against a
// fresh server.  The remembered ids come from a state file written before
// the start (each reserved for its owner for the grace period), spread over
// several uids, as a busy device's would be after a restart.  Each run
// starts the real pwd-policy-server binary and registers clients one after
// another over plain sockets: connect, service request, reply, close.
//
//   pwd-policy-bench-registrations [--server PATH] [--remembered N]
//                                  [--registrations N] [--repeats N]
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pwd_policy.h"
#include "raw_socket.h"
#include "state/state_records.h"

namespace {

using Clock = std::chrono::steady_clock;
// Limit handed to connect_unix for each registration; start() triples it, giving the server 30 s
// to come up.
constexpr int kTimeoutMs = 10000;
constexpr uint32_t kOwnerUids = 8; // the remembered ids' owners: 7,500 each of 60,000

// Defaults for the command-line options. main() accepts only 1 to 1,000,000 for the three numbers,
// so there is at least one pair to take a median of and at least one registration to time.
struct Settings {
    std::string server;
    unsigned remembered = 60000;
    unsigned registrations = 5000;
    unsigned repeats = 5;
};

std::string default_server()
{
    // readlink() writes no terminator, so one byte of the buffer is held back for it. If the link
    // can't be read, the bare name is returned, which execl() takes relative to the working
    // directory, without a PATH search.
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "pwd-policy-server";
    self[n] = '\0';
    return (std::filesystem::path(self).parent_path() / "pwd-policy-server").string();
}

// A state file remembering `count` ids, 1..count, owned by kOwnerUids uids
// other than ours (no newcomer of ours may take them).
bool write_state(const std::string &dir, unsigned count)
{
    std::filesystem::create_directories(dir);
    chmod(dir.c_str(), 0700);
    tools::StateImage image;
    // Seconds turned into milliseconds, taken once so that all ids carry the same time.
    const uint64_t seen = static_cast<uint64_t>(std::time(nullptr)) * 1000;
    for (uint32_t id = 1; id <= count; ++id) {
        // The owners cycle through uids 100000 to 100007: id 1 goes to 100001, id 7 to 100007, id
        // 8 to 100000.
        image.ids[id] = tools::IdOwner{7, 100000 + id % kOwnerUids, seen};
    }
    const std::vector<uint8_t> bytes = tools::encode_image(image);
    const std::string path = dir + "/state.log";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = bench::write_all(fd, bytes.data(), bytes.size());
    close(fd);
    return ok;
}

// Owns the child process and the read end of its output pipe. stop() resets both to -1, so the
// destructor does nothing after an explicit stop, yet still ends the child when run() returns
// early. The pipe is closed only after the child has been reaped, so the server's last output
// still has a reader.
struct Server {
    pid_t pid = -1;
    int out = -1;
    ~Server() { stop(); }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
            pid = -1;
        }
        if (out >= 0) close(out);
        out = -1;
    }
};

// Starts the server on run_dir's socket, with its state in state_dir, and
// waits for "listening on" in its output.
bool start(const Settings &s, const std::string &run_dir, const std::string &state_dir,
           Server *server)
{
    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of the server; the copy that dup2() makes as its
    // stdout doesn't inherit the flag and survives the exec.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    // When fork() fails, pid is -1 and the parent's path runs on: with the write end closed, the
    // first read() returns 0 and start() reports failure.
    server->pid = fork();
    if (server->pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        // Set in the child only. run() expects the server's socket below run_dir.
        setenv("TMPDIR", run_dir.c_str(), 1);
        execl(s.server.c_str(), s.server.c_str(), "--state-dir", state_dir.c_str(),
              static_cast<char *>(nullptr));
        // Reached only if the exec failed. _exit() skips the exit handlers and stdio buffers
        // copied from the parent, and the end of the child closes the pipe, which the parent sees
        // as end of file.
        _exit(127);
    }
    // Without this close the parent would itself hold a write end, and read() would never report
    // end of file for a server that died.
    close(pipe_fds[1]);
    server->out = pipe_fds[0];
    std::string text;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kTimeoutMs * 3);
    // The search runs over everything received so far, since the phrase may be split between two
    // reads, such as "listen" and "ing on".
    while (text.find("listening on") == std::string::npos) {
        if (Clock::now() > deadline) return false;
        char buf[512];
        const ssize_t n = read(server->out, buf, sizeof buf);
        if (n <= 0) return false;
        text.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// One newcomer: connect, register, read the reply; its id, 0 on failure.
uint32_t register_once(const std::string &socket_path)
{
    std::string error;
    const int fd = bench::connect_unix(socket_path, kTimeoutMs, &error);
    if (fd < 0) return 0;
    // Header plus a 16-byte service body. The same buffer takes the reply, which is read at the
    // same length.
    uint8_t frame[PWD_POLICY_MSG_HEADER_SIZE + 16];
    uint8_t *cursor = frame;
    uint16_t remain = sizeof frame;
    pwd_policy_msg_header header{PWD_POLICY_MSG_SERVICE, sizeof frame, 1};
    pwd_policy_service service{1, 0, 7, 0, PWD_POLICY_SERVICE_PWD};
    uint32_t id = 0;
    // Both encoders advance the shared cursor and remain, so the header has to be encoded first. A
    // failure at any step skips the rest and leaves id at 0.
    if (pwd_policy_encode_header(&cursor, &remain, &header) > 0 &&
        pwd_policy_encode_service(&cursor, &remain, &service) > 0 &&
        bench::write_all(fd, frame, sizeof frame) && bench::read_all(fd, frame, sizeof frame)) {
        cursor = frame + PWD_POLICY_MSG_HEADER_SIZE;
        remain = 16;
        pwd_policy_service reply{};
        if (pwd_policy_decode_service(&cursor, &remain, &reply) > 0) id = reply.client_id;
    }
    close(fd);
    return id;
}

// Registrations per second of one run; negative on failure.
double run(const Settings &s, const std::string &base, unsigned remembered, uint32_t *last_id)
{
    const std::string run_dir = base + "/run";
    const std::string state_dir = base + "/state";
    // Clears what an earlier run left. It also matters for the check below: create_directories()
    // returns false for a directory that already exists.
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(run_dir);
    if (remembered > 0 ? !write_state(state_dir, remembered)
                       : !std::filesystem::create_directories(state_dir)) {
        return -1;
    }
    chmod(state_dir.c_str(), 0700);
    Server server;
    if (!start(s, run_dir, state_dir, &server)) {
        std::fprintf(stderr, "the server did not start\n");
        return -1;
    }
    const std::string socket_path = run_dir + "/libpub/pwd_policy/.pwd_policy_serv";
    // Timing starts once the server is listening and ends before it is stopped, so loading the
    // state file and shutting down don't count towards the rate.
    const auto t0 = Clock::now();
    for (unsigned i = 0; i < s.registrations; ++i) {
        *last_id = register_once(socket_path);
        // An id within 1..remembered belongs to another owner, so getting one fails the run: with
        // 60,000 remembered, 60,001 is the lowest id accepted. For a fresh server only 0 is
        // refused.
        if (*last_id == 0 || *last_id <= remembered) {
            std::fprintf(stderr, "registration %u: id %u\n", i, *last_id);
            return -1;
        }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // The server has to be gone before the directories it works in are removed.
    server.stop();
    std::filesystem::remove_all(base);
    return s.registrations / secs;
}

int usage(const char *argv0)
{
    std::fprintf(stderr,
                 "usage: %s [--server PATH] [--remembered N] [--registrations N] [--repeats N]\n",
                 argv0);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    Settings s;
    s.server = default_server();
    static const option longs[] = {{"server", required_argument, nullptr, 's'},
                                   {"remembered", required_argument, nullptr, 'm'},
                                   {"registrations", required_argument, nullptr, 'n'},
                                   {"repeats", required_argument, nullptr, 'r'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "", longs, nullptr)) != -1;) {
        char *end = nullptr;
        // Parsed for every option before the switch; --server ignores the result. "12x" fails
        // because end stops at the x, and "-1" wraps to a huge value beyond the upper limit.
        const unsigned long v = optarg != nullptr ? std::strtoul(optarg, &end, 10) : 0;
        const bool number_ok = optarg != nullptr && *optarg != '\0' && *end == '\0' && v > 0 &&
                               v <= 1000000;
        switch (c) {
        case 's': s.server = optarg; break;
        case 'm': if (!number_ok) return usage(argv[0]); s.remembered = static_cast<unsigned>(v); break;
        case 'n': if (!number_ok) return usage(argv[0]); s.registrations = static_cast<unsigned>(v); break;
        case 'r': if (!number_ok) return usage(argv[0]); s.repeats = static_cast<unsigned>(v); break;
        case 'h': usage(argv[0]); return 0;
        default: return usage(argv[0]);
        }
    }
    if (optind != argc) return usage(argv[0]);
    // A write to a connection the server has closed then returns an error, which register_once()
    // turns into id 0, instead of killing the benchmark. The ignored signal is inherited by the
    // server through exec.
    signal(SIGPIPE, SIG_IGN);
    // A writable array, because mkdtemp() replaces the X's in place.
    char tmpl[] = "/tmp/pwd-policy-bench-ids.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const std::string base = tmpl;

    std::printf("registrations: %u newcomers one after another, a fresh server against one "
                "remembering %u ids (reserved for %u other uids), %u interleaved pairs; "
                "server %s\n",
                s.registrations, s.remembered, kOwnerUids, s.repeats, s.server.c_str());
    std::vector<double> ratios;
    for (unsigned rep = 0; rep < s.repeats; ++rep) {
        uint32_t fresh_id = 0, late_id = 0;
        // Each pair in turns: which runs first alternates.
        double fresh = 0, remembering = 0;
        // Pair 1 runs the fresh server first, pair 2 the remembering one, so a steady drift of the
        // machine doesn't always favour the same side.
        if (rep % 2 == 0) {
            fresh = run(s, base + "/a", 0, &fresh_id);
            remembering = run(s, base + "/b", s.remembered, &late_id);
        } else {
            remembering = run(s, base + "/b", s.remembered, &late_id);
            fresh = run(s, base + "/a", 0, &fresh_id);
        }
        // run() returns -1 on failure; stopping here also keeps the division below away from zero.
        if (fresh <= 0 || remembering <= 0) {
            std::filesystem::remove_all(base);
            return 1;
        }
        // Below 1 means remembering slows registration: 900 /s against 1000 /s gives 0.900.
        ratios.push_back(remembering / fresh);
        std::printf("  pair %u: fresh %8.0f /s (last id %u), remembering %8.0f /s (last id %u): "
                    "%.3f x\n",
                    rep + 1, fresh, fresh_id, remembering, late_id, ratios.back());
    }
    std::filesystem::remove_all(base);
    // Sorting puts the smallest and largest ratio at the ends and the median at size / 2: index 2
    // of 5, or the upper of the two middle values for an even count.
    std::sort(ratios.begin(), ratios.end());
    std::printf("registration rate remembering %u ids: %.3f x a fresh server's "
                "(median of %zu pairs, %.3f..%.3f)\n",
                s.remembered, ratios[ratios.size() / 2], ratios.size(), ratios.front(),
                ratios.back());
    return 0;
}
