// The reference password-policy server: registers clients through the
// library's registry and keeps the latest value of every configuration
// message type in a bounded policy table.
#ifndef TOOLS_SERVER_SERVER_POLICY_SERVER_H
#define TOOLS_SERVER_SERVER_POLICY_SERVER_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "pwd_policy.h"
#include "policy/peer_policy.h"
#include "state/policy_table.h"
#include "state/server_state.h"

namespace tools {

struct ServerOptions {
    std::string socket_path;
    bool trace = false;
    bool json = false;         // trace lines as JSON objects
    uint32_t reply_type = PWD_POLICY_MSG_CFG_INFO;
    uint32_t max_types_per_uid = 0; // 0: a quarter of the table
    int backlog = 0;  // 0: the platform's default
    int mode = 0;     // 0: owner only
    uint32_t queue_limit = 0; // 0: the library's default (soft limit)
    uint32_t queue_hard_limit = 0;   // 0: the library's default
    uint32_t queue_soft_seconds = 0; // 0: the library's default
    uint32_t total_queue_limit = 0;  // 0: the library's default
    uint32_t frame_timeout_ms = 0; // 0: the platform's default
    uint32_t register_timeout_ms = 10000; // 0: never
    uint32_t idle_timeout_ms = 0;         // 0: never
    uint32_t max_conns_per_uid = 0;       // 0: the platform's default
    int64_t fd_reserve = -1;              // -1: the platform's default
    int64_t busy_poll_us = -1; // -1: the master's default (PWD_POLICY_BUSY_POLL_US)
    // What is kept across a restart (state.store.dir empty: nothing), and
    // the table's and the registry's sizes (state.store.limits).
    ServerStateOptions state;
    int listen_fd = -1;        // an inherited listening socket, served instead of binding
    PeerPolicy peers;          // who may connect besides root and the server's user
    PeerPolicy writers;        // who may change the policy table besides them
    int64_t socket_group = -1; // -1: the socket file keeps the server's group
};

class ServerState;

class PolicyServer {
public:
    explicit PolicyServer(ServerOptions options);
    ~PolicyServer();
    PolicyServer(const PolicyServer &) = delete;
    PolicyServer &operator=(const PolicyServer &) = delete;

    // Creates the loop, the registry and the callbacks, without a socket:
    // enough to feed connections by hand (fuzzing).
    bool prepare(std::string *error);
    // prepare(), then listens on the socket path.
    bool start(std::string *error);
    struct tavo_master *master() const { return master_; }
    // Connections open now.
    uint32_t connection_count() const;
    pwd_policy_server *server_object() { return &server_; }
    // The summary; with_clients adds a line for every registered client.
    void print_summary(std::FILE *out, bool with_clients) const;
    // The same summary as one JSON object on one line; reason says what
    // asked for it ("signal", "shutdown").
    void print_summary_json(std::FILE *out, const char *reason, bool with_clients) const;
    // Trace lines go to out (else straight to standard output).
    void set_output(class OutputQueue *out) { output_ = out; }
    // What was loaded from the state directory, one line; empty when
    // nothing is stored.
    std::string state_loaded() const;
    std::string state_loaded_json() const;
    // The state store's counters; null when nothing is stored.
    const struct StateStats *state_stats() const;
    // The connection counters of the listener: one line.
    void print_connections(std::FILE *out) const;
    // Connections the server ended, by cause, since it started.
    struct ClosedPeers {
        uint64_t bad_length = 0;   // a header with an impossible length
        uint64_t stalled = 0;      // a partial frame not completed in time
        uint64_t limit = 0;        // over a write-queue limit, or a reply not queued
        uint64_t refused = 0;      // at accept: filter, per-user cap, descriptor reserve
        uint64_t idle = 0;         // no frame for the idle timeout
        uint64_t unregistered = 0; // not registered in time
    };
    ClosedPeers closed_peers() const;
    // Releases every connection and the socket file.
    void shutdown();

private:
    static int32_t on_service(uint8_t **cursor, uint16_t *remain, pwd_policy_msg_header *header,
                              void *conn, void *arg);
    static int32_t on_cfg_info(uint8_t **cursor, uint16_t *remain, pwd_policy_msg_header *header,
                               void *conn, void *arg);
    static int32_t on_unexpected(uint8_t **cursor, uint16_t *remain,
                                 pwd_policy_msg_header *header, void *conn, void *arg);

    int32_t handle_service(pwd_policy_mse *mse, const pwd_policy_msg_header &header,
                           uint8_t **cursor, uint16_t *remain);
    int32_t handle_cfg_info(pwd_policy_mse *mse, const pwd_policy_msg_header &header,
                            uint8_t **cursor, uint16_t *remain);
    bool give_socket_to_group(std::string *error);
    // Replies wait for the state to store what they acknowledge.
    int32_t reply_service(pwd_policy_mse *mse, uint32_t msg_id, const pwd_policy_service &reply);
    int32_t reply_cfg_info(pwd_policy_mse *mse, uint32_t msg_id,
                        const pwd_policy_msg_cfg_info &record);
    // Applies a configuration record if the sender may write and the table
    // takes it; the record to answer with: the one sent when it is stored,
    // else the value in force, else the refusal with nothing in force.
    pwd_policy_msg_cfg_info apply_cfg_info(const pwd_policy_mse *mse,
                                           const pwd_policy_msg_cfg_info &record);
    enum class Refusal { unregistered, not_writer, table_full, share_full };
    // Counts and logs an update not stored; the record to answer with: the
    // value in force, else the refusal with nothing in force.
    pwd_policy_msg_cfg_info refuse_cfg_info(const pwd_policy_mse *mse,
                                            const pwd_policy_msg_cfg_info &record, Refusal why);
    bool may_write(const pwd_policy_mse *mse) const;
    // Kept apart from may_write, whose uid test serves most frames.
    bool group_may_write(const pwd_policy_mse *mse) const;
    static void on_iteration_end(void *ctx);
    static int on_disconnect(struct message_server *ms, struct message_entry *me);
    // Traces one frame; describe() renders its record and runs only while
    // tracing, so the message path builds no text otherwise.
    template <typename Describe>
    void trace(const char *direction, const pwd_policy_mse *mse, uint16_t type, uint16_t length,
               uint32_t msg_id, Describe &&describe) const
    {
        if (options_.trace) {
            trace_described(direction, mse, type, length, msg_id, describe);
        }
    }
    // Out of line, so that a handler keeps no text of its own in its frame.
    template <typename Describe>
    [[gnu::cold, gnu::noinline]] void trace_described(const char *direction,
                                                      const pwd_policy_mse *mse, uint16_t type,
                                                      uint16_t length, uint32_t msg_id,
                                                      Describe describe) const
    {
        print_trace(direction, mse, type, length, msg_id, describe());
    }
    void print_trace(const char *direction, const pwd_policy_mse *mse, uint16_t type,
                     uint16_t length, uint32_t msg_id, const std::string &record) const;

    ServerOptions options_;
    struct tavo_master *master_ = nullptr;
    struct message_server *listener_ = nullptr;
    pwd_policy_server server_{};
    PolicyTable policies_;
    uint64_t refused_table_full_ = 0;  // new types refused: the table is full
    uint64_t refused_share_full_ = 0;  // new types refused: the user's share is used up
    uint64_t refused_not_writer_ = 0;  // updates from users who may not write
    uint64_t refused_unregistered_ = 0; // updates before the connection registered
    uint64_t cfg_without_record_ = 0; // configuration frames of length 8
    std::unique_ptr<ServerState> state_;
    class OutputQueue *output_ = nullptr;
};

} // namespace tools

#endif
