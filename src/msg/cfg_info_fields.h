/*
 * A cfg_info record to and from its 8 wire bytes (msg_type, msg_value,
 * big-endian), for the exported codec and for the send and parse paths,
 * which have checked that the 8 bytes are there and move the record inline.
 */
#ifndef PWD_POLICY_MSG_CFG_INFO_FIELDS_H
#define PWD_POLICY_MSG_CFG_INFO_FIELDS_H

#include <cstdint>

#include "msg/byte_order.h"
#include "pwd_policy.h"

namespace pwd_policy::wire {

inline void encode_cfg_info_at(uint8_t *p, const pwd_policy_msg_cfg_info *info)
{
    store_be32(p, static_cast<uint32_t>(info->msg_type));
    store_be32(p + 4, static_cast<uint32_t>(info->msg_value));
}

inline void decode_cfg_info_at(const uint8_t *p, pwd_policy_msg_cfg_info *info)
{
    info->msg_type = static_cast<int32_t>(load_be32(p));
    info->msg_value = static_cast<int32_t>(load_be32(p + 4));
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
