/*
 * Drives the service manager's view of the server from two one-shot timers on the event loop, one
 * for the client count and one for the watchdog. ready() sends the first messages and arms them,
 * and each handler sends and then arms itself again. stopping() sets a flag that the handlers and
 * ready() test, so the sequence cannot restart.
 */
#include "service_manager/service_status.h"

#include <unistd.h>

#include <cstdlib>

#include "common/number_arg.h"

namespace tools {

namespace {

constexpr uint32_t kStatusPeriodMs = 1000;

// An event that is already armed is left alone, so a repeated call neither queues it twice nor
// moves its time. The delay is split for the library: 1500 ms becomes 1 s and 500 ms.
void arm(struct tavo_master *master, struct tavo_thread *ev, tavo_thread_func fn, void *arg,
         uint64_t ms)
{
    if (ev->armed == 0) {
        tavo_thread_insert_timer(master, ev, fn, arg, static_cast<uint32_t>(ms / 1000),
                                 static_cast<uint32_t>(ms % 1000));
    }
}

} // namespace

ServiceStatus::ServiceStatus(const ServiceNotifier &notifier, struct tavo_master *master,
                             CountFn clients, void *ctx)
    : notifier_(notifier), master_(master), clients_(clients), ctx_(ctx)
{
}

// Both events live inside this object and carry it as their argument, so neither may stay queued
// after it is gone.
ServiceStatus::~ServiceStatus()
{
    if (status_event_.armed) tavo_thread_cancel(&status_event_);
    if (watchdog_event_.armed) tavo_thread_cancel(&watchdog_event_);
}

uint64_t ServiceStatus::watchdog_usec()
{
    const char *usec = std::getenv("WATCHDOG_USEC");
    if (usec == nullptr) {
        return 0;
    }
    const char *pid = std::getenv("WATCHDOG_PID");
    // A WATCHDOG_PID that does not parse counts as naming another process and turns the keep-alive
    // off.
    if (pid != nullptr) {
        const auto owner = parse_integer(pid, 1, INT32_MAX);
        if (!owner || *owner != getpid()) {
            return 0;
        }
    }
    const auto value = parse_integer(usec, 1, INT64_MAX);
    return value ? static_cast<uint64_t>(*value) : 0;
}

void ServiceStatus::ready()
{
    if (!notifier_.enabled() || stopped_) {
        return;
    }
    send_status(true);
    arm_status();
    watchdog_usec_ = watchdog_usec();
    if (watchdog_usec_ > 0) {
        notifier_.send("WATCHDOG=1");
        arm_watchdog();
    }
}

void ServiceStatus::stopping()
{
    if (stopped_) {
        return;
    }
    stopped_ = true;
    if (status_event_.armed) tavo_thread_cancel(&status_event_);
    if (watchdog_event_.armed) tavo_thread_cancel(&watchdog_event_);
    notifier_.send("STOPPING=1\nSTATUS=shutting down");
}

void ServiceStatus::send_status(bool with_ready)
{
    const uint32_t count = clients_(ctx_);
    // The READY=1 message goes out whatever the count; later calls send only on a change, so 3, 3,
    // 4 gives two messages.
    if (!with_ready && count == last_count_) {
        return;
    }
    last_count_ = count;
    const std::string status = "STATUS=" + std::to_string(count) +
                               (count == 1 ? " client connected" : " clients connected");
    notifier_.send(with_ready ? "READY=1\n" + status : status);
}

void ServiceStatus::arm_status()
{
    arm(master_, &status_event_, on_status, this, kStatusPeriodMs);
}

void ServiceStatus::arm_watchdog()
{
    // Half the interval, as the manager's documentation asks: a ping late
    // by one loop iteration still arrives in time.
    const uint64_t ms = watchdog_usec_ / 2000;
    // An interval of 30000000 us gives a ping every 15000 ms. One below 2000 us divides to 0 and
    // is raised to 1 ms, so the timer does not fire without pause.
    arm(master_, &watchdog_event_, on_watchdog, this, ms > 0 ? ms : 1);
}

int ServiceStatus::on_status(struct tavo_thread *ev)
{
    auto *self = static_cast<ServiceStatus *>(ev->arg);
    if (!self->stopped_) {
        self->send_status(false);
        self->arm_status();
    }
    return 0;
}

int ServiceStatus::on_watchdog(struct tavo_thread *ev)
{
    auto *self = static_cast<ServiceStatus *>(ev->arg);
    if (!self->stopped_) {
        self->notifier_.send("WATCHDOG=1");
        self->arm_watchdog();
    }
    return 0;
}

} // namespace tools
