/*
 * The header's fields to and from its 8 wire bytes, big-endian: for the
 * exported codec and for the send and receive paths, which know the 8 bytes
 * are there and move each frame's header once, inline.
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

inline void encode_header_at(uint8_t *p, uint16_t type, uint16_t length, uint32_t msg_id)
{
    p[0] = static_cast<uint8_t>(type >> 8);
    p[1] = static_cast<uint8_t>(type);
    p[2] = static_cast<uint8_t>(length >> 8);
    p[3] = static_cast<uint8_t>(length);
    p[4] = static_cast<uint8_t>(msg_id >> 24);
    p[5] = static_cast<uint8_t>(msg_id >> 16);
    p[6] = static_cast<uint8_t>(msg_id >> 8);
    p[7] = static_cast<uint8_t>(msg_id);
}

} // namespace pwd_policy::wire

#endif
