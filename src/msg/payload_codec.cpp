/*
 * Encodes and decodes the two payload records at a cursor, big-endian. Each function checks its
 * pointers and the remaining count first, then moves the whole record, so an error changes nothing
 * and no record is left half done. On success the result is the number of bytes moved, 16 for a
 * service and 8 for a cfg_info, and cursor and count have moved by as much.
 */
#include "pwd_policy.h"

#include "msg/byte_order.h"
#include "msg/cfg_info_fields.h"
#include "msg/wire_sizes.h"

using namespace pwd_policy::wire;

extern "C" int32_t pwd_policy_encode_service(uint8_t **cursor, uint16_t *remain,
                                             const pwd_policy_service *service) noexcept
{
    if (cursor == nullptr || remain == nullptr || service == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    // This one check covers all five fields: the put calls below do not check the count
    // themselves, and with 15 bytes left the last one would write past the end.
    if (*remain < kServiceWireSize) {
        return PWD_POLICY_ERR_BUF_SHORT;
    }
    const uint8_t *start = *cursor;
    put_u16(cursor, remain, service->version);
    put_u16(cursor, remain, 0); // reserved goes out as zero whatever the record holds
    put_u32(cursor, remain, service->protocol_id);
    put_u32(cursor, remain, service->client_id);
    put_u32(cursor, remain, service->flags);
    return static_cast<int32_t>(*cursor - start);
}

extern "C" int32_t pwd_policy_decode_service(uint8_t **cursor, uint16_t *remain,
                                             pwd_policy_service *service) noexcept
{
    if (cursor == nullptr || remain == nullptr || service == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    if (*remain < kServiceWireSize) {
        return PWD_POLICY_ERR_BUF_SHORT;
    }
    const uint8_t *start = *cursor;
    service->version = get_u16(cursor, remain);
    // Kept as received, not forced to zero. Encoding the decoded record again therefore yields
    // different bytes if the sender put a non-zero value here.
    service->reserved = get_u16(cursor, remain);
    service->protocol_id = get_u32(cursor, remain);
    service->client_id = get_u32(cursor, remain);
    service->flags = get_u32(cursor, remain);
    return static_cast<int32_t>(*cursor - start);
}

extern "C" int32_t pwd_policy_encode_msg_cfg_info(uint8_t **cursor, uint16_t *remain,
                                                  const pwd_policy_msg_cfg_info *info) noexcept
{
    if (cursor == nullptr || remain == nullptr || info == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    if (*remain < kCfgInfoWireSize) {
        return PWD_POLICY_ERR_BUF_SHORT;
    }
    encode_cfg_info_at(*cursor, info);
    *cursor += kCfgInfoWireSize;
    *remain = static_cast<uint16_t>(*remain - kCfgInfoWireSize);
    return kCfgInfoWireSize;
}

extern "C" int32_t pwd_policy_decode_msg_cfg_info(uint8_t **cursor, uint16_t *remain,
                                                  pwd_policy_msg_cfg_info *info) noexcept
{
    if (cursor == nullptr || remain == nullptr || info == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    // take_cfg_info does both the size check and the cursor move, so nothing is advanced here.
    if (!take_cfg_info(cursor, remain, info)) {
        return PWD_POLICY_ERR_BUF_SHORT;
    }
    return kCfgInfoWireSize;
}
