/*
 * Big-endian field moves on a caller's cursor.  One byte at a time, so the
 * cursor needs no alignment and the machine's byte order does not matter.
 * Callers have checked that the remaining count covers the field.
 */
#ifndef PWD_POLICY_MSG_BYTE_ORDER_H
#define PWD_POLICY_MSG_BYTE_ORDER_H

#include <cstdint>

namespace pwd_policy::wire {

inline void put_u16(uint8_t **cursor, uint16_t *remain, uint16_t v)
{
    uint8_t *p = *cursor;
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
    *cursor = p + 2;
    *remain = static_cast<uint16_t>(*remain - 2);
}

inline void put_u32(uint8_t **cursor, uint16_t *remain, uint32_t v)
{
    uint8_t *p = *cursor;
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
    *cursor = p + 4;
    *remain = static_cast<uint16_t>(*remain - 4);
}

inline uint16_t get_u16(uint8_t **cursor, uint16_t *remain)
{
    const uint8_t *p = *cursor;
    uint16_t v = static_cast<uint16_t>((p[0] << 8) | p[1]);
    *cursor += 2;
    *remain = static_cast<uint16_t>(*remain - 2);
    return v;
}

inline uint32_t get_u32(uint8_t **cursor, uint16_t *remain)
{
    const uint8_t *p = *cursor;
    uint32_t v = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                 (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
    *cursor += 4;
    *remain = static_cast<uint16_t>(*remain - 4);
    return v;
}

} // namespace pwd_policy::wire

#endif
