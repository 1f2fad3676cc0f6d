/*
 * Runs the policy service on a tavo event loop: prepare builds the loop, the client registry and
 * the state object, start adds the listening socket with its limits, and shutdown takes them down
 * again. Frames arrive through static callbacks whose argument is the server, and go on to
 * handle_service, which gives a client its id, or handle_cfg_info, which updates the bounded
 * policy table. A reply goes out at once or is held by the state object and sent from
 * on_iteration_end. The handlers, the disconnect callback and the summary share the registry, so
 * its lifetime governs the order of teardown.
 */
#include "server/policy_server.h"

#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <new>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "common/frame_text.h"
#include "common/trace_text.h"
#include "server/server_state.h"
#include "server/inherited_listener.h"
#include "tavo.h"

namespace tools {

namespace {

// Milliseconds since the epoch, stamped into IdOwner when a client gets its id. Unlike a steady
// clock's reading it keeps its meaning across a reboot, but it can jump when the system clock is
// set.
uint64_t wall_clock_ms()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// The parser passes the decoded record here; ctx is the address of the caller's local record,
// which handle_service works on afterwards.
int32_t copy_service(void *ctx, void *, pwd_policy_service *record)
{
    *static_cast<pwd_policy_service *>(ctx) = *record;
    return 0;
}

int32_t copy_cfg_info(void *ctx, void *, pwd_policy_msg_cfg_info *record)
{
    *static_cast<pwd_policy_msg_cfg_info *>(ctx) = *record;
    return 0;
}

} // namespace

PolicyServer::PolicyServer(ServerOptions options) : options_(std::move(options)) {}

PolicyServer::~PolicyServer() { shutdown(); }

// Builds everything that needs no listening socket. A failure leaves what was already made in
// place, and shutdown, which checks each pointer, releases it.
bool PolicyServer::prepare(std::string *error)
{
    master_ = tavo_master_create();
    if (master_ == nullptr) {
        *error = "cannot create the event loop";
        return false;
    }
    if (options_.busy_poll_us >= 0 &&
        tavo_master_set_busy_poll(master_, static_cast<uint32_t>(options_.busy_poll_us)) != 0) {
        *error = "busy-poll window out of range";
        return false;
    }
    server_.master = master_;
    server_.mse_vector = vector_init(16);
    if (server_.mse_vector == nullptr) {
        *error = "out of memory";
        return false;
    }
    state_ = std::make_unique<ServerState>(master_, &server_, &policies_, options_.max_client_id);
    // Registered only now that state_ exists, because on_iteration_end uses it without a null
    // check.
    tavo_master_set_iteration_end(master_, on_iteration_end, this);
    pwd_policy_server_set_callback(&server_, PWD_POLICY_MSG_SERVICE, on_service, this);
    // on_disconnect finds this object again through the argument stored here, so it has to stay
    // the PolicyServer itself.
    pwd_policy_server_set_callback(&server_, PWD_POLICY_MSG_CFG_INFO, on_cfg_info, this);
    if (options_.trace) {
        // Only to show a client that sends what a client should not.
        pwd_policy_server_set_callback(&server_, PWD_POLICY_MSG_SERVICE_REPLY, on_unexpected,
                                       this);
    }
    return true;
}

// The order is listener, accept filter, limits, state, and the disconnect callback last. On false
// the partly built server is left for shutdown or the destructor to release.
bool PolicyServer::start(std::string *error)
{
    if (!prepare(error)) {
        return false;
    }
    // An inherited descriptor is served as it is: the path, backlog, mode and group options play
    // no part.
    if (options_.listen_fd >= 0) {
        listener_ = add_message_handler_on(master_, options_.listen_fd);
        if (listener_ == nullptr) {
            *error = "cannot serve on the inherited socket (descriptor " +
                     std::to_string(options_.listen_fd) + ")";
            return false;
        }
    } else {
        // A socket for a group starts owner-only, so that nobody of the
        // group it has at bind gets in before it has its own.
        const bool regroup = options_.socket_group >= 0;
        listener_ = pwd_policy_server_add_message_handler(
            master_, options_.socket_path.c_str(), options_.backlog, regroup ? 0600 : options_.mode);
        // With a null listener the group step is skipped and the check below reports the failure;
        // a failed group step keeps its own message.
        if (listener_ != nullptr && regroup && !give_socket_to_group(error)) {
            return false;
        }
    }
    if (listener_ == nullptr) {
        *error = "cannot listen on " + options_.socket_path + " (run with --debug for the reason)";
        return false;
    }
    if (options_.peers.restricts()) {
        // The filter keeps a pointer into options_ and counts refusals there, so options_ must
        // outlive the listener. The destructor sees to that by calling shutdown before any member
        // is destroyed.
        message_server_set_accept_filter(listener_, &PeerPolicy::filter, &options_.peers);
    }
    // Accepts are dispatched from the loop, so the server object is in
    // place before the first connection can reach the callbacks.
    listener_->user = &server_;
    pwd_policy_queue_limits limits{};
    limits.soft = options_.queue_limit;
    limits.hard = options_.queue_hard_limit;
    limits.soft_seconds = options_.queue_soft_seconds;
    limits.total = options_.total_queue_limit;
    if (pwd_policy_server_set_queue_limits(listener_, &limits) != 0) {
        *error = "out of memory";
        return false;
    }
    // Zero leaves the library's own frame timeout in place, while the two timeouts below are
    // passed on even when they are zero.
    if (options_.frame_timeout_ms != 0) {
        message_server_set_frame_timeout_ms(listener_, options_.frame_timeout_ms);
    }
    message_server_set_register_timeout_ms(listener_, options_.register_timeout_ms);
    message_server_set_idle_timeout_ms(listener_, options_.idle_timeout_ms);
    message_server_set_max_conns_per_uid(listener_, options_.max_conns_per_uid);
    if (options_.fd_reserve >= 0) {
        message_server_set_fd_reserve(listener_, static_cast<uint32_t>(options_.fd_reserve));
    }
    // The state is read once the socket is ours (a second server on the
    // path is refused first), before the loop accepts anyone.
    ServerStateOptions so;
    so.dir = options_.state_dir;
    so.sync = options_.state_sync;
    so.reset = options_.reset_state;
    so.id_grace_ms = options_.id_grace_ms;
    so.max_policies = options_.max_policies;
    so.max_ids = options_.max_client_id;
    if (!state_->open(so, error)) {
        return false;
    }
    // Ending connections give their ids up.
    message_server_set_callback(listener_, MESSAGE_CB_DISCONNECTED,
                                reinterpret_cast<message_callback>(on_disconnect));
    return true;
}

uint32_t PolicyServer::connection_count() const
{
    return message_server_entry_count(listener_);
}

// May run twice, as when an explicit call is followed by the destructor: each step checks its
// pointer and leaves it null. The listener goes before the registry and the state, because
// on_disconnect uses both without a null check, and the loop goes last, since the rest was built
// on it.
void PolicyServer::shutdown()
{
    if (state_ != nullptr) {
        // What the last iteration left goes out as at any iteration's end;
        // connections closed from here on keep their ids for the next start.
        on_iteration_end(this);
        state_->stop_recording();
    }
    if (listener_ != nullptr) {
        pwd_policy_server_del_message_handler(listener_);
        listener_ = nullptr;
    }
    if (server_.mse_vector != nullptr) {
        vector_free(server_.mse_vector);
        server_.mse_vector = nullptr;
    }
    state_.reset();
    if (master_ != nullptr) {
        tavo_master_destroy(master_);
        master_ = nullptr;
    }
}

// conn is the client's pwd_policy_mse and arg the server given in prepare. Only std::bad_alloc is
// turned into an error code, so a handler that comes to throw anything else needs a further catch
// here.
int32_t PolicyServer::on_service(uint8_t **cursor, uint16_t *remain, pwd_policy_msg_header *header,
                                 void *conn, void *arg)
{
    try {
        return static_cast<PolicyServer *>(arg)->handle_service(
            static_cast<pwd_policy_mse *>(conn), *header, cursor, remain);
    } catch (const std::bad_alloc &) {
        return PWD_POLICY_ERR_NOMEM; // nothing may unwind into the library
    }
}

int32_t PolicyServer::on_cfg_info(uint8_t **cursor, uint16_t *remain,
                                  pwd_policy_msg_header *header, void *conn, void *arg)
{
    try {
        return static_cast<PolicyServer *>(arg)->handle_cfg_info(
            static_cast<pwd_policy_mse *>(conn), *header, cursor, remain);
    } catch (const std::bad_alloc &) {
        return PWD_POLICY_ERR_NOMEM; // nothing may unwind into the library
    }
}

// Leaves the cursor where it is and returns 0: the frame is reported, but nothing is stored or
// answered.
int32_t PolicyServer::on_unexpected(uint8_t **, uint16_t *remain, pwd_policy_msg_header *header,
                                    void *conn, void *arg)
{
    auto *self = static_cast<PolicyServer *>(arg);
    self->trace("in ", static_cast<pwd_policy_mse *>(conn), header->type, header->length,
                header->msg_id, [&] {
                    return "unexpected from a client, " + std::to_string(*remain) +
                           " payload bytes ignored";
                });
    return 0;
}

// Checks that the path is a socket owned by this user, then changes its group, then its mode. The
// mode must come last, as widening it first would open the socket to the group it was bound with.
// lstat and lchown do not follow a symbolic link, and a uid of -1 leaves the owner unchanged.
bool PolicyServer::give_socket_to_group(std::string *error)
{
    const char *path = options_.socket_path.c_str();
    // A mode of 0 becomes 0660 here, because on Linux connecting to a socket takes write
    // permission on it.
    const mode_t mode = static_cast<mode_t>(options_.mode != 0 ? options_.mode : 0660);
    struct stat st {};
    // The socket's directories are ours or root's alone: nobody can have
    // put another file in its place since it was created.
    if (lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != geteuid() ||
        lchown(path, static_cast<uid_t>(-1), static_cast<gid_t>(options_.socket_group)) != 0 ||
        chmod(path, mode) != 0) {
        *error = "cannot give the socket " + options_.socket_path + " to group " +
                 std::to_string(options_.socket_group) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Registers a client and answers with its own record carrying the id it was given. A negative
// result from the parser or from the id allocation is returned to the library, and no reply is
// made.
int32_t PolicyServer::handle_service(pwd_policy_mse *mse, const pwd_policy_msg_header &header,
                                     uint8_t **cursor, uint16_t *remain)
{
    pwd_policy_service record{};
    int32_t ret = pwd_policy_parse_service(cursor, remain, &record, nullptr, copy_service);
    if (ret < 0) {
        trace("in ", mse, header.type, header.length, header.msg_id,
              [] { return std::string("malformed service record"); });
        return ret;
    }
    trace("in ", mse, header.type, header.length, header.msg_id,
          [&] { return service_text(record); });

    pwd_policy_server_set_version(mse, record.version);
    pwd_policy_server_set_protocol(mse, record.protocol_id);
    if ((record.flags & PWD_POLICY_SERVICE_PWD) != 0) {
        pwd_policy_server_set_service(mse, PWD_POLICY_SERVICE_PWD);
    }
    // The peer's uid, read when the connection was accepted.
    const uint32_t uid = mse->uid;
    if (state_->stored()) {
        // Has to come before pwd_policy_server_get_client_id: both take the record by pointer, so
        // a claim settled here can shape the id that is asked for.
        state_->place_claim(&record, mse, uid);
    }
    const int32_t id = pwd_policy_server_get_client_id(&record, mse);
    if (id < 0) {
        return id;
    }
    // The id is reported with its protocol, uid and time before any reply can tell the client
    // about it.
    if (state_->stored()) {
        state_->id_connected(static_cast<uint32_t>(id),
                             IdOwner{mse->service.protocol_id, uid, wall_clock_ms()});
    }
    // Registered: the connection is no longer under the registration
    // deadline.  (Connections fed by hand, without a listener, have none.)
    if (listener_ != nullptr) {
        message_entry_set_registered(mse->conn);
    }
    pwd_policy_service reply = record;
    reply.client_id = static_cast<uint32_t>(id);
    HeldReply held;
    held.msg_id = header.msg_id;
    held.is_service = true;
    held.service = reply;
    // True means the state object has taken the reply and on_iteration_end is where it goes out;
    // sending it here as well would answer twice.
    if (state_->hold(mse, held)) {
        return 0;
    }
    return reply_service(mse, header.msg_id, reply);
}

int32_t PolicyServer::reply_service(pwd_policy_mse *mse, uint32_t msg_id,
                                    const pwd_policy_service &reply)
{
    // The send call takes a non-const pointer, so it gets a copy and the trace shows the reply as
    // it was handed in. The trace is written whether or not the send succeeded; only the return
    // value tells.
    pwd_policy_service copy = reply;
    const int32_t ret = pwd_policy_server_send_service(mse, msg_id, &copy);
    trace("out", mse, PWD_POLICY_MSG_SERVICE_REPLY, 24, msg_id,
          [&] { return service_text(reply); });
    return ret;
}

int32_t PolicyServer::reply_cfg_info(pwd_policy_mse *mse, uint32_t msg_id,
                                     const pwd_policy_msg_cfg_info &record)
{
    pwd_policy_msg_cfg_info copy = record;
    const int32_t ret =
        pwd_policy_server_send_cfg_info_reply(mse, msg_id, &copy, options_.reply_type);
    trace("out", mse, static_cast<uint16_t>(options_.reply_type), 16, msg_id,
          [&] { return cfg_info_text(record); });
    return ret;
}

// Called by the loop at the end of an iteration and once more from shutdown. The state object
// decides which held replies go out, and the callback picks the send function: is_service selects
// between the service and cfg members, of which only the matching one was filled in.
void PolicyServer::on_iteration_end(void *ctx)
{
    auto *self = static_cast<PolicyServer *>(ctx);
    try {
        self->state_->finish_iteration([self](pwd_policy_mse *mse, const HeldReply &r) {
            if (r.is_service) {
                self->reply_service(mse, r.msg_id, r.service);
            } else {
                self->reply_cfg_info(mse, r.msg_id, r.cfg);
            }
        });
    } catch (const std::bad_alloc &) {
        // An exception must not pass through the library's loop, so the state object is told to
        // give this iteration up.
        self->state_->abandon_iteration();
    }
}

// The library's disconnect callback, after the state has heard of it.  The
// server object's callbacks carry this server as their argument.
int PolicyServer::on_disconnect(struct message_server *ms, struct message_entry *me)
{
    auto *server = ms != nullptr ? static_cast<pwd_policy_server *>(ms->user) : nullptr;
    auto *mse = me != nullptr ? static_cast<pwd_policy_mse *>(me->user) : nullptr;
    if (server != nullptr && mse != nullptr) {
        auto *self = reinterpret_cast<PolicyServer *>(server->cb.arg[PWD_POLICY_MSG_CFG_INFO]);
        const uint32_t id = mse->service.client_id;
        const struct tavo_vector *registry = server->mse_vector;
        // Client ids start at 1, so id 3 sits in slot 2. Id 0 is ruled out first, because 0 - 1
        // would wrap to 4294967295. The slot must also hold this very connection, so that one
        // which does not own the id cannot give up another client's.
        if (self != nullptr && id != 0 && id - 1 < registry->active &&
            registry->slot[id - 1] == mse) {
            self->state_->id_disconnected(id);
        }
    }
    // Reached on every path, whether or not an id was given up. It stays after the slot check,
    // which needs the registry as it was before the library handles the disconnect.
    return pwd_policy_server_disconnect(ms, me);
}

int32_t PolicyServer::handle_cfg_info(pwd_policy_mse *mse, const pwd_policy_msg_header &header,
                                      uint8_t **cursor, uint16_t *remain)
{
    if (header.length == PWD_POLICY_MSG_HEADER_SIZE) {
        // A frame without a payload reaches the callback with the cursor on
        // its own header bytes: they are not a record.
        ++cfg_without_record_;
        printk_syslog_ext(4, "pwd-policy-server", "WARNING", 0,
                          "client %u (fd %d) sent a configuration frame without a record "
                          "(msg_id %u): not stored, not answered\n",
                          mse->service.client_id, mse->conn != nullptr ? mse->conn->fd : -1,
                          header.msg_id);
        trace("in ", mse, header.type, header.length, header.msg_id,
              [] { return std::string("no record: ignored"); });
        return 0;
    }
    pwd_policy_msg_cfg_info record{};
    int32_t ret = pwd_policy_parse_msg_cfg_info(cursor, remain, &record, nullptr, copy_cfg_info);
    if (ret < 0) {
        trace("in ", mse, header.type, header.length, header.msg_id,
              [] { return std::string("malformed cfg_info record"); });
        return ret;
    }
    trace("in ", mse, header.type, header.length, header.msg_id,
          [&] { return cfg_info_text(record); });

    // With max_policies at 2 and a table of 1=5 and 2=7, a record 1=5 changes nothing, 1=9
    // replaces the value even though the table is full, and 3=4 is refused and counted. All three
    // get a reply.
    auto it = policies_.find(record.msg_type);
    if (it != policies_.end()) {
        if (it->second != record.msg_value) {
            // Has to run before the assignment below, which overwrites the old value passed here.
            state_->policy_changed(record.msg_type, it->second, record.msg_value);
            it->second = record.msg_value;
        }
    } else if (policies_.size() < options_.max_policies) {
        policies_.emplace(record.msg_type, record.msg_value);
        state_->policy_changed(record.msg_type, std::nullopt, record.msg_value);
    } else {
        // The table is bounded: a client cycling through message types must
        // not grow the server.  The reply then carries the record as sent.
        ++policies_refused_;
    }
    // is_service is not set here, so this relies on HeldReply starting with it false.
    HeldReply held;
    held.msg_id = header.msg_id;
    held.cfg = record;
    if (state_->hold(mse, held)) {
        return 0;
    }
    return reply_cfg_info(mse, header.msg_id, record);
}

// Writes one line for a frame and flushes it, so that a reader on a pipe sees it at once. When the
// peer's credentials cannot be read, the line says pid=? uid=? instead.
void PolicyServer::print_trace(const char *direction, const pwd_policy_mse *mse, uint16_t type,
                               uint16_t length, uint32_t msg_id, const std::string &record) const
{
    uint32_t uid = 0;
    int32_t pid = 0;
    const bool cred = message_entry_peer_cred(mse->conn, &uid, nullptr, &pid) == 0;
    // The strings behind these c_str() calls are temporaries that live until the end of the whole
    // printf statement, so the calls must stay inside it.
    std::printf("%s trace %s client=%u fd=%d %s %s %s\n", trace_timestamp().c_str(), direction,
                mse->service.client_id, mse->conn != nullptr ? mse->conn->fd : -1,
                cred ? peer_text(pid, uid).c_str() : "pid=? uid=?",
                header_text(type, length, msg_id).c_str(), record.c_str());
    std::fflush(stdout);
}

std::string PolicyServer::state_loaded() const
{
    return state_ != nullptr ? state_->loaded() : std::string();
}

// Null before prepare and after shutdown. The state object is destroyed in shutdown, so fetch the
// pointer afresh rather than keeping it.
const StateStats *PolicyServer::state_stats() const
{
    return state_ != nullptr ? state_->stats() : nullptr;
}

// Prints nothing when there is no listener or its counters cannot be read.
void PolicyServer::print_connections(std::FILE *out) const
{
    message_server_limit_stats st{};
    if (listener_ == nullptr || message_server_get_limit_stats(listener_, &st) != 0) {
        return;
    }
    std::fprintf(out,
                 "connections: %u open by %u users; %" PRIu64 " accepted, refused: %" PRIu64
                 " by the accept filter, %" PRIu64 " at the per-user cap of %u, %" PRIu64
                 " for the descriptor reserve of %u; closed: %" PRIu64
                 " not registered in time, %" PRIu64 " idle\n",
                 message_server_entry_count(listener_), st.users, st.accepted, st.refused_filter,
                 st.refused_uid_cap, st.max_conns_per_uid, st.refused_reserve, st.fd_reserve,
                 st.closed_unregistered, st.closed_idle);
}

void PolicyServer::print_summary(std::FILE *out) const
{
    const struct tavo_vector *registry = server_.mse_vector;
    uint32_t clients = 0;
    // A slot can be null, so active bounds the loop but is not the number of clients: with slots
    // A, null, B, active is 3 and clients ends at 2.
    for (uint32_t i = 0; registry != nullptr && i < registry->active; ++i) {
        clients += registry->slot[i] != nullptr ? 1 : 0;
    }
    print_connections(out);
    std::fprintf(out, "clients: %u registered\n", clients);
    if (clients > 0) {
        std::fprintf(out, "  %9s %11s %7s %8s %8s %8s %8s %8s %8s %7s\n", "client_id", "protocol",
                     "version", "recv_svc", "recv_cfg", "sent_svc", "sent_cfg", "recv_err",
                     "send_err", "queued");
    }
    for (uint32_t i = 0; registry != nullptr && i < registry->active; ++i) {
        const auto *mse = static_cast<const pwd_policy_mse *>(registry->slot[i]);
        if (mse == nullptr) {
            continue;
        }
        const pwd_policy_msg_stats &st = mse->stats;
        // --reply-type is bounded to 0..3, so it always indexes a counter.
        const uint32_t reply_type = options_.reply_type;
        std::fprintf(out, "  %9u %11u %7u %8u %8u %8u %8u %8u %8u %7u\n", mse->service.client_id,
                     mse->service.protocol_id, static_cast<unsigned>(mse->service.version),
                     st.recv_cnt[PWD_POLICY_MSG_SERVICE], st.recv_cnt[PWD_POLICY_MSG_CFG_INFO],
                     st.send_cnt[PWD_POLICY_MSG_SERVICE_REPLY], st.send_cnt[reply_type],
                     st.recv_err, st.send_err, mse->queued_bytes);
    }
    // Only clients in the registry are looked at, so a connection without a slot is not counted as
    // paused.
    uint32_t paused = 0;
    for (uint32_t i = 0; registry != nullptr && i < registry->active; ++i) {
        const auto *mse = static_cast<const pwd_policy_mse *>(registry->slot[i]);
        paused += mse != nullptr && (mse->queue_flags & PWD_POLICY_QUEUE_READING_PAUSED) != 0;
    }
    pwd_policy_queue_stats queues{};
    pwd_policy_server_get_queue_stats(listener_, &queues);
    std::fprintf(out,
                 "write queues: %" PRIu64 " bytes held, %u registered clients not read, "
                 "%u clients closed over a limit, %u closed for a reply that could not be "
                 "queued\n",
                 queues.queued_total, paused, queues.limit_closes, queues.unqueued_closes);
    std::fprintf(out, "policy table: %zu entries", policies_.size());
    if (policies_refused_ > 0) {
        std::fprintf(out, " (%" PRIu64 " updates refused: table full)", policies_refused_);
    }
    std::fprintf(out, "\n");
    for (const auto &[type, value] : policies_) {
        std::fprintf(out, "  msg_type %d = %d\n", type, value);
    }
    if (cfg_without_record_ > 0) {
        std::fprintf(out, "configuration frames without a record ignored: %" PRIu64 "\n",
                     cfg_without_record_);
    }
    if (options_.peers.restricts()) {
        std::fprintf(out, "connections refused by --allow-uid/--allow-gid: %" PRIu64 "\n",
                     options_.peers.refused());
    }
    if (state_ != nullptr) {
        state_->print_summary(out);
    }
    std::fflush(out);
}

} // namespace tools
