/*
 * Holds the process-wide busy-poll setting and the table of systems, which is put together once
 * from the factories declared in system.h and then searched by name.
 */
#include "system.h"

namespace bench {

namespace {
// A plain variable with no lock, so it has to be set before any thread that reads it starts.
uint32_t g_busy_poll_us = 0;
}

uint32_t busy_poll_us() { return g_busy_poll_us; }
void set_busy_poll_us(uint32_t usec) { g_busy_poll_us = usec; }

const std::vector<SystemInfo> &all_systems()
{
    // Built on the first call and const from then on, so the pointers find_system() hands out stay
    // valid until static destruction.
    static const std::vector<SystemInfo> systems = {pwd_policy_system(), raw_uds_system(),
                                                    zeromq_system(), nng_system(),
                                                    raw_uds_epoll_system(),
                                                    raw_uds_spin_system(),
                                                    shm_spin_system(),
                                                    sdbus_p2p_system(),
                                                    sdbus_bus_system(),
                                                    grpc_system(),
                                                    raw_uds_sharded_system(1),
                                                    raw_uds_sharded_system(2),
                                                    raw_uds_sharded_system(4),
                                                    pwd_policy_state_system(),
                                                    pwd_policy_sync_system()};
    return systems;
}

const SystemInfo *find_system(const std::string &name)
{
    for (const SystemInfo &s : all_systems()) {
        // name is a std::string, so this compares characters, not addresses.
        if (name == s.name) {
            return &s;
        }
    }
    return nullptr;
}

} // namespace bench
