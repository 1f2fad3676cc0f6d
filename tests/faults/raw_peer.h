// A peer written directly on the socket, for clients that misbehave: raw
// frames, partial headers, floods that are never read.  Every wait is
// bounded.
#ifndef TESTS_FAULTS_RAW_PEER_H
#define TESTS_FAULTS_RAW_PEER_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace faults {

using Bytes = std::vector<uint8_t>;

struct Frame {
    uint16_t type = 0;
    uint16_t length = 0;
    uint32_t msg_id = 0;
    Bytes body;
};

Bytes header_bytes(uint16_t type, uint16_t length, uint32_t msg_id);
// A service message (type 1) for service 1 claiming `client_id` (0: none).
Bytes service_frame(uint32_t msg_id, uint32_t protocol_id, uint32_t client_id = 0);
// A configuration-information message (type 3).
Bytes cfg_frame(uint32_t msg_id, int32_t msg_type, int32_t msg_value);
// The client id carried by a service reply, 0 when it is not one.
uint32_t client_id_of(const Frame &reply);

class RawPeer {
public:
    // Connects without blocking: a full backlog or a missing server leaves
    // the peer not connected (connected() false).
    explicit RawPeer(const std::string &path);
    ~RawPeer();
    RawPeer(const RawPeer &) = delete;
    RawPeer &operator=(const RawPeer &) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Sends every byte; false when none moved for the bound.
    bool send_all(const Bytes &bytes, std::chrono::milliseconds bound);
    // Reads one whole frame within the bound; nullopt on timeout or close.
    std::optional<Frame> read_frame(std::chrono::milliseconds bound);
    // Registers (service message, service reply) and returns the client id,
    // 0 when no reply came in time.
    uint32_t register_as(uint32_t protocol_id, std::chrono::milliseconds bound,
                         uint32_t claim = 0);
    // True when the server ended the connection within the bound; what it
    // still sent is discarded.
    bool wait_closed(std::chrono::milliseconds bound);
    void close_now();

private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    Bytes in_;
    bool eof_ = false;
};

} // namespace faults

#endif
