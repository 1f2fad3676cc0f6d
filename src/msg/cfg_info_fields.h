/*
 * A cfg_info record's 8 wire bytes (msg_type, msg_value, big-endian), for
 * the exported encoder and for the send paths, which have checked that the
 * 8 bytes are there and write the record in place, inline.
 */
#ifndef PWD_POLICY_MSG_CFG_INFO_FIELDS_H
#define PWD_POLICY_MSG_CFG_INFO_FIELDS_H

#include <cstdint>

#include "pwd_policy.h"

namespace pwd_policy::wire {

inline void encode_cfg_info_at(uint8_t *p, const pwd_policy_msg_cfg_info *info)
{
    const auto type = static_cast<uint32_t>(info->msg_type);
    const auto value = static_cast<uint32_t>(info->msg_value);
    p[0] = static_cast<uint8_t>(type >> 24);
    p[1] = static_cast<uint8_t>(type >> 16);
    p[2] = static_cast<uint8_t>(type >> 8);
    p[3] = static_cast<uint8_t>(type);
    p[4] = static_cast<uint8_t>(value >> 24);
    p[5] = static_cast<uint8_t>(value >> 16);
    p[6] = static_cast<uint8_t>(value >> 8);
    p[7] = static_cast<uint8_t>(value);
}

} // namespace pwd_policy::wire

#endif
