// Signals delivered through the loop: the watched signals are blocked and
// read from a signalfd, so however many arrive, each costs the loop at most
// one callback per iteration and never interrupts a system call.
#include <cerrno>
#include <cstring>
#include <new>

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "logger_internal.h"
#include "master_internal.h"
#include "tavo.h"

namespace tavo {
namespace {

// Records read per readiness report: the kernel keeps one pending instance
// of each standard signal, so this bounds only queued real-time signals.
constexpr int kReadsPerWakeup = 64;
constexpr int kMaxSignal = 64;

} // namespace
} // namespace tavo

struct tavo_signal_watch {
    tavo_master *master = nullptr;
    int fd = -1;
    sigset_t set{};
    tavo_signal_func fn = nullptr;
    void *ctx = nullptr;
};

namespace tavo {
namespace {

void on_signals(void *ctx, uint32_t events)
{
    (void)events;
    auto *w = static_cast<tavo_signal_watch *>(ctx);
    bool seen[kMaxSignal + 1] = {};
    for (int i = 0; i < kReadsPerWakeup; ++i) {
        signalfd_siginfo info{};
        const ssize_t n = read(w->fd, &info, sizeof info);
        if (n != static_cast<ssize_t>(sizeof info)) {
            break; // EAGAIN: all read
        }
        if (info.ssi_signo > 0 && info.ssi_signo <= kMaxSignal) {
            seen[info.ssi_signo] = true;
        }
    }
    for (int sig = 1; sig <= kMaxSignal; ++sig) {
        if (seen[sig]) {
            w->fn(w->ctx, sig);
        }
    }
}

} // namespace
} // namespace tavo

using namespace tavo;

extern "C" {

struct tavo_signal_watch *tavo_signal_watch_create(struct tavo_master *m, const int *signals,
                                                   int count, tavo_signal_func fn,
                                                   void *ctx) noexcept
{
    if (m == nullptr || signals == nullptr || count <= 0 || fn == nullptr) {
        return nullptr;
    }
    auto *w = new (std::nothrow) tavo_signal_watch;
    if (w == nullptr) {
        return nullptr;
    }
    w->master = m;
    w->fn = fn;
    w->ctx = ctx;
    sigemptyset(&w->set);
    for (int i = 0; i < count; ++i) {
        if (sigaddset(&w->set, signals[i]) != 0) {
            delete w;
            return nullptr;
        }
    }
    // Blocked first, so that none is lost between here and the first read.
    sigset_t old;
    if (pthread_sigmask(SIG_BLOCK, &w->set, &old) != 0) {
        delete w;
        return nullptr;
    }
    w->fd = signalfd(-1, &w->set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (w->fd < 0 || io_watch(m, w->fd, on_signals, w, true, false) != 0) {
        log_line(LOG_PRIORITY_ERR, "[TAVO] cannot watch signals: %s\n", std::strerror(errno));
        if (w->fd >= 0) {
            close(w->fd);
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        delete w;
        return nullptr;
    }
    return w;
}

void tavo_signal_watch_delete(struct tavo_signal_watch *w) noexcept
{
    if (w == nullptr) {
        return;
    }
    io_unwatch(w->master, w->fd);
    close(w->fd);
    delete w;
}

} // extern "C"
