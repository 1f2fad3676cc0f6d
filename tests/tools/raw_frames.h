// Frames written and read by hand on a connected socket, for tests that
// speak to the server as no client tool would.
#ifndef TESTS_TOOLS_RAW_FRAMES_H
#define TESTS_TOOLS_RAW_FRAMES_H

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

std::vector<uint8_t> frame(uint16_t type, uint16_t length, uint32_t msg_id,
                           const std::vector<uint8_t> &body);
// A service record {version 1, protocol, client_id, flags 1} as a frame.
std::vector<uint8_t> service_frame(uint32_t msg_id, uint32_t protocol, uint32_t client_id);
// A configuration record {type, value} as a frame.
std::vector<uint8_t> cfg_frame(uint32_t msg_id, int32_t type, int32_t value);
// Reads one whole frame within 5 s; empty when none comes.
std::vector<uint8_t> read_frame(int fd);
// The big-endian 32-bit word at byte off of a frame.
uint32_t word_at(const std::vector<uint8_t> &f, size_t off);
// A connected stream socket, or -1.
int connect_unix(const std::string &path);

} // namespace e2e

#endif
