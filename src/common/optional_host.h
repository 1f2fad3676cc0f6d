/*
 * The host operations the library can do without (see the optional section
 * of pwd_policy_host.h), as weak references: a host that lacks one still
 * links, and the library asks the address at run time and takes the
 * fallback written next to each caller.  The seam header itself declares
 * them as usual, so a host's definitions stay ordinary strong ones.
 */
#ifndef PWD_POLICY_COMMON_OPTIONAL_HOST_H
#define PWD_POLICY_COMMON_OPTIONAL_HOST_H

#include "pwd_policy_host.h"

extern "C" {
__attribute__((weak)) int tavo_socket_peer_uid(int fd, uint32_t *uid) noexcept;
__attribute__((weak)) int message_entry_set_reading(struct message_entry *me, int on) noexcept;
__attribute__((weak)) int message_server_adopt_listener(struct message_server *ms,
                                                        int fd) noexcept;
__attribute__((weak)) int vector_set_index(struct tavo_vector *v, uint32_t index,
                                           void *item) noexcept;
__attribute__((weak)) int message_client_last_error(const struct message_client *mc) noexcept;
}

namespace pwd_policy::host {

// Whether the host provides the operation.
inline bool has_peer_uid() { return &tavo_socket_peer_uid != nullptr; }
inline bool has_set_reading() { return &message_entry_set_reading != nullptr; }
inline bool has_adopt_listener() { return &message_server_adopt_listener != nullptr; }
inline bool has_set_index() { return &vector_set_index != nullptr; }
inline bool has_last_error() { return &message_client_last_error != nullptr; }

} // namespace pwd_policy::host

#endif /* PWD_POLICY_COMMON_OPTIONAL_HOST_H */
