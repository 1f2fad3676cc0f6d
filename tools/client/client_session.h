// One run of the client tool: register, then send N configuration messages,
// each after the reply to the previous one, across server restarts, all
// within one deadline.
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
    uint32_t timeout_ms = 5000;       // the whole run
    uint16_t reply_type = PWD_POLICY_MSG_CFG_INFO;
    int32_t msg_type = 0;
    int32_t msg_value = 0;
    bool stats = false;
    int64_t busy_poll_us = -1; // -1: the master's default (PWD_POLICY_BUSY_POLL_US)
    bool wait = false;                // wait for a server that is not there yet
    int64_t server_uid = -1;          // -1: root and our own user only (or PWD_POLICY_SERVER_UID)
    bool trace = false;
    bool json = false;                // one JSON object per line on standard output
    std::string socket_path;          // empty: derived from TMPDIR by the library
    bool tmpdir_supplied = false;     // TMPDIR was unset: the tool chose the directory
};

class ClientSession {
public:
    explicit ClientSession(ClientOptions options);
    ~ClientSession();
    ClientSession(const ClientSession &) = delete;
    ClientSession &operator=(const ClientSession &) = delete;

    // The exit status (exit_status.h).
    int run();

private:
    int run_session();
    void print_json_summary() const;
    static int on_connect(struct message_client *mc);
    static int read_frame(struct message_client *mc, void *unused, int fd);
    static void on_disconnect();
    static int on_deadline(struct tavo_thread *ev);
    static int on_interval(struct tavo_thread *ev);

    void dispatch(const pwd_policy_msg_header &header, uint8_t **cursor, uint16_t *remain);
    void handle_service_reply(const pwd_policy_msg_header &header, uint8_t **cursor,
                              uint16_t *remain);
    void handle_cfg_reply(const pwd_policy_msg_header &header, uint8_t **cursor,
                          uint16_t *remain);
    // A reply that says the update was not stored ends the run (exit 1).
    bool refuse_write(const pwd_policy_msg_cfg_info &reply);
    void ignore(const pwd_policy_msg_header &header, const char *why);
    void trace_frame(const char *direction, uint16_t type, uint16_t length, uint32_t msg_id,
                     const std::string &record) const;
    void print_registered(const pwd_policy_service &record) const;
    void print_reply(const pwd_policy_msg_header &header,
                     const pwd_policy_msg_cfg_info &record) const;
    void send_next();
    // Says why nobody could be reached, when that is why the run ends; false
    // when the socket is there and may be connected to.
    bool report_unreachable(bool at_deadline);
    void fail(int status, const std::string &message);
    void finish(int status);
    void print_stats() const;

    ClientOptions options_;
    struct tavo_master *master_ = nullptr;
    pwd_policy_client *pc_ = nullptr;
    struct tavo_thread deadline_event_{};
    struct tavo_thread interval_event_{};
    pwd_policy_service registered_{}; // the record of the last service reply
    bool registered_once_ = false;
    bool registered_now_ = false;     // registered on the current connection
    bool connected_once_ = false;
    bool awaiting_reply_ = false;     // a message is out and unanswered
    uint32_t sent_msg_id_ = 0;        // msg_id of the message out
    uint32_t answered_ = 0;
    uint64_t ignored_ = 0;            // frames that were not the awaited reply
    uint32_t reconnects_ = 0;
    int status_ = -1;
    std::string failure_;             // the message of a failed run
    bool refused_ = false;            // the server failed the check of who runs it
    bool write_refused_ = false;      // the server did not store an update
    bool closed_by_server_ = false;   // closed before the service reply
    uint64_t started_ms_ = 0;
};

} // namespace tools

#endif
