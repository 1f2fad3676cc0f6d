/*
 * Runs a message server for password-policy clients on one event loop, with C callbacks leading
 * back to a PolicyServer through its pointer. start() calls prepare(), opens the socket, sets
 * limits and loads state; the callbacks then decode each frame, check it, update the registry or
 * policy table and build a reply. A reply is either sent at once or held by ServerState and sent
 * from on_iteration_end, after the changes it acknowledges. policies_, server_ and state_ are
 * shared by these paths, so shutdown() takes them down in a fixed order.
 */
#include "policy/policy_server.h"

#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <new>
#include <utility>

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "client_registry.h"
#include "server_log.h"
#include "common/cfg_reply.h"
#include "common/clock.h"
#include "common/frame_text.h"
#include "common/json_line.h"
#include "common/trace_text.h"
#include "state/server_state.h"
#include "policy/output_queue.h"
#include "tavo.h"

namespace tools {

namespace {

// Picks how many table entries one uid may hold. An explicit option wins; otherwise it is a
// quarter of the table, so 100 policies give 25.
uint32_t share_of(const ServerOptions &o)
{
    if (o.max_types_per_uid != 0) {
        return o.max_types_per_uid;
    }
    const size_t quarter = o.state.store.limits.max_policies / 4;
    // Integer division makes the quarter of a table of 3 or fewer come out as 0, which would leave
    // a user no entry at all, so the share is at least 1.
    return quarter > 0 ? static_cast<uint32_t>(quarter) : 1;
}

} // namespace

// The initializers run in the order the members are declared: options_ is filled before policies_,
// which is why the sizes are read from options_ and not from the parameter that was just moved
// from. Swapping the two declarations would read an unbuilt object.
PolicyServer::PolicyServer(ServerOptions options)
    : options_(std::move(options)),
      policies_(static_cast<uint32_t>(options_.state.store.limits.max_policies), share_of(options_),
                static_cast<uint32_t>(geteuid()))
{
}

// An explicit shutdown() followed by this one is fine: each step there tests its member and clears
// it, so the second run finds nothing to do.
PolicyServer::~PolicyServer() { shutdown(); }

// On failure, what was already created stays in the members, and shutdown() or the destructor
// releases it. The caller needs no cleanup of its own.
bool PolicyServer::prepare(std::string *error)
{
    master_ = tavo_master_create();
    if (master_ == nullptr) {
        *error = "cannot create the event loop";
        return false;
    }
    // A negative window skips the call and keeps the master's default, while 0 is passed on as a
    // real setting.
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
    // The state gets plain pointers to the master, the registry and the table, all owned here.
    // They must outlive it, so it is created after the master and reset before the master is
    // destroyed.
    state_ = std::make_unique<ServerState>(
        master_, &server_, &policies_, static_cast<uint32_t>(options_.state.store.limits.max_ids));
    // The last argument comes back as arg in the static callbacks, which cast it to PolicyServer.
    // The object must therefore stay at its address for as long as the callbacks can run.
    pwd_policy_server_set_callback(&server_, PWD_POLICY_MSG_SERVICE, on_service, this);
    pwd_policy_server_set_callback(&server_, PWD_POLICY_MSG_CFG_INFO, on_cfg_info, this);
    if (options_.trace) {
        // Only to show a client that sends what a client should not.
        pwd_policy_server_set_callback(&server_, PWD_POLICY_MSG_SERVICE_REPLY, on_unexpected,
                                       this);
    }
    return true;
}

bool PolicyServer::start(std::string *error)
{
    // Every early return below leaves the members as they are, possibly with an open listener;
    // shutdown() handles a partly started server.
    if (!prepare(error)) {
        return false;
    }
    if (options_.listen_fd >= 0) {
        // An inherited socket is served as it comes: socket_path, mode, backlog and socket_group
        // are not applied to it.
        listener_ = pwd_policy_server_add_inherited_handler(master_, options_.listen_fd, 0, 0);
        if (listener_ == nullptr) {
            *error = "cannot serve on the inherited socket (descriptor " +
                     std::to_string(options_.listen_fd) + ")";
            return false;
        }
    } else {
        // A socket for a group starts owner-only, so that nobody of the
        // group it has at bind gets in before it has its own.
        const bool regroup = options_.socket_group >= 0;
        // With a group set, the bind uses 0600 and options_.mode is applied later by
        // give_socket_to_group(). Without one, options_.mode goes straight to the bind.
        listener_ = pwd_policy_server_add_message_handler(
            master_, options_.socket_path.c_str(), options_.backlog, regroup ? 0600 : options_.mode);
        if (listener_ != nullptr && regroup && !give_socket_to_group(error)) {
            return false;
        }
    }
    // Reached with a null listener only on the path branch, since the inherited one has already
    // returned with its own message.
    if (listener_ == nullptr) {
        *error = "cannot listen on " + options_.socket_path + " (the line above says why)";
        return false;
    }
    // The filter keeps a pointer to options_.peers and counts its refusals there, which is where
    // print_summary() reads them. Passing a copy would leave that count at 0.
    if (options_.peers.restricts()) {
        message_server_set_accept_filter(listener_, &PeerPolicy::filter, &options_.peers);
    }
    // Accepts are dispatched from the loop, so the server object is in
    // place before the first connection can reach the callbacks.
    listener_->user = &server_;
    // Entries lead back to this server (the disconnect callback below).
    pwd_policy_server_set_context(listener_, this);
    // Value-initialized, so a field not assigned here stays 0. The options use 0 for the library's
    // default as well, and can be copied without a test.
    pwd_policy_queue_limits limits{};
    limits.soft = options_.queue_limit;
    limits.hard = options_.queue_hard_limit;
    limits.soft_seconds = options_.queue_soft_seconds;
    limits.total = options_.total_queue_limit;
    if (pwd_policy_server_set_queue_limits(listener_, &limits) != 0) {
        *error = "out of memory";
        return false;
    }
    // Here 0 means that the platform's default stays, so the setter is skipped. The register and
    // idle timeouts below are passed even when 0, because there 0 means never.
    if (options_.frame_timeout_ms != 0) {
        message_server_set_frame_timeout_ms(listener_, options_.frame_timeout_ms);
    }
    message_server_set_register_timeout_ms(listener_, options_.register_timeout_ms);
    message_server_set_idle_timeout_ms(listener_, options_.idle_timeout_ms);
    message_server_set_max_conns_per_uid(listener_, options_.max_conns_per_uid);
    // The default is marked by -1 and not by 0, so that a reserve of 0 descriptors can be asked
    // for.
    if (options_.fd_reserve >= 0) {
        message_server_set_fd_reserve(listener_, static_cast<uint32_t>(options_.fd_reserve));
    }
    // The state is read once the socket is ours (a second server on the
    // path is refused first), before the loop accepts anyone.
    if (!state_->open(options_.state, error)) {
        return false;
    }
    // Each turn of the loop ends with the commit of what it changed and
    // the replies held for it; kept in memory, nothing waits for a turn's end.
    if (state_->stored()) {
        tavo_master_set_iteration_end(master_, on_iteration_end, this);
    }
    // Ending connections leave their ids reserved for their owners.
    message_server_set_callback(listener_, MESSAGE_CB_DISCONNECTED,
                                reinterpret_cast<message_callback>(on_disconnect));
    return true;
}

uint32_t PolicyServer::connection_count() const
{
    return message_server_entry_count(listener_);
}

// The order matters: flush held replies, stop recording, close the listener, free the registry
// vector, drop the state, then destroy the loop. Each step may still use what the later ones
// release.
void PolicyServer::shutdown()
{
    if (state_ != nullptr) {
        // What the last iteration left goes out as at any iteration's end;
        // connections closed from here on keep their ids for the next start.
        on_iteration_end(this);
        // Must come before the listener is deleted. Otherwise the disconnects that follow would be
        // recorded as clients leaving, and their ids would not be kept for the next start.
        state_->stop_recording();
    }
    if (listener_ != nullptr) {
        // Connections closed here can still run on_disconnect, which calls into state_, so the
        // state is not reset until further down.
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

// Bridges the library's C callback to the object: arg is the pointer registered in prepare(), conn
// the connection's entry. The handler's result goes back to the library unchanged, 0 or a negative
// error.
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

// Registered only when tracing is on. It reads the payload size for the trace line, decodes
// nothing and returns 0, as the handlers do for a frame they ignore.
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

bool PolicyServer::give_socket_to_group(std::string *error)
{
    // The options' mode 0 means owner only at bind, but a socket meant for a group would be
    // useless that way, so 0 becomes 0660 here. A mode of 0620, say, is used as given.
    const char *path = options_.socket_path.c_str();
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

// Registers a client: decode the record, copy its properties to the connection, obtain an id, tell
// the state who owns it, then answer with the request's own record carrying that id.
int32_t PolicyServer::handle_service(pwd_policy_mse *mse, const pwd_policy_msg_header &header,
                                     uint8_t **cursor, uint16_t *remain)
{
    pwd_policy_service record{};
    const int32_t ret = pwd_policy_decode_service(cursor, remain, &record);
    // A malformed record is traced and its error code returned before anything on the connection
    // or in the state has changed.
    if (ret < 0) {
        trace("in ", mse, header.type, header.length, header.msg_id,
              [] { return std::string("malformed service record"); });
        return ret;
    }
    trace("in ", mse, header.type, header.length, header.msg_id,
          [&] { return service_text(record); });

    // Set before the id is recorded: the IdOwner below takes its protocol from mse->service, not
    // from the decoded record.
    pwd_policy_server_set_version(mse, record.version);
    pwd_policy_server_set_protocol(mse, record.protocol_id);
    if ((record.flags & PWD_POLICY_SERVICE_PWD) != 0) {
        pwd_policy_server_set_service(mse, PWD_POLICY_SERVICE_PWD);
    }
    // The peer's uid, read when the connection was accepted.
    const uint32_t uid = mse->uid;
    // The state sees the claim before an id is assigned, and gets the record by pointer, so
    // get_client_id works with the record as this call leaves it. Reversing the two would assign
    // an id without regard to the claim.
    state_->place_claim(&record, mse, uid);
    const int32_t id = pwd_policy_server_get_client_id(&record, mse);
    // Tested while still signed: converted first, an error of -1 would become id 4294967295 and be
    // recorded as a client. On error no owner is recorded and no reply is sent.
    if (id < 0) {
        return id;
    }
    state_->id_connected(static_cast<uint32_t>(id),
                         IdOwner{mse->service.protocol_id, uid, wall_clock_ms()});
    // Registered: the connection is no longer under the registration
    // deadline.  (Connections fed by hand, without a listener, have none.)
    if (listener_ != nullptr) {
        message_entry_set_registered(mse->conn);
    }
    // Copies the decoded record so that the other fields go back as they stand there, and only
    // client_id is replaced by the id assigned.
    pwd_policy_service reply = record;
    reply.client_id = static_cast<uint32_t>(id);
    // True means the state keeps the reply and on_iteration_end sends it later; false means it is
    // sent now. When nothing is stored, start() installs no end-of-iteration hook, so hold() must
    // then return false or the client would wait until shutdown.
    if (state_->hold(mse, header.msg_id, reply)) {
        return 0;
    }
    return reply_service(mse, header.msg_id, reply);
}

// Used both for immediate replies and for held ones. The trace line is written after the send
// whatever its result, which is returned to the caller.
int32_t PolicyServer::reply_service(pwd_policy_mse *mse, uint32_t msg_id,
                                    const pwd_policy_service &reply)
{
    const int32_t ret = pwd_policy_server_send_service(mse, msg_id, &reply);
    trace("out", mse, PWD_POLICY_MSG_SERVICE_REPLY, 24, msg_id,
          [&] { return service_text(reply); });
    return ret;
}

// The message type of the reply is an option. The same value labels the trace line and selects the
// sent_cfg counter in print_summary(), so the three must stay in step.
int32_t PolicyServer::reply_cfg_info(pwd_policy_mse *mse, uint32_t msg_id,
                                     const pwd_policy_msg_cfg_info &record)
{
    const int32_t ret =
        pwd_policy_server_send_cfg_info_reply(mse, msg_id, &record, options_.reply_type);
    trace("out", mse, static_cast<uint16_t>(options_.reply_type), 16, msg_id,
          [&] { return cfg_info_text(record); });
    return ret;
}

// Runs from the loop after each turn when state is stored, and once more from shutdown(). An
// allocation failure must not unwind into the loop, so it is caught and the state drops out of the
// turn through abandon_iteration().
void PolicyServer::on_iteration_end(void *ctx)
{
    auto *self = static_cast<PolicyServer *>(ctx);
    try {
        // Sends through the reply functions directly and never through hold(), so a reply released
        // here cannot be queued for yet another turn.
        self->state_->finish_iteration([self](pwd_policy_mse *mse, const HeldReply &r) {
            if (r.is_service) {
                self->reply_service(mse, r.msg_id, r.service);
            } else {
                self->reply_cfg_info(mse, r.msg_id, r.cfg);
            }
        });
    } catch (const std::bad_alloc &) {
        self->state_->abandon_iteration();
    }
}

// The library's disconnect callback; then the state hears that the
// connection of its id ended.
int PolicyServer::on_disconnect(struct message_server *ms, struct message_entry *me)
{
    // The owner and the id are copied out first, because the library's disconnect below may
    // release the entry; mse is not touched after it.
    auto *mse = me != nullptr ? static_cast<pwd_policy_mse *>(me->user) : nullptr;
    auto *self = mse != nullptr ? static_cast<PolicyServer *>(pwd_policy_mse_context(mse)) : nullptr;
    const uint32_t id = mse != nullptr ? mse->service.client_id : 0;
    const int result = pwd_policy_server_disconnect(ms, me);
    if (self != nullptr) {
        // A connection that never registered arrives here with id 0, the value apply_cfg_info()
        // treats as unregistered, so id_disconnected() has to accept it.
        self->state_->id_disconnected(id);
    }
    return result;
}

int32_t PolicyServer::handle_cfg_info(pwd_policy_mse *mse, const pwd_policy_msg_header &header,
                                      uint8_t **cursor, uint16_t *remain)
{
    // The header's length counts the header itself, so a frame without payload has length 8. It is
    // tested before decoding, as the decoder would otherwise read those header bytes as a type and
    // a value.
    if (header.length == PWD_POLICY_MSG_HEADER_SIZE) {
        // A frame without a payload reaches the callback with the cursor on
        // its own header bytes: they are not a record.
        ++cfg_without_record_;
        SERVER_LOG(LOG_WARNING,
                   "client %u (fd %d) sent a configuration frame without a record "
                   "(msg_id %u): not stored, not answered\n",
                   mse->service.client_id, mse->conn != nullptr ? mse->conn->fd : -1,
                   header.msg_id);
        trace("in ", mse, header.type, header.length, header.msg_id,
              [] { return std::string("no record: ignored"); });
        // Returns 0 and not an error: the frame is counted and logged, but the client gets no
        // reply.
        return 0;
    }
    pwd_policy_msg_cfg_info record{};
    const int32_t ret = pwd_policy_decode_msg_cfg_info(cursor, remain, &record);
    if (ret < 0) {
        trace("in ", mse, header.type, header.length, header.msg_id,
              [] { return std::string("malformed cfg_info record"); });
        return ret;
    }
    trace("in ", mse, header.type, header.length, header.msg_id,
          [&] { return cfg_info_text(record); });

    // There is an answer whether or not the update was stored; a refusal shows in its content, not
    // in the return code. It passes through hold() like a registration reply.
    const pwd_policy_msg_cfg_info answer = apply_cfg_info(mse, record);
    if (state_->hold(mse, header.msg_id, answer)) {
        return 0;
    }
    return reply_cfg_info(mse, header.msg_id, answer);
}

// With no writer lists set, only root and the server's own user pass. This is stricter than the
// connection policy, where an absent list means that no filter is installed.
bool PolicyServer::may_write(const pwd_policy_mse *mse) const
{
    // The uid the library read at the accept; the group only when groups
    // are listed.
    if (mse->uid == PWD_POLICY_UID_UNKNOWN) {
        return false;
    }
    // The uid test needs no call into the library. The peer's group is looked up only when that
    // test fails and a group list exists.
    return options_.writers.admits_user(mse->uid) ||
           (options_.writers.lists_groups() && group_may_write(mse));
}

// If the credentials cannot be read the answer is no, and the gid of 0 set above the call is never
// tested, so a failed lookup cannot pass as group 0.
bool PolicyServer::group_may_write(const pwd_policy_mse *mse) const
{
    uint32_t gid = 0;
    return message_entry_peer_cred(mse->conn, nullptr, &gid, nullptr) == 0 &&
           options_.writers.admits(mse->uid, gid);
}

// The checks run from connection to user to table, and the first that fails decides the one
// counter that goes up: an unregistered connection of a non-writer counts as unregistered only.
pwd_policy_msg_cfg_info PolicyServer::apply_cfg_info(const pwd_policy_mse *mse,
                                                     const pwd_policy_msg_cfg_info &record)
{
    if (mse->service.client_id == 0) {
        return refuse_cfg_info(mse, record, Refusal::unregistered);
    }
    if (!may_write(mse)) {
        return refuse_cfg_info(mse, record, Refusal::not_writer);
    }
    // The sender's uid goes along because the table limits how many types each user may hold.
    const PolicyTable::Update u = policies_.update(record.msg_type, record.msg_value, mse->uid);
    // Any outcome other than stored or table_full is reported as share_full, so a new
    // PolicyTable::Outcome would need its own case here.
    if (u.outcome != PolicyTable::Outcome::stored) {
        return refuse_cfg_info(mse, record,
                               u.outcome == PolicyTable::Outcome::table_full
                                   ? Refusal::table_full
                                   : Refusal::share_full);
    }
    // Writing the value already in force, say 5 over 5, is stored and acknowledged like any
    // update, but when the table reports no change the state is not told and has nothing to
    // record.
    if (u.changed) {
        state_->policy_changed(record.msg_type, u.before, record.msg_value, u.owner);
    }
    return record;
}

// Returns what the client should regard as current. If type 7 stands at 12 and an update to 20 is
// refused, the answer is 7 with 12, so a client can tell a refusal by comparing values.
pwd_policy_msg_cfg_info PolicyServer::refuse_cfg_info(const pwd_policy_mse *mse,
                                                      const pwd_policy_msg_cfg_info &record,
                                                      Refusal why)
{
    switch (why) {
    case Refusal::unregistered:
        ++refused_unregistered_;
        SERVER_LOG(LOG_WARNING,
                   "a connection (fd %d) sent a configuration update before it "
                   "registered: not stored\n",
                   mse->conn != nullptr ? mse->conn->fd : -1);
        break;
    case Refusal::not_writer:
        ++refused_not_writer_;
        SERVER_LOG(LOG_WARNING,
                   "client %u (uid %u) may not change the policy table (see "
                   "--writer-uid, --writer-gid): msg_type %d not changed\n",
                   mse->service.client_id, mse->uid, record.msg_type);
        break;
    case Refusal::table_full:
        // Logs once for the server's lifetime, however many refusals follow. The increment happens
        // even if the size test fails: with 96 of 100 entries used, the first refusal skips this
        // branch but leaves the count at 1, which the next test matches. The second refusal makes
        // it 2 and neither branch logs.
        if (refused_table_full_++ == 0 && policies_.size() >= policies_.max_types()) {
            SERVER_LOG(LOG_WARNING,
                       "the policy table is full (%u types, --max-policies): new types "
                       "are refused from now on\n",
                       policies_.max_types());
        } else if (refused_table_full_ == 1) {
            SERVER_LOG(LOG_WARNING,
                       "the policy table has only the %u entries kept for root and the "
                       "server's own user left (%u types, --max-policies): new types of "
                       "other users are refused\n",
                       policies_.reserve(), policies_.max_types());
        }
        break;
    case Refusal::share_full:
        ++refused_share_full_;
        SERVER_LOG(LOG_WARNING,
                   "uid %u holds its share of the policy table (%u types; at most %u, "
                   "--max-types-per-uid, and fewer than the entries still open to "
                   "users): msg_type %d refused\n",
                   mse->uid, policies_.held_by(mse->uid), policies_.max_types_per_uid(),
                   record.msg_type);
        break;
    }
    // Looked up after the refusal, so it shows the table as it stands. A type with no entry gets
    // the special reply built from the record.
    const std::optional<int32_t> in_force = policies_.find(record.msg_type);
    return in_force ? pwd_policy_msg_cfg_info{record.msg_type, *in_force}
                    : nothing_in_force_reply(record);
}

// Called through trace(), so only while tracing. Builds one complete line first and writes it in a
// single call, which keeps the parts of a line together.
void PolicyServer::print_trace(const char *direction, const pwd_policy_mse *mse, uint16_t type,
                               uint16_t length, uint32_t msg_id, const std::string &record) const
{
    uint32_t uid = 0;
    int32_t pid = 0;
    // When the credentials cannot be read, JSON leaves out both peer fields and the text form
    // prints question marks, so that the zeros set above never look like root or a real pid.
    const bool cred = message_entry_peer_cred(mse->conn, &uid, nullptr, &pid) == 0;
    std::string line;
    if (options_.json) {
        JsonObject o;
        // The direction must be a string of at least three characters: callers pass "in " padded
        // to the width of "out" so that text lines align, and JSON cuts the padding by taking 2
        // characters when the third is a space.
        o.add("event", "frame")
            .add("time", trace_timestamp())
            .add("direction", std::string_view(direction, direction[2] == ' ' ? 2 : 3))
            .add("client_id", mse->service.client_id)
            .add("fd", static_cast<int64_t>(mse->conn != nullptr ? mse->conn->fd : -1));
        if (cred) {
            o.add("peer_pid", static_cast<int64_t>(pid)).add("peer_uid", uid);
        }
        line = o.add("type", static_cast<uint32_t>(type))
                   .add("length", static_cast<uint32_t>(length))
                   .add("msg_id", msg_id)
                   .add("detail", record)
                   .str() +
               "\n";
    } else {
        line = trace_timestamp() + " trace " + direction +
                             " client=" + std::to_string(mse->service.client_id) +
                             " fd=" + std::to_string(mse->conn != nullptr ? mse->conn->fd : -1) +
                             " " + (cred ? peer_text(pid, uid) : std::string("pid=? uid=?")) +
                             " " + header_text(type, length, msg_id) + " " + record + "\n";
    }
    if (output_ != nullptr) {
        output_->put(line);
    } else {
        // Without an output queue the line is flushed at once, so it shows up even when standard
        // output is a buffered pipe or file.
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
}

// state_ is null until prepare() creates it and again after shutdown(), so this and the next two
// accessors test it and then return an empty string or null.
std::string PolicyServer::state_loaded() const
{
    return state_ != nullptr ? state_->loaded() : std::string();
}

std::string PolicyServer::state_loaded_json() const
{
    return state_ != nullptr ? state_->loaded_json() : std::string();
}

const StateStats *PolicyServer::state_stats() const
{
    return state_ != nullptr ? state_->stats() : nullptr;
}

void PolicyServer::print_connections(std::FILE *out) const
{
    message_server_limit_stats st{};
    // Prints nothing at all without a listener, as after prepare() alone, or when the counters
    // cannot be read.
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

// Gathers three sets of library counters into one by cause. A query that fails leaves its causes
// at 0 and does not stop the others.
PolicyServer::ClosedPeers PolicyServer::closed_peers() const
{
    ClosedPeers closed;
    if (listener_ == nullptr) {
        return closed;
    }
    message_server_close_stats cs{};
    if (message_server_get_close_stats(listener_, &cs, sizeof cs) == 0) {
        closed.bad_length = cs.bad_length;
        closed.stalled = cs.stalled;
    }
    message_server_limit_stats ls{};
    if (message_server_get_limit_stats(listener_, &ls) == 0) {
        // Three reasons at accept are merged into one number: 2 by the filter, 3 at the user cap
        // and 1 for the reserve give 6. print_connections() shows them apart.
        closed.refused = ls.refused_filter + ls.refused_uid_cap + ls.refused_reserve;
        closed.idle = ls.closed_idle;
        closed.unregistered = ls.closed_unregistered;
    }
    pwd_policy_queue_stats queues{};
    if (pwd_policy_server_get_queue_stats(listener_, &queues) == 0) {
        // Widened before the addition: both counters are 32 bits wide, and 4294967295 + 1 would
        // otherwise wrap to 0.
        closed.limit = uint64_t{queues.limit_closes} + queues.unqueued_closes;
    }
    return closed;
}

void PolicyServer::print_summary(std::FILE *out, bool with_clients) const
{
    const ClientRegistry registry(&server_);
    const uint32_t clients = registry.count();
    print_connections(out);
    std::fprintf(out, "clients: %u registered\n", clients);
    if (with_clients && clients > 0) {
        std::fprintf(out, "  %9s %11s %7s %8s %8s %8s %8s %8s %8s %7s\n", "client_id", "protocol",
                     "version", "recv_svc", "recv_cfg", "sent_svc", "sent_cfg", "recv_err",
                     "send_err", "queued");
    }
    uint32_t paused = 0;
    // Walks the clients even when no table is wanted, because the number of paused connections is
    // needed for the write-queue line below.
    registry.for_each([&](const pwd_policy_mse *mse) {
        paused += (mse->queue_flags & PWD_POLICY_QUEUE_READING_PAUSED) != 0 ? 1 : 0;
        if (!with_clients) {
            return;
        }
        const pwd_policy_msg_stats &st = mse->stats;
        // --reply-type is bounded to 0..3, so it always indexes a counter.
        std::fprintf(out, "  %9u %11u %7u %8u %8u %8u %8u %8u %8u %7u\n", mse->service.client_id,
                     mse->service.protocol_id, static_cast<unsigned>(mse->service.version),
                     st.recv_cnt[PWD_POLICY_MSG_SERVICE], st.recv_cnt[PWD_POLICY_MSG_CFG_INFO],
                     st.send_cnt[PWD_POLICY_MSG_SERVICE_REPLY], st.send_cnt[options_.reply_type],
                     st.recv_err, st.send_err, mse->queued_bytes);
    });
    pwd_policy_queue_stats queues{};
    pwd_policy_server_get_queue_stats(listener_, &queues);
    std::fprintf(out,
                 "write queues: %" PRIu64 " bytes held, %u registered clients not read, "
                 "%u clients closed over a limit, %u closed for a reply that could not be "
                 "queued\n",
                 queues.queued_total, paused, queues.limit_closes, queues.unqueued_closes);
    std::fprintf(out, "policy table: %zu %s", policies_.size(),
                 policies_.size() == 1 ? "entry" : "entries");
    // The refusal counts are printed in the same line as the table size, and left out while all
    // four are 0.
    if (refused_table_full_ + refused_share_full_ + refused_not_writer_ + refused_unregistered_ >
        0) {
        std::fprintf(out,
                     " (updates refused: %" PRIu64 " table full, %" PRIu64 " user's share full, %"
                     PRIu64 " not a writer, %" PRIu64 " not registered)",
                     refused_table_full_, refused_share_full_, refused_not_writer_,
                     refused_unregistered_);
    }
    std::fprintf(out, "\n");
    for (const auto &[type, value] : policies_.values()) {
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
    // Shown only if something was lost. Trace lines written straight to standard output do not
    // pass through the queue and are not counted.
    if (output_ != nullptr && output_->dropped_texts() > 0) {
        std::fprintf(out,
                     "output dropped: %" PRIu64 " texts, %" PRIu64
                     " bytes (standard output was read too slowly)\n",
                     output_->dropped_texts(), output_->dropped_bytes());
    }
    const ClosedPeers closed = closed_peers();
    std::fprintf(out,
                 "peers closed: %" PRIu64 " bad length, %" PRIu64 " stalled, %" PRIu64
                 " over a limit, %" PRIu64 " refused, %" PRIu64 " idle, %" PRIu64
                 " not registered\n",
                 closed.bad_length, closed.stalled, closed.limit, closed.refused, closed.idle,
                 closed.unregistered);
    std::fflush(out);
}

} // namespace tools
