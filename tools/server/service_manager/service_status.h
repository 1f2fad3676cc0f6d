// What the server tells its service manager over its life: ready once it
// accepts connections, its client count while it runs, stopping when it
// shuts down, and the watchdog's keep-alive when the manager asks for it
// (WATCHDOG_USEC).  The keep-alive comes from the event loop's own timer,
// so a loop that stalls stops sending it.
#ifndef TOOLS_SERVER_SERVICE_MANAGER_SERVICE_STATUS_H
#define TOOLS_SERVER_SERVICE_MANAGER_SERVICE_STATUS_H

#include <cstdint>
#include <string>

#include "service_manager/service_notify.h"
#include "tavo.h"

namespace tools {

class ServiceStatus {
public:
    using CountFn = uint32_t (*)(void *ctx);

    // clients(ctx) gives the number of connected clients.
    ServiceStatus(const ServiceNotifier &notifier, struct tavo_master *master, CountFn clients,
                  void *ctx);
    ~ServiceStatus();
    ServiceStatus(const ServiceStatus &) = delete;
    ServiceStatus &operator=(const ServiceStatus &) = delete;

    // READY=1 with the first STATUS=, then STATUS= whenever the count has
    // changed (looked at once a second) and WATCHDOG=1 at half the interval
    // the manager asked for.
    void ready();
    // STOPPING=1; no more messages after it.
    void stopping();

    // The keep-alive interval asked for, 0 when none: WATCHDOG_USEC, when
    // WATCHDOG_PID is unset or names this process.
    static uint64_t watchdog_usec();

private:
    static int on_status(struct tavo_thread *ev);
    static int on_watchdog(struct tavo_thread *ev);
    void send_status(bool with_ready);
    void arm_status();
    void arm_watchdog();

    const ServiceNotifier &notifier_;
    struct tavo_master *master_;
    CountFn clients_;
    void *ctx_;
    uint64_t watchdog_usec_ = 0;
    uint32_t last_count_ = UINT32_MAX;
    bool stopped_ = false;
    struct tavo_thread status_event_{};
    struct tavo_thread watchdog_event_{};
};

} // namespace tools

#endif
