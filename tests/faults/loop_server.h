// A small server of the library on our platform, run by a thread of the
// test process: for fault tests that set the library's queue limits
// themselves and read its figures.  Its server object is exactly the three
// fields an application written to the record allocates, at the end of a
// mapped page followed by an unmapped one, so a read or write past it
// faults.  Service and configuration requests are answered as the
// reference server answers them (the record back, type 3).
#ifndef TESTS_FAULTS_LOOP_SERVER_H
#define TESTS_FAULTS_LOOP_SERVER_H

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "pwd_policy.h"

namespace faults {

class LoopServer {
public:
    // Listens on path (socket file mode `mode`, 0: owner only) with the
    // given limits; listening() tells whether it came up.
    LoopServer(const std::string &path, const pwd_policy_queue_limits &limits, int mode = 0);
    ~LoopServer();
    LoopServer(const LoopServer &) = delete;
    LoopServer &operator=(const LoopServer &) = delete;

    bool listening() const { return ms_ != nullptr; }
    // The library's figures, as of the loop's last iteration.
    pwd_policy_queue_stats stats() const;
    // Configuration requests answered so far.
    uint64_t answered() const { return answered_.load(); }

private:
    static int32_t on_service(uint8_t **cursor, uint16_t *remain, pwd_policy_msg_header *header,
                              void *conn, void *arg);
    static int32_t on_cfg_info(uint8_t **cursor, uint16_t *remain, pwd_policy_msg_header *header,
                               void *conn, void *arg);
    static void on_iteration_end(void *ctx);

    void *pages_ = nullptr;
    size_t pages_len_ = 0;
    pwd_policy_server *server_ = nullptr;
    struct tavo_master *master_ = nullptr;
    struct message_server *ms_ = nullptr;
    std::thread loop_;
    std::atomic<uint64_t> answered_{0};
    std::atomic<uint64_t> queued_total_{0};
    std::atomic<uint32_t> paused_{0}, limit_closes_{0}, unqueued_closes_{0};
};

} // namespace faults

#endif
