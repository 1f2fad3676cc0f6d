/*
 * Receives the handled signals as callbacks from the event loop, where a stop signal ends the loop
 * and the other two print a summary. Each summary starts a timer, and requests that arrive before
 * it fires are merged into two flags that on_gap_end answers.
 */
#include "process/server_signals.h"

#include <csignal>
#include <utility>

#include <pthread.h>

namespace tools {
namespace {

// One list serves both block() and the watch, so the two cannot drift apart.
const int kHandled[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2};
constexpr int kHandledCount = static_cast<int>(sizeof kHandled / sizeof kHandled[0]);

} // namespace

bool ServerSignals::block()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : kHandled) {
        sigaddset(&set, sig);
    }
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

ServerSignals::ServerSignals(struct tavo_master *master, std::function<void(bool)> print_summary)
    : master_(master), print_(std::move(print_summary))
{
}

ServerSignals::~ServerSignals() { stop(); }

// Runs twice on a normal exit, from serve() and from the destructor, hence the check of the timer
// and the cleared watch_. The timer must go because it holds this.
void ServerSignals::stop()
{
    if (gap_timer_.armed != 0) {
        tavo_thread_cancel(&gap_timer_);
    }
    tavo_signal_watch_delete(watch_);
    watch_ = nullptr;
}

bool ServerSignals::start()
{
    watch_ = tavo_signal_watch_create(master_, kHandled, kHandledCount, on_signal, this);
    return watch_ != nullptr;
}

void ServerSignals::on_signal(void *ctx, int signo)
{
    auto *self = static_cast<ServerSignals *>(ctx);
    if (signo != SIGUSR1 && signo != SIGUSR2) {
        self->quit_ = true;
        tavo_master_stop(self->master_);
        return;
    }
    if (self->in_gap_) {
        self->pending_ = true;
        // The wish for clients sticks: SIGUSR1, SIGUSR2, SIGUSR1 within one gap give one summary
        // with clients.
        self->pending_clients_ = self->pending_clients_ || signo == SIGUSR2;
        return;
    }
    self->print_summary(signo == SIGUSR2);
}

int ServerSignals::on_gap_end(struct tavo_thread *ev)
{
    auto *self = static_cast<ServerSignals *>(ev->arg);
    // Cleared before printing, because print_summary sets it again for the next gap.
    self->in_gap_ = false;
    if (self->pending_) {
        self->pending_ = false;
        const bool with_clients = self->pending_clients_;
        self->pending_clients_ = false;
        self->print_summary(with_clients);
    }
    return 0;
}

void ServerSignals::print_summary(bool with_clients)
{
    print_(with_clients);
    // The gap begins only if the timer was set; otherwise nothing would ever clear in_gap_ and
    // later requests would stay pending.
    if (tavo_thread_insert_timer(master_, &gap_timer_, on_gap_end, this, 0,
                                 kSummaryGapMs) == 0) {
        in_gap_ = true;
    }
}

} // namespace tools
