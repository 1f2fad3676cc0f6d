/*
 * A cfg_info record to and from its 8 wire bytes (msg_type, msg_value,
 * big-endian), for the exported codec and for the send and parse paths,
 * which have checked that the 8 bytes are there and move the record inline.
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

inline void decode_cfg_info_at(const uint8_t *p, pwd_policy_msg_cfg_info *info)
{
    const uint32_t type = (static_cast<uint32_t>(p[0]) << 24) |
                          (static_cast<uint32_t>(p[1]) << 16) |
                          (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
    const uint32_t value = (static_cast<uint32_t>(p[4]) << 24) |
                           (static_cast<uint32_t>(p[5]) << 16) |
                           (static_cast<uint32_t>(p[6]) << 8) | static_cast<uint32_t>(p[7]);
    info->msg_type = static_cast<int32_t>(type);
    info->msg_value = static_cast<int32_t>(value);
}

// The record at the cursor, which then moves past it; false, with nothing
// moved, when fewer than its 8 bytes remain.
inline bool take_cfg_info(uint8_t **cursor, uint16_t *remain, pwd_policy_msg_cfg_info *info)
{
    if (*remain < PWD_POLICY_CFG_INFO_RECORD_SIZE) {
        return false;
    }
    decode_cfg_info_at(*cursor, info);
    *cursor += PWD_POLICY_CFG_INFO_RECORD_SIZE;
    *remain = static_cast<uint16_t>(*remain - PWD_POLICY_CFG_INFO_RECORD_SIZE);
    return true;
}

} // namespace pwd_policy::wire

#endif
