// A server object with its registry on the host double, and connections
// made of real socket pairs: the server end is the message entry's
// descriptor, the peer end plays the client.
#ifndef TESTS_SERVER_SERVER_HARNESS_H
#define TESTS_SERVER_SERVER_HARNESS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host_double.h"
#include "pwd_policy.h"

struct Link {
    message_entry me{};
    int peer = -1;
    bool entry_alive = false; // the server entry hung on `me` is not freed yet
    pwd_policy_mse *mse() const { return static_cast<pwd_policy_mse *>(me.user); }
};

class ServerHarness : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Accepts a new connection through the connect callback.  A non-blocking
    // server end is what the send path meets on a real transport.
    Link &accept_link(bool nonblocking = true);
    // Accepts and registers: protocol id set, then a client id obtained.
    Link &register_link(uint32_t protocol_id, uint32_t claimed_id = 0);
    void disconnect(Link &link);
    // Marks links whose message entry del_mse released.
    void note_released_entries();

    // Every slot holds a live entry whose client id names that slot, and no
    // live entry holds two slots.
    void expect_registry_sound();
    pwd_policy_mse *slot(uint32_t index) const;

    std::vector<std::string> logs() const;

    // The message server's queue limits (0 fields: defaults) and figures.
    void set_limits(const pwd_policy_queue_limits &limits);
    pwd_policy_queue_limits limits();
    pwd_policy_queue_stats queue_stats();
    // One limit changed, the others as requested so far.
    void set_soft(uint32_t bytes) { requested_.soft = bytes; set_limits(requested_); }
    void set_hard(uint32_t bytes) { requested_.hard = bytes; set_limits(requested_); }
    void set_total(uint32_t bytes) { requested_.total = bytes; set_limits(requested_); }
    void set_soft_seconds(uint32_t s) { requested_.soft_seconds = s; set_limits(requested_); }
    void set_uid_share(uint32_t percent) { requested_.uid_share_percent = percent; set_limits(requested_); }
    pwd_policy_queue_limits requested_{};

    pwd_policy_server server_{};
    message_server ms_{};
    int master_token_ = 0;
    std::vector<std::unique_ptr<Link>> links_;
};

// Frame building and peer-side reads.
std::vector<uint8_t> frame(uint16_t type, uint16_t length, uint32_t msg_id,
                           const std::vector<uint8_t> &body = {});
void write_all(int fd, const std::vector<uint8_t> &bytes);
// Reads exactly n bytes, waiting at most one second for each chunk.
std::vector<uint8_t> read_exact(int fd, size_t n);
// Bytes readable right now, without waiting.
size_t pending_bytes(int fd);
// Fills the socket until a send would block; returns the filler byte count.
size_t fill_socket(int fd);
// Reads and drops everything readable now.
size_t drain(int fd);
// Whether the stream ends within a second once what is readable is read.
bool stream_ended(int fd);

#endif
