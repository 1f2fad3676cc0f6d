#include "system.h"

namespace bench {

const std::vector<SystemInfo> &all_systems()
{
    static const std::vector<SystemInfo> systems = {pwd_policy_system(), raw_uds_system(),
                                                    zeromq_system(), nng_system(),
                                                    raw_uds_epoll_system()};
    return systems;
}

const SystemInfo *find_system(const std::string &name)
{
    for (const SystemInfo &s : all_systems()) {
        if (name == s.name) {
            return &s;
        }
    }
    return nullptr;
}

} // namespace bench
