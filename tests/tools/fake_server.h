// A stand-in for the server that speaks the protocol wrongly on purpose:
// garbage bytes, replies under the wrong msg_id, floods of frames of an
// unknown type.  It listens on a path and serves from its own thread until
// it is destroyed.
#ifndef TESTS_TOOLS_FAKE_SERVER_H
#define TESTS_TOOLS_FAKE_SERVER_H

#include <atomic>
#include <string>
#include <thread>

namespace e2e {

enum class Misbehaviour {
    garbage,              // bytes that are no frame header, at once
    service_reply_wrong_id, // the service reply under another msg_id
    service_reply_short,  // the service reply with no record
    service_reply_id_0,   // the service reply gives client id 0 (none)
    service_reply_id_max, // the service reply gives client id 0xFFFFFFFF
    cfg_reply_wrong_id,   // a right service reply, then replies under other msg_ids
    unknown_type_flood,   // frames of type 9 as fast as the client takes them
    hang_up,              // accepts and closes at once, every time
};

class FakeServer {
public:
    FakeServer(const std::string &path, Misbehaviour how);
    ~FakeServer();
    FakeServer(const FakeServer &) = delete;
    FakeServer &operator=(const FakeServer &) = delete;

    bool listening() const { return listen_fd_ >= 0; }
    int accepted() const { return accepted_.load(); }

private:
    void serve();

    Misbehaviour how_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

} // namespace e2e

#endif
