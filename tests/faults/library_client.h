// Well-behaved clients: the library's own client endpoint on an event loop
// of the test process, as an application links it.
#ifndef TESTS_FAULTS_LIBRARY_CLIENT_H
#define TESTS_FAULTS_LIBRARY_CLIENT_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "progress_bound.h"
#include "pwd_policy.h"

namespace faults {

class EventLoop {
public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop &) = delete;
    EventLoop &operator=(const EventLoop &) = delete;
    struct tavo_master *master() const { return master_; }
    // Runs the loop until `done` holds, or until `progress` (when given)
    // has not moved for `bound` (else: until `bound` is up).
    bool run_until(const std::function<bool()> &done, std::chrono::milliseconds bound,
                   const e2e::Progress &progress = {});

private:
    struct tavo_master *master_ = nullptr;
};

class LibraryClient {
public:
    // Creates the client for the server under $TMPDIR and starts it.
    LibraryClient(EventLoop &loop, uint32_t protocol_id);
    ~LibraryClient();
    LibraryClient(const LibraryClient &) = delete;
    LibraryClient &operator=(const LibraryClient &) = delete;

    bool created() const { return pc_ != nullptr; }
    uint32_t client_id() const { return client_id_; }
    uint32_t replies() const { return replies_; }
    bool wait_registered(std::chrono::milliseconds bound);
    // One configuration request and its reply; the time it took, or nullopt
    // when the reply did not come within the bound.
    std::optional<std::chrono::microseconds> round_trip(std::chrono::milliseconds bound);

private:
    static int32_t on_message(uint8_t **cursor, uint16_t *remain, pwd_policy_msg_header *header,
                              void *conn, void *arg);
    EventLoop &loop_;
    pwd_policy_client *pc_ = nullptr;
    uint32_t client_id_ = 0;
    uint32_t replies_ = 0;
};

} // namespace faults

#endif
