#include "pwd_policy.h"

#include "msg/byte_order.h"
#include "msg/header_fields.h"
#include "msg/wire_sizes.h"

using namespace pwd_policy::wire;

extern "C" int32_t pwd_policy_encode_header(uint8_t **cursor, uint16_t *remain,
                                            const pwd_policy_msg_header *header) noexcept
{
    if (cursor == nullptr || remain == nullptr || header == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    if (*remain < kHeaderWireSize) {
        return PWD_POLICY_ERR_BUF_SHORT;
    }
    const uint8_t *start = *cursor;
    put_u16(cursor, remain, header->type);
    put_u16(cursor, remain, header->length);
    put_u32(cursor, remain, header->msg_id);
    return static_cast<int32_t>(*cursor - start);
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
