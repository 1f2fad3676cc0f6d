/*
 * Computes CRC-32C in software with lookup tables built at compile time. The main loop folds eight
 * bytes per turn through all eight tables, and a bytewise loop finishes the remainder with table 0
 * alone.
 */
#include "state/crc32c.h"

#include <array>

namespace tools {
namespace {

// Reflected form of the Castagnoli polynomial 0x1EDC6F41.
constexpr uint32_t kPolynomial = 0x82F63B78u;

// Eight tables: one byte per table and step, eight bytes per loop turn.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables make_tables()
{
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1u) != 0 ? (c >> 1) ^ kPolynomial : c >> 1;
        }
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
        for (size_t k = 1; k < 8; ++k) {
            // Table k holds the effect of a byte followed by k zero bytes: each entry is the one
            // from the table before it, advanced by one more zero byte.
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
        }
    }
    return t;
}

constexpr Tables kTables = make_tables();

// The check value every CRC-32C implementation agrees on.
constexpr uint32_t check_value()
{
    const char text[] = "123456789";
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < 9; ++i) {
        c = (c >> 8) ^ kTables[0][(c ^ static_cast<uint8_t>(text[i])) & 0xFFu];
    }
    return c ^ 0xFFFFFFFFu;
}
static_assert(check_value() == 0xE3069283u, "CRC-32C tables are wrong");

} // namespace

uint32_t crc32c(const void *data, size_t size, uint32_t crc)
{
    const auto *p = static_cast<const uint8_t *>(data);
    // This undoes the final inversion of the previous call, which is what lets checksums be
    // chained. With size 0 the two inversions cancel and crc comes back unchanged.
    uint32_t c = crc ^ 0xFFFFFFFFu;
    while (size >= 8) {
        // Assembling the word byte by byte gives the same result on any byte order and needs no
        // alignment of data.
        const uint32_t lo = c ^ (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                 static_cast<uint32_t>(p[2]) << 16 |
                                 static_cast<uint32_t>(p[3]) << 24);
        // The first byte has seven more after it in the block and so uses table 7; the last uses
        // table 0.
        c = kTables[7][lo & 0xFFu] ^ kTables[6][(lo >> 8) & 0xFFu] ^
            kTables[5][(lo >> 16) & 0xFFu] ^ kTables[4][lo >> 24] ^ kTables[3][p[4]] ^
            kTables[2][p[5]] ^ kTables[1][p[6]] ^ kTables[0][p[7]];
        p += 8;
        size -= 8;
    }
    while (size-- > 0) {
        c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xFFu];
    }
    return c ^ 0xFFFFFFFFu;
}

} // namespace tools
