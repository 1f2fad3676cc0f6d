// The server tool's signals, read through its event loop: SIGINT, SIGTERM
// and SIGHUP stop it (a clean shutdown, exit status 0), SIGUSR1 asks for the summary, SIGUSR2 for the summary with a line
// for every registered client.  However many arrive, a summary is printed
// at most once per kSummaryGapMs; requests inside that gap are answered once
// when it ends (with the clients when any of them asked for them).
#ifndef TOOLS_SERVER_SERVER_SERVER_SIGNALS_H
#define TOOLS_SERVER_SERVER_SERVER_SIGNALS_H

#include <cstdint>
#include <functional>

#include "tavo.h"

namespace tools {

class ServerSignals {
public:
    static constexpr uint32_t kSummaryGapMs = 200;

    // print_summary(with_clients) prints one summary.
    ServerSignals(struct tavo_master *master, std::function<void(bool)> print_summary);
    ~ServerSignals();
    ServerSignals(const ServerSignals &) = delete;
    ServerSignals &operator=(const ServerSignals &) = delete;

    // Blocks the handled signals in the calling thread, so that one sent
    // before start() waits for it instead of taking its default action;
    // false when they cannot be blocked.
    static bool block();
    // Blocks the signals and watches them on the server's loop; false when
    // that cannot be set up.
    bool start();
    bool quit_requested() const { return quit_; }
    // Stops watching (before the server's loop goes).
    void stop();

private:
    static void on_signal(void *ctx, int signo);
    static int on_gap_end(struct tavo_thread *ev);
    void print_summary(bool with_clients);

    struct tavo_master *master_;
    std::function<void(bool)> print_;
    struct tavo_signal_watch *watch_ = nullptr;
    struct tavo_thread gap_timer_ {};
    bool in_gap_ = false;
    bool pending_ = false; // a request came during the gap
    bool pending_clients_ = false; // and one of them asked for the clients
    bool quit_ = false;
};

} // namespace tools

#endif
