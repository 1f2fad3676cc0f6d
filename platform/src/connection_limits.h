// What keeps one local user from locking the others out of a message
// server: a cap on the connections of each user, a reserve of descriptors
// that only root and users without a connection may take, and the
// deadlines by which a connection must register and may stay idle.
#ifndef TAVO_CONNECTION_LIMITS_H
#define TAVO_CONNECTION_LIMITS_H

#include <cstdint>
#include <unordered_map>

#include <sys/socket.h>

#include "tavo.h"

namespace tavo {

constexpr uint32_t kDefaultFdReserve = 32;

// Plain data with its operations: it sits inside the server's record, whose
// layout must stay standard.
struct connection_limits {
    // Settings; 0 keeps the default (for the timeouts: off).
    uint32_t max_per_uid = 0;    // default: a quarter of the descriptor limit
    uint32_t fd_reserve = kDefaultFdReserve;
    uint32_t register_timeout_ms = 0;
    uint32_t idle_timeout_ms = 0;

    // Decides on the connection accepted as fd from the peer cred (unknown
    // when !has_cred); in_use estimates the server's open descriptors with
    // fd, limit is the descriptor limit (descriptor_limit()).  False, counted and with a log line, when it is refused: the
    // caller then closes fd.  Admitted connections are counted with
    // count_in once they are set up.
    bool admit(int fd, const ucred &cred, bool has_cred, uint64_t in_use, uint64_t limit,
               const char *path);
    // The cap and the reserve in force under a descriptor limit.
    void in_force(uint64_t limit, uint32_t *cap, uint32_t *reserve) const;
    // RLIMIT_NOFILE now: it can be changed from outside (prlimit).
    static uint64_t descriptor_limit();
    // False when the count cannot be kept (no memory): the caller closes it.
    bool count_in(uint32_t uid);
    void count_out(uint32_t uid);

    // The user a connection is counted under.
    static uint32_t uid_of(const ucred &cred, bool has_cred);

    // The deadline that applies to a connection: registering, from its
    // accept, while it has not registered; then idleness, from its last
    // frame.  `since_ns` is that start; 0 from due_ns: no deadline.
    enum class deadline { none, unregistered, idle };
    // Inline: asked for every delivery.
    deadline applies(bool registered) const
    {
        if (!registered && register_timeout_ms != 0) {
            return deadline::unregistered;
        }
        return idle_timeout_ms != 0 ? deadline::idle : deadline::none;
    }
    uint64_t due_ns(bool registered, uint64_t since_ns) const;
    uint32_t timeout_ms(deadline d) const;

    uint32_t connections_of(uint32_t uid) const;

    message_server_limit_stats stats{};
    std::unordered_map<uint32_t, uint32_t> per_uid; // users with a connection
};

} // namespace tavo

#endif
