#include "raw_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace faults {

namespace {

using Clock = std::chrono::steady_clock;

void put16(Bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

void put32(Bytes &b, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

uint32_t get32(const uint8_t *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Clamped at 0 because poll takes a negative timeout as "wait forever"; less than one whole
// millisecond left also counts as expired.
int left_ms(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

Bytes header_bytes(uint16_t type, uint16_t length, uint32_t msg_id)
{
    Bytes b;
    put16(b, type);
    put16(b, length);
    put32(b, msg_id);
    return b;
}

Bytes service_frame(uint32_t msg_id, uint32_t protocol_id, uint32_t client_id)
{
    // The length field counts the 8 header bytes too: 8 + 2 + 2 + 4 + 4 + 4 = 24.
    Bytes b = header_bytes(1, 24, msg_id);
    put16(b, 1); // version
    put16(b, 0); // reserved
    put32(b, protocol_id);
    put32(b, client_id);
    put32(b, 1); // service 1
    return b;
}

Bytes cfg_frame(uint32_t msg_id, int32_t msg_type, int32_t msg_value)
{
    Bytes b = header_bytes(3, 16, msg_id);
    put32(b, static_cast<uint32_t>(msg_type));
    put32(b, static_cast<uint32_t>(msg_value));
    return b;
}

uint32_t client_id_of(const Frame &reply)
{
    // The id sits at body offset 8, after version (2), reserved (2) and protocol id (4), as in the
    // request; the size check keeps get32 inside the body.
    if (reply.type != 2 || reply.body.size() < 16) {
        return 0;
    }
    return get32(reply.body.data() + 8);
}

RawPeer::RawPeer(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path that exactly fills sun_path is refused too, since the copy below includes the
    // terminating NUL.
    if (path.size() >= sizeof addr.sun_path) {
        close(fd);
        return;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return;
    }
    fd_ = fd;
}

RawPeer::~RawPeer() { close_now(); }

void RawPeer::close_now()
{
    if (fd_ >= 0) {
        close(fd_);
        // Makes a second call, such as the destructor's after an explicit close, do nothing
        // instead of closing a descriptor number that may be in use again.
        fd_ = -1;
    }
}

bool RawPeer::send_all(const Bytes &bytes, std::chrono::milliseconds bound)
{
    // The bound starts again whenever bytes move: a long burst into a
    // busy server takes what it takes, a server that stops reading fails it.
    auto deadline = Clock::now() + bound;
    size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            deadline = Clock::now() + bound;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        pollfd p{fd_, POLLOUT, 0};
        const int left = left_ms(deadline);
        if (left == 0 || poll(&p, 1, left) <= 0) return false;
    }
    return fd_ >= 0;
}

// Reads what is there, waiting at most until the deadline; false on
// timeout, close or error.
bool RawPeer::fill(Clock::time_point deadline)
{
    if (fd_ < 0 || eof_) return false;
    uint8_t buf[4096];
    for (;;) {
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            in_.insert(in_.end(), buf, buf + n);
            return true;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            eof_ = true;
            return false;
        }
        if (errno == EINTR) continue;
        pollfd p{fd_, POLLIN, 0};
        const int left = left_ms(deadline);
        if (left == 0 || poll(&p, 1, left) <= 0) return false;
    }
}

std::optional<Frame> RawPeer::read_frame(std::chrono::milliseconds bound)
{
    const auto deadline = Clock::now() + bound;
    for (;;) {
        if (in_.size() >= 8) {
            // The length includes the header, so a value below 8 never yields a frame and the call
            // ends by timeout or close.
            const uint16_t length = static_cast<uint16_t>((in_[2] << 8) | in_[3]);
            if (length >= 8 && in_.size() >= length) {
                Frame f;
                f.type = static_cast<uint16_t>((in_[0] << 8) | in_[1]);
                f.length = length;
                f.msg_id = get32(in_.data() + 4);
                f.body.assign(in_.begin() + 8, in_.begin() + length);
                in_.erase(in_.begin(), in_.begin() + length);
                return f;
            }
        }
        if (!fill(deadline)) return std::nullopt;
    }
}

uint32_t RawPeer::register_as(uint32_t protocol_id, std::chrono::milliseconds bound,
                              uint32_t claim)
{
    // The bound applies to the sending and to the reply separately, so the call can take up to
    // twice as long.
    if (!send_all(service_frame(1, protocol_id, claim), bound)) return 0;
    auto reply = read_frame(bound);
    return reply ? client_id_of(*reply) : 0;
}

bool RawPeer::wait_closed(std::chrono::milliseconds bound)
{
    const auto deadline = Clock::now() + bound;
    while (!eof_) {
        // Dropped on each pass so that a server still sending does not make the buffer grow.
        in_.clear();
        if (!fill(deadline) && !eof_) return false;
    }
    return true;
}

} // namespace faults
