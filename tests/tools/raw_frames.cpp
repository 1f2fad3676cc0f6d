/*
 * Builds request frames byte by byte and reads replies back from a connected stream socket. Both
 * record builders hand their body to frame(), which puts the 8-byte header of type, length and
 * message id in front; all numbers are big-endian. read_frame() takes the size from that header,
 * and word_at() picks values out of the result.
 */
#include "raw_frames.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

namespace e2e {
namespace {

void put_word(std::vector<uint8_t> *to, uint32_t w)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        to->push_back(static_cast<uint8_t>(w >> shift));
    }
}

} // namespace

std::vector<uint8_t> frame(uint16_t type, uint16_t length, uint32_t msg_id,
                           const std::vector<uint8_t> &body)
{
    // The length is written as given, not taken from body, so the two can be made to disagree.
    std::vector<uint8_t> f{static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                           static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    put_word(&f, msg_id);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

std::vector<uint8_t> service_frame(uint32_t msg_id, uint32_t protocol, uint32_t client_id)
{
    std::vector<uint8_t> body{0, 1, 0, 0};
    put_word(&body, protocol);
    put_word(&body, client_id);
    put_word(&body, 1);
    return frame(1, 24, msg_id, body);
}

std::vector<uint8_t> cfg_frame(uint32_t msg_id, int32_t type, int32_t value)
{
    std::vector<uint8_t> body;
    put_word(&body, static_cast<uint32_t>(type));
    put_word(&body, static_cast<uint32_t>(value));
    return frame(3, 16, msg_id, body);
}

std::vector<uint8_t> read_frame(int fd)
{
    std::vector<uint8_t> got;
    // The header is read first; its bytes 2 and 3 then give the total, header included: 0x00 0x10
    // makes want 16, so 8 more bytes are read. Bytes of a following frame stay in the socket.
    size_t want = 8;
    while (got.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) {
            return {};
        }
        uint8_t b[1024];
        const ssize_t n = read(fd, b, want - got.size());
        if (n <= 0) {
            return {};
        }
        got.insert(got.end(), b, b + n);
        if (got.size() == 8) {
            want = static_cast<size_t>(got[2] << 8 | got[3]);
        }
    }
    return got;
}

uint32_t word_at(const std::vector<uint8_t> &f, size_t off)
{
    // The indexing is unchecked, so off + 3 must lie within the frame.
    return uint32_t{f[off]} << 24 | uint32_t{f[off + 1]} << 16 | uint32_t{f[off + 2]} << 8 |
           uint32_t{f[off + 3]};
}

int connect_unix(const std::string &path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace e2e
