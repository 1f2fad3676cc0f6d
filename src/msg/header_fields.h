/*
 * The header's fields to and from its 8 wire bytes, big-endian: for the
 * exported codec and for the send and receive paths, which know the 8 bytes
 * are there and move each frame's header once, inline.
 */
#ifndef PWD_POLICY_MSG_HEADER_FIELDS_H
#define PWD_POLICY_MSG_HEADER_FIELDS_H

#include <cstdint>

#include "msg/byte_order.h"
#include "pwd_policy.h"

namespace pwd_policy::wire {

inline void decode_header_at(const uint8_t *p, pwd_policy_msg_header *header)
{
    header->type = load_be16(p);
    header->length = load_be16(p + 2);
    header->msg_id = load_be32(p + 4);
}

inline void encode_header_at(uint8_t *p, uint16_t type, uint16_t length, uint32_t msg_id)
{
    store_be16(p, type);
    store_be16(p + 2, length);
    store_be32(p + 4, msg_id);
}

} // namespace pwd_policy::wire

#endif
