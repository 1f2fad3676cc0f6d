/*
 * The header's fields from its 8 wire bytes, for the exported decoder and
 * for the receive paths, which have checked that 8 bytes are there and
 * decode each frame's header once, inline.
 */
#ifndef PWD_POLICY_MSG_HEADER_FIELDS_H
#define PWD_POLICY_MSG_HEADER_FIELDS_H

#include <cstdint>

#include "pwd_policy.h"

namespace pwd_policy::wire {

inline void decode_header_at(const uint8_t *p, pwd_policy_msg_header *header)
{
    header->type = static_cast<uint16_t>((p[0] << 8) | p[1]);
    header->length = static_cast<uint16_t>((p[2] << 8) | p[3]);
    header->msg_id = (static_cast<uint32_t>(p[4]) << 24) | (static_cast<uint32_t>(p[5]) << 16) |
                     (static_cast<uint32_t>(p[6]) << 8) | static_cast<uint32_t>(p[7]);
}

} // namespace pwd_policy::wire

#endif
