// One run of the client tool: register, then send N configuration messages,
// each after the reply to the previous one, across server restarts.
#ifndef TOOLS_CLIENT_CLIENT_SESSION_H
#define TOOLS_CLIENT_CLIENT_SESSION_H

#include <cstdint>
#include <string>

#include "pwd_policy.h"

namespace tools {

struct ClientOptions {
    uint32_t protocol_id = 1;
    int version = 1;
    uint32_t count = 1;
    uint32_t interval_ms = 0;
    uint32_t timeout_ms = 5000;
    int32_t msg_type = 0;
    int32_t msg_value = 0;
    bool stats = false;
    int64_t busy_poll_us = -1; // -1: the master's default (PWD_POLICY_BUSY_POLL_US)
};

class ClientSession {
public:
    explicit ClientSession(ClientOptions options);
    ~ClientSession();
    ClientSession(const ClientSession &) = delete;
    ClientSession &operator=(const ClientSession &) = delete;

    // Exit status: 0 when every reply came, 1 on a timeout or failure.
    int run();

private:
    static int32_t on_message(uint8_t **cursor, uint16_t *remain, pwd_policy_msg_header *header,
                              void *conn, void *arg);
    static void on_disconnect();
    static int on_timeout(struct tavo_thread *ev);
    static int on_interval(struct tavo_thread *ev);

    int32_t handle_service_reply(uint8_t **cursor, uint16_t *remain);
    int32_t handle_cfg_reply(const pwd_policy_msg_header &header, uint8_t **cursor,
                             uint16_t *remain);
    void send_next();
    void rearm_timeout(const char *waiting_for);
    void finish(int status);
    void print_stats() const;

    ClientOptions options_;
    struct tavo_master *master_ = nullptr;
    pwd_policy_client *pc_ = nullptr;
    struct tavo_thread timeout_event_{};
    struct tavo_thread interval_event_{};
    pwd_policy_service registered_{}; // the record of the last service reply
    bool registered_once_ = false;
    bool registered_now_ = false;     // registered on the current connection
    bool awaiting_reply_ = false;     // a message is out and unanswered
    uint32_t answered_ = 0;
    std::string waiting_for_;
    int status_ = -1;
};

} // namespace tools

#endif
