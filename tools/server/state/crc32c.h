// CRC-32C (Castagnoli): the checksum of every record of the state file.
#ifndef TOOLS_SERVER_STATE_CRC32C_H
#define TOOLS_SERVER_STATE_CRC32C_H

#include <cstddef>
#include <cstdint>

namespace tools {

// Continues a checksum: crc32c(b, crc32c(a)) == crc32c(a followed by b).
uint32_t crc32c(const void *data, size_t size, uint32_t crc = 0);

} // namespace tools

#endif
