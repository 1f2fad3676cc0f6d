// The server of a run lives in a process of its own (this binary started
// with --serve), as a real server does.  Its CPU time, memory and heap
// allocations are then exactly the server's, whatever threads a peer
// library starts inside it.
#ifndef BENCH_SERVER_PROCESS_H
#define BENCH_SERVER_PROCESS_H

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "options.h"
#include "system.h"

namespace bench {

struct ServerSample {
    // CPU time of the whole server process and of its helper processes
    // (a peer's daemon), their threads, and the kernel's part of the time.
    uint64_t cpu_ns = 0;
    uint64_t rss_bytes = 0; // resident memory
    uint64_t allocs = 0;    // heap allocations since the process started
    uint64_t frees = 0;
    uint64_t sys_ns = 0;       // the kernel's part of cpu_ns
    uint64_t ctx_switches = 0; // voluntary and involuntary, the server process
    uint64_t threads = 0;
    uint64_t heap_bytes = 0;   // in use by malloc in the server process
};

// How the server process is started: its CPUs (empty: not pinned) and
// pwd_policy's busy-poll window.
struct ServerLaunch {
    std::vector<int> cpus;
    uint32_t busy_poll_us = 0;
};

class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    // Starts the server and waits (at most timeout_ms) until it listens.
    bool start(const SystemInfo &system, const std::string &endpoint, int timeout_ms,
               std::string *error, const ServerLaunch &launch = {});
    // Allocates nothing in this process, so it may bracket a measurement.
    bool sample(ServerSample *out, std::string *error);
    // Thread ids of the server process.
    bool tasks(std::vector<int> *out, std::string *error);
    // Asks the server to stop and reaps it; killed when it does not stop in time.
    void stop();

    pid_t pid() const { return pid_; }
    int server_tid() const { return server_tid_; }

private:
    bool command(const char *cmd, char *reply, size_t reply_size, std::string *error);

    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    int server_tid_ = -1;
    int timeout_ms_ = 5000;
};

// Entry point of the server process: runs the server of options.serve on
// options.endpoint, on options.server_cpus, then obeys commands on stdin.
// The process exit code.
int serve_main(const Options &options);

} // namespace bench

#endif
