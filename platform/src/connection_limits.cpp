/*
 * Decides whether a user may hold one more connection, counts the connections held and computes
 * their deadlines. admit() only reads the per-user counts; count_in() raises them, so it has to
 * run before the next admit() for that user or the cap is judged on a stale count. count_out()
 * must get the uid that was counted in.
 */
#include "connection_limits.h"

#include <algorithm>
#include <new>

#include <sys/resource.h>

#include "logger_internal.h"

namespace tavo {
namespace {

// Connections whose peer cannot be identified share this user.
constexpr uint32_t kUnknownUid = UINT32_MAX;

} // namespace

uint64_t connection_limits::descriptor_limit()
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
        return UINT32_MAX;
    }
    return rl.rlim_cur;
}

// A limit of 1024 gives a default cap of 256 and a reserve of 32; a limit of 128 gives 32 and 16,
// as the reserve never exceeds an eighth. The clamp keeps the default cap at 1 or more for limits
// below 4.
void connection_limits::in_force(uint64_t limit, uint32_t *cap, uint32_t *reserve) const
{
    *reserve = static_cast<uint32_t>(std::min<uint64_t>(fd_reserve, limit / 8));
    *cap = max_per_uid != 0 ? max_per_uid
                            : static_cast<uint32_t>(std::clamp<uint64_t>(limit / 4, 1, UINT32_MAX));
}

uint32_t connection_limits::uid_of(const ucred &cred, bool has_cred)
{
    return has_cred ? static_cast<uint32_t>(cred.uid) : kUnknownUid;
}

uint32_t connection_limits::connections_of(uint32_t uid) const
{
    auto it = per_uid.find(uid);
    return it != per_uid.end() ? it->second : 0;
}

bool connection_limits::admit(int fd, const ucred &cred, bool has_cred, uint64_t in_use,
                              uint64_t limit, const char *path)
{
    uint32_t cap = 0, reserve = 0;
    in_force(limit, &cap, &reserve);
    stats.max_conns_per_uid = cap;
    stats.fd_reserve = reserve;

    const uint32_t uid = uid_of(cred, has_cred);
    const uint32_t held = connections_of(uid);
    if (held >= cap) {
        ++stats.refused_uid_cap;
        log_line(LOG_PRIORITY_WARNING,
                 "[TAVO] server %s: uid %u holds %u connections, its limit; refusing fd %d\n",
                 path, static_cast<unsigned>(uid), static_cast<unsigned>(held), fd);
        return false;
    }
    // in_use counts fd itself: what is left after admitting it.
    const uint64_t left = limit > in_use ? limit - in_use : 0;
    // With limit 1024 and reserve 32, in_use 992 leaves 32 and passes, while 993 leaves 31 and
    // refuses a user who already has a connection. Root skips this test but not the cap above.
    if (left < reserve && uid != 0 && held > 0) {
        ++stats.refused_reserve;
        log_line(LOG_PRIORITY_WARNING,
                 "[TAVO] server %s: %u descriptors left, kept for root and users without a "
                 "connection; refusing fd %d of uid %u\n",
                 path, static_cast<unsigned>(left), fd, static_cast<unsigned>(uid));
        return false;
    }
    return true;
}

bool connection_limits::count_in(uint32_t uid)
{
    try {
        // Only a user's first connection allocates; if that throws, no entry is added and the
        // statistics stay as they were.
        ++per_uid[uid];
    } catch (const std::bad_alloc &) {
        return false;
    }
    ++stats.accepted;
    stats.users = static_cast<uint32_t>(per_uid.size());
    return true;
}

void connection_limits::count_out(uint32_t uid)
{
    auto it = per_uid.find(uid);
    if (it == per_uid.end()) {
        return;
    }
    // Dropping the entry at zero keeps the map's size equal to the number of users connected.
    if (--it->second == 0) {
        per_uid.erase(it);
    }
    stats.users = static_cast<uint32_t>(per_uid.size());
}

uint32_t connection_limits::timeout_ms(deadline d) const
{
    switch (d) {
    case deadline::unregistered: return register_timeout_ms;
    case deadline::idle: return idle_timeout_ms;
    case deadline::none: break;
    }
    return 0;
}

uint64_t connection_limits::due_ns(bool registered, uint64_t since_ns) const
{
    const uint32_t ms = timeout_ms(applies(registered));
    // Widened before multiplying: 5000 ms is 5000000000 ns, which does not fit in 32 bits.
    return ms != 0 ? since_ns + uint64_t{ms} * 1000000u : 0;
}

} // namespace tavo
