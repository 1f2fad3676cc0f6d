/*
 * Big-endian fields in wire bytes.  The loads and stores go through memcpy,
 * so a field needs no alignment, and swap bytes only on a little-endian
 * machine: each is one load or store and a byte swap, not a byte at a time.
 * The cursor forms are for callers that have checked that the remaining
 * count covers the field.
 */
#ifndef PWD_POLICY_MSG_BYTE_ORDER_H
#define PWD_POLICY_MSG_BYTE_ORDER_H

#include <bit>
#include <cstdint>
#include <cstring>

namespace pwd_policy::wire {

static_assert(std::endian::native == std::endian::big ||
                  std::endian::native == std::endian::little,
              "a mixed-endian machine needs its own field moves");

inline uint16_t to_big_endian(uint16_t v)
{
    return std::endian::native == std::endian::big ? v : __builtin_bswap16(v);
}

inline uint32_t to_big_endian(uint32_t v)
{
    return std::endian::native == std::endian::big ? v : __builtin_bswap32(v);
}

inline uint16_t load_be16(const uint8_t *p)
{
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return to_big_endian(v);
}

inline uint32_t load_be32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return to_big_endian(v);
}

inline void store_be16(uint8_t *p, uint16_t v)
{
    v = to_big_endian(v);
    std::memcpy(p, &v, sizeof v);
}

inline void store_be32(uint8_t *p, uint32_t v)
{
    v = to_big_endian(v);
    std::memcpy(p, &v, sizeof v);
}

inline void put_u16(uint8_t **cursor, uint16_t *remain, uint16_t v)
{
    store_be16(*cursor, v);
    *cursor += 2;
    *remain = static_cast<uint16_t>(*remain - 2);
}

inline void put_u32(uint8_t **cursor, uint16_t *remain, uint32_t v)
{
    store_be32(*cursor, v);
    *cursor += 4;
    *remain = static_cast<uint16_t>(*remain - 4);
}

inline uint16_t get_u16(uint8_t **cursor, uint16_t *remain)
{
    const uint16_t v = load_be16(*cursor);
    *cursor += 2;
    *remain = static_cast<uint16_t>(*remain - 2);
    return v;
}

inline uint32_t get_u32(uint8_t **cursor, uint16_t *remain)
{
    const uint32_t v = load_be32(*cursor);
    *cursor += 4;
    *remain = static_cast<uint16_t>(*remain - 4);
    return v;
}

} // namespace pwd_policy::wire

#endif
