/*
 * Moves one frame header between a record and the bytes at a cursor. Both directions check
 * everything before they touch anything, so an error leaves cursor, count and record as they were.
 * Success advances the cursor by 8, lowers the count by 8 and returns 8. The header's length field
 * is carried as it stands, not checked against a range.
 */
#include "pwd_policy.h"

#include "msg/header_fields.h"
#include "msg/wire_sizes.h"

using namespace pwd_policy::wire;

extern "C" int32_t pwd_policy_encode_header(uint8_t **cursor, uint16_t *remain,
                                            const pwd_policy_msg_header *header) noexcept
{
    if (cursor == nullptr || remain == nullptr || header == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    // Exactly 8 bytes left is enough and leaves 0. Without this check a count of 5 would wrap to
    // 65533 in the 16-bit subtraction below.
    if (*remain < kHeaderWireSize) {
        return PWD_POLICY_ERR_BUF_SHORT;
    }
    encode_header_at(*cursor, header->type, header->length, header->msg_id);
    *cursor += kHeaderWireSize;
    *remain = static_cast<uint16_t>(*remain - kHeaderWireSize);
    return kHeaderWireSize;
}

extern "C" int32_t pwd_policy_decode_header(uint8_t **cursor, uint16_t *remain,
                                            pwd_policy_msg_header *header) noexcept
{
    if (cursor == nullptr || remain == nullptr || header == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    if (*remain < kHeaderWireSize) {
        return PWD_POLICY_ERR_BUF_SHORT;
    }
    decode_header_at(*cursor, header);
    *cursor += kHeaderWireSize;
    *remain = static_cast<uint16_t>(*remain - kHeaderWireSize);
    return kHeaderWireSize;
}
