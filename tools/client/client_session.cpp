/*
 * Runs one client session against the policy server: it connects, registers, sends the configured
 * message until the wanted number of replies is in, and prints the outcome as text or JSON lines.
 * After setup, control sits in an event loop, and the work happens in callbacks that the transport
 * and two timers invoke. A frame travels from read_frame through dispatch to a reply handler,
 * which either sends the next message or ends the session. The loop runs while status_ is
 * negative, so fail and finish stop it by storing an exit status there. Static callbacks that get
 * no context pointer find the object through g_session, which run_session must set before any of
 * them can fire.
 */
#include "client/client_session.h"

#include "common/socket_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "client/exit_status.h"
#include "client/socket_check.h"
#include "common/cfg_reply.h"
#include "common/clock.h"
#include "common/frame_text.h"
#include "common/json_line.h"
#include "common/socket_dir.h"
#include "common/trace_text.h"
#include "tavo.h"

namespace tools {

namespace {

constexpr char kProg[] = "pwd-policy-client";

// The transport and disconnect callbacks carry no argument of ours; the
// tool runs one session.
ClientSession *g_session = nullptr;

// Takes the parsed record out of the parser and into the caller's variable. ctx must point to a
// pwd_policy_service, as it does at the parse call in handle_service_reply, because the cast
// cannot check it.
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

ClientSession::ClientSession(ClientOptions options) : options_(std::move(options)) {}

// Teardown goes in reverse order of creation: the client was created on the event loop, so it is
// deleted while the loop still exists.
ClientSession::~ClientSession()
{
    if (pc_ != nullptr) {
        pwd_policy_client_delete(pc_);
    }
    if (master_ != nullptr) {
        // The timer events are members of this object and are registered with the loop, so an
        // armed one is taken off before the loop is destroyed.
        if (deadline_event_.armed) tavo_thread_cancel(&deadline_event_);
        if (interval_event_.armed) tavo_thread_cancel(&interval_event_);
        tavo_master_destroy(master_);
    }
    // From here on the callbacks' null checks find no session and return early.
    g_session = nullptr;
}

namespace {


// Supplies the summary's result word when none of the more specific flags is set. kExitFailed has
// no case of its own and comes out as "failed".
const char *result_name(int status)
{
    switch (status) {
    case kExitOk: return "ok";
    case kExitNoServer: return "no_server";
    case kExitPermission: return "permission_denied";
    case kExitTimedOut: return "timed_out";
    case kExitBadReply: return "bad_reply";
    default: return "failed";
    }
}

} // namespace

// Wraps run_session so that the summary or the statistics are printed however the session ended,
// including failures during setup.
int ClientSession::run()
{
    started_ms_ = monotonic_ms();
    const int status = run_session();
    status_ = status;
    if (options_.json) {
        // JSON output takes precedence over the plain statistics. print_json_summary copes with a
        // missing client itself, while print_stats dereferences pc_ and so needs the check in the
        // other branch.
        print_json_summary();
    } else if (options_.stats && pc_ != nullptr) {
        print_stats();
    }
    return status;
}

// Sets up the loop, the client and its callbacks in that order, then runs until a status is set.
// The early returns follow a fail, or a report_unreachable that returned true, so status_ already
// holds the exit status.
int ClientSession::run_session()
{
    g_session = this;
    master_ = tavo_master_create();
    if (master_ == nullptr) {
        fail(kExitFailed, "cannot create the event loop");
        return status_;
    }
    // A negative value leaves the loop's own busy-poll setting untouched.
    if (options_.busy_poll_us >= 0) {
        tavo_master_set_busy_poll(master_, static_cast<uint32_t>(options_.busy_poll_us));
    }
    pc_ = pwd_policy_client_create(master_);
    if (pc_ == nullptr) {
        fail(kExitFailed, "cannot derive the server path from TMPDIR (longer than 92 characters)");
        return status_;
    }
    if (!options_.socket_path.empty()) {
        // Before the handler exists: the message client takes its path from here.
        std::memcpy(pc_->serv_path, options_.socket_path.c_str(), options_.socket_path.size() + 1);
    }
    pwd_policy_client_set_version(pc_, options_.version);
    pwd_policy_client_set_protocol(pc_, options_.protocol_id);
    pc_->disconnect_fn = on_disconnect;
    // The lines below use pc_->handler, so they must stay after this call has succeeded.
    if (pwd_policy_client_set_service(pc_, PWD_POLICY_SERVICE_PWD, 0, 0) != 0) {
        fail(kExitFailed, "cannot set up the connection");
        return status_;
    }
    // Frames are read with the library and dispatched here, so that every
    // frame, also one of a type the library has no callback for, is seen.
    message_client_set_callback(pc_->handler->msg_client, MESSAGE_CB_READABLE,
                                reinterpret_cast<message_callback>(read_frame));
    message_client_set_callback(pc_->handler->msg_client, MESSAGE_CB_CONNECTED,
                                reinterpret_cast<message_callback>(on_connect));

    if (options_.server_uid >= 0) {
        message_client_set_server_uid(pc_->handler->msg_client,
                                      static_cast<uint32_t>(options_.server_uid));
    }
    // Without --wait, a path that is missing or is no socket ends the session here, before the
    // deadline is armed or a connection is tried.
    if (!options_.wait && report_unreachable(false)) {
        return status_;
    }
    // The timer takes seconds and milliseconds separately: 2500 ms becomes 2 and 500. It is armed
    // once for the whole session, so reconnecting does not extend the time allowed.
    tavo_thread_insert_timer(master_, &deadline_event_, on_deadline, this,
                             options_.timeout_ms / 1000, options_.timeout_ms % 1000);
    pwd_policy_client_start(pc_);
    // A failed start arms the library's reconnect timer.
    if (pc_->reconnect_event.armed && !options_.wait && report_unreachable(false)) {
        return status_;
    }

    while (status_ < 0) {
        if (tavo_master_run_once(master_, -1) < 0) {
            // fail makes status_ non-negative, so this also ends the loop.
            fail(kExitFailed, "event loop failed");
        }
    }
    return status_;
}

// Replaces the library's connect callback in order to trace the service message, then hands over
// to the library's function, which does the actual work.
int ClientSession::on_connect(struct message_client *mc)
{
    ClientSession *self = g_session;
    if (self != nullptr) {
        // Tells on_deadline that the server was reachable, so a later timeout is reported as a
        // missing reply and not as an unreachable server.
        self->connected_once_ = true;
        const pwd_policy_client_handler *h = self->pc_->handler;
        // The library sends the service message on every connect, under the
        // next msg_id (never 0), and may read the reply before it returns.
        if (self->options_.trace && h != nullptr) {
            // Works out the id the library is about to use: after 7 comes 8, and after UINT32_MAX
            // comes 1, skipping 0. The trace has to be printed before the call below, or the reply
            // could show up ahead of the message it answers.
            const uint32_t next = h->last_msg_id == UINT32_MAX ? 1 : h->last_msg_id + 1;
            self->trace_frame("out", PWD_POLICY_MSG_SERVICE,
                              PWD_POLICY_MSG_HEADER_SIZE + PWD_POLICY_SERVICE_RECORD_SIZE, next,
                              service_text(h->service));
        }
    }
    return pwd_policy_client_connect(mc);
}

// Reads one frame and passes it to dispatch. A negative return reports a stream that cannot be
// used further; otherwise the byte count from the read is returned.
int ClientSession::read_frame(struct message_client *mc, void *, int fd)
{
    ClientSession *self = g_session;
    pwd_policy_client_handler *h = self != nullptr ? self->pc_->handler : nullptr;
    // Frames are accepted only from the message client that the current handler owns.
    if (h == nullptr || h->msg_client != mc) {
        return PWD_POLICY_ERR_PARAM;
    }
    const int32_t n = pwd_policy_client_read(h, fd);
    if (n == PWD_POLICY_ERR_LENGTH) {
        pwd_policy_msg_header header{};
        // The header is decoded again from the start of the buffer, just to name the offending
        // type, length and id in the trace and the error message.
        uint8_t *cursor = h->recv_buf.buf;
        uint16_t remain = PWD_POLICY_MSG_HEADER_SIZE;
        pwd_policy_decode_header(&cursor, &remain, &header);
        self->trace_frame("in ", header.type, header.length, header.msg_id, "(impossible length)");
        self->fail(kExitBadReply, "bad reply from " + std::string(self->pc_->serv_path) +
                                      ": a frame header with length " +
                                      std::to_string(header.length) +
                                      " (the stream is not this protocol)");
        return PWD_POLICY_ERR_READ;
    }
    if (n <= 0) {
        return PWD_POLICY_ERR_READ; // the stream ended
    }
    pwd_policy_msg_header header{};
    // Decoding moves the buffer's cursor past the header, so dispatch receives the cursor at the
    // record and remain as the number of record bytes.
    if (pwd_policy_decode_header(&h->recv_buf.cursor, &h->recv_buf.remain, &header) < 0) {
        return PWD_POLICY_ERR_DECODE;
    }
    self->dispatch(header, &h->recv_buf.cursor, &h->recv_buf.remain);
    return n;
}

// Chooses the handler by session state first and frame type second. Before registration the
// service reply is the one frame accepted; afterwards it is the configured reply type, and only
// while a message is outstanding.
void ClientSession::dispatch(const pwd_policy_msg_header &header, uint8_t **cursor,
                             uint16_t *remain)
{
    // Once the outcome is fixed, further frames are dropped without being counted as ignored.
    if (status_ >= 0) {
        return;
    }
    const uint32_t last_sent = pc_->handler->last_msg_id;
    // A reply counts only as the answer to the message just sent: the
    // service message of this connection, then each configuration message.
    if (!registered_now_) {
        if (header.type == PWD_POLICY_MSG_SERVICE_REPLY && header.msg_id == last_sent) {
            handle_service_reply(header, cursor, remain);
        } else {
            ignore(header, "not the service reply");
        }
    } else if (awaiting_reply_ && header.type == options_.reply_type &&
               header.msg_id == sent_msg_id_) {
        handle_cfg_reply(header, cursor, remain);
    } else {
        ignore(header, awaiting_reply_ ? "not the awaited reply" : "nothing awaited");
    }
}

// Completes a registration, whether the first or one after a reconnect, and gets the sending of
// messages going again.
void ClientSession::handle_service_reply(const pwd_policy_msg_header &header, uint8_t **cursor,
                                         uint16_t *remain)
{
    pwd_policy_service record{};
    // The size is checked before parsing. The parser then passes the record to copy_service, with
    // &record as its ctx.
    if (*remain < PWD_POLICY_SERVICE_RECORD_SIZE ||
        pwd_policy_parse_service(cursor, remain, &record, nullptr, copy_service) < 0) {
        trace_frame("in ", header.type, header.length, header.msg_id, "(short record)");
        fail(kExitBadReply, "bad reply: the service reply (msg_id " +
                                std::to_string(header.msg_id) + ") has " +
                                std::to_string(header.length) + " bytes, not 24");
        return;
    }
    trace_frame("in ", header.type, header.length, header.msg_id, service_text(record));
    // 0 means no id, and the all-ones id is no slot of a registry: a
    // server giving either has not registered the client.
    if (record.client_id == 0 || record.client_id == UINT32_MAX) {
        fail(kExitBadReply, "bad reply: the service reply (msg_id " +
                                std::to_string(header.msg_id) + ") gives client id " +
                                std::to_string(record.client_id) + ", which no client may have");
        return;
    }
    pwd_policy_client_id_set(pc_, &record);
    // Must come before registered_ and registered_once_ are updated, because it compares the new
    // id with the previous one.
    print_registered(record);
    registered_ = record;
    registered_once_ = true;
    registered_now_ = true;
    // A message that was out when the connection dropped is sent again.
    awaiting_reply_ = false;
    // With a count of 0, registering is all that is asked, so the session ends here without
    // sending a message.
    if (answered_ >= options_.count) {
        // If the pause between messages is still running from before a reconnect, on_interval
        // sends the next message when it ends. Sending here as well would cut the pause short.
        finish(kExitOk);
    } else if (!interval_event_.armed) {
        send_next();
    }
}

// Accounts for one answer and decides what follows: stop on a refusal, finish at the wanted count,
// pause, or send at once.
void ClientSession::handle_cfg_reply(const pwd_policy_msg_header &header, uint8_t **cursor,
                                     uint16_t *remain)
{
    pwd_policy_msg_cfg_info record{};
    if (*remain < PWD_POLICY_CFG_INFO_RECORD_SIZE ||
        pwd_policy_parse_msg_cfg_info(cursor, remain, &record, nullptr, copy_cfg_info) < 0) {
        trace_frame("in ", header.type, header.length, header.msg_id, "(short record)");
        fail(kExitBadReply, "bad reply: the reply to message " + std::to_string(answered_ + 1) +
                                " (msg_id " + std::to_string(header.msg_id) + ") has " +
                                std::to_string(header.length) + " bytes, not 16");
        return;
    }
    trace_frame("in ", header.type, header.length, header.msg_id, cfg_info_text(record));
    // Has to be cleared before send_next, which does nothing while a reply is awaited.
    awaiting_reply_ = false;
    // Counted before printing, so the first of three shows as "reply 1/3". A refused write is
    // counted and printed too, since the check comes afterwards.
    ++answered_;
    print_reply(header, record);
    if (refuse_write(record)) {
        return;
    }
    if (answered_ >= options_.count) {
        finish(kExitOk);
    } else if (options_.interval_ms > 0) {
        // The interval starts when the reply arrives, not when the message was sent. 1500 ms is
        // passed as 1 second and 500 ms.
        tavo_thread_insert_timer(master_, &interval_event_, on_interval, this,
                                 options_.interval_ms / 1000, options_.interval_ms % 1000);
    } else {
        send_next();
    }
}

// Returns true when the reply does not confirm the write, in which case the session has already
// been failed and the caller must not send again.
bool ClientSession::refuse_write(const pwd_policy_msg_cfg_info &reply)
{
    const pwd_policy_msg_cfg_info sent{options_.msg_type, options_.msg_value};
    // The reply is judged against the configured message, which is the same for the whole session.
    // A reply showing another value, or none, is a refusal; one that fits no known case is
    // reported below as a bad reply.
    switch (classify_cfg_reply(sent, reply)) {
    case CfgReplyKind::stored:
        return false;
    case CfgReplyKind::value_in_force:
        write_refused_ = true;
        fail(kExitFailed, "refused: msg_type " + std::to_string(sent.msg_type) +
                              " was not changed; the value in force is " +
                              std::to_string(reply.msg_value));
        return true;
    case CfgReplyKind::nothing_in_force:
        write_refused_ = true;
        fail(kExitFailed, "refused: msg_type " + std::to_string(sent.msg_type) +
                              " was not stored, and it has no value in force");
        return true;
    case CfgReplyKind::other:
        break;
    }
    fail(kExitBadReply, "bad reply: the reply to msg_type " + std::to_string(sent.msg_type) +
                            " names msg_type " + std::to_string(reply.msg_type));
    return true;
}

// Counts the frame even without tracing, because the timeout message and the final statistics
// report the number.
void ClientSession::ignore(const pwd_policy_msg_header &header, const char *why)
{
    ++ignored_;
    if (options_.trace) {
        trace_frame("in ", header.type, header.length, header.msg_id,
                    std::string("ignored: ") + why);
    }
}

// Prints one frame as a line of text or JSON, and does nothing unless tracing is on. pc_ must
// exist, but the handler may be null, in which case the peer is looked up with descriptor -1.
void ClientSession::trace_frame(const char *direction, uint16_t type, uint16_t length,
                                uint32_t msg_id, const std::string &record) const
{
    if (!options_.trace) {
        return;
    }
    const pwd_policy_client_handler *h = pc_->handler;
    const int fd = h != nullptr && h->msg_client != nullptr ? h->msg_client->fd : -1;
    if (options_.json) {
        JsonObject line;
        line.add("event", "frame").add("time", trace_timestamp());
        // The callers pass three characters, "in " or "out", so that the text columns line up.
        // JSON drops the padding: "in " has a space at index 2 and is cut to "in".
        line.add("direction", std::string_view(direction, direction[2] == ' ' ? 2 : 3));
        int pid = 0;
        unsigned uid = 0;
        // The peer fields are left out of the line when the credentials cannot be obtained.
        if (peer_credentials(fd, &pid, &uid)) {
            line.add("peer_pid", static_cast<int64_t>(pid)).add("peer_uid", static_cast<uint64_t>(uid));
        }
        line.add("type", static_cast<uint32_t>(type))
            .add("length", static_cast<uint32_t>(length))
            .add("msg_id", msg_id)
            .add("detail", record);
        std::printf("%s\n", line.str().c_str());
    } else {
        std::printf("%s trace %s server %s %s %s\n", trace_timestamp().c_str(), direction,
                    peer_text(fd).c_str(), header_text(type, length, msg_id).c_str(),
                    record.c_str());
    }
    // stdout is usually block-buffered when it goes to a pipe or a file, so flushing lets a reader
    // see the line when the event happens.
    std::fflush(stdout);
}

void ClientSession::print_registered(const pwd_policy_service &record) const
{
    if (options_.json) {
        JsonObject line;
        line.add("event", "registered").add("client_id", record.client_id);
        // registered_ still holds the id from the previous registration, so "kept" has a meaning
        // only from the second one on. Going from id 5 to 5 gives true, from 5 to 6 false.
        if (registered_once_) {
            line.add("kept", record.client_id == registered_.client_id);
        }
        std::printf("%s\n", line.str().c_str());
    } else if (!registered_once_) {
        std::printf("client_id=%u\n", record.client_id);
    } else {
        std::printf("client_id=%u (%s after reconnect)\n", record.client_id,
                    record.client_id == registered_.client_id ? "kept" : "changed");
    }
    std::fflush(stdout);
}

void ClientSession::print_reply(const pwd_policy_msg_header &header,
                                const pwd_policy_msg_cfg_info &record) const
{
    if (options_.json) {
        std::printf("%s\n", JsonObject()
                                .add("event", "reply")
                                .add("n", answered_)
                                .add("count", options_.count)
                                .add("msg_id", header.msg_id)
                                .add("msg_type", record.msg_type)
                                .add("msg_value", record.msg_value)
                                .str()
                                .c_str());
    } else {
        std::printf("reply %u/%u: %s msg_id=%u\n", answered_, options_.count,
                    cfg_info_text(record).c_str(), header.msg_id);
    }
    std::fflush(stdout);
}

void ClientSession::print_json_summary() const
{
    JsonObject line;
    line.add("event", "summary")
        .add("exit_status", static_cast<int64_t>(status_))
        .add("result", refused_            ? "refused"
                        : write_refused_    ? "write_refused"
                        : closed_by_server_ ? "closed_by_server"
                                            : result_name(status_));
    if (!failure_.empty()) {
        line.add("error", failure_);
    }
    // pc_ is null when creating the event loop or the client failed. The socket is then an empty
    // string, and the library's counters are omitted below.
    line.add("socket", pc_ != nullptr ? pc_->serv_path : "")
        .add("protocol_id", options_.protocol_id)
        .add("client_id", registered_.client_id)
        .add("replies", answered_)
        .add("count", options_.count)
        .add("ignored", ignored_)
        .add("reconnects", reconnects_)
        .add("elapsed_ms", monotonic_ms() - started_ms_);
    if (pc_ != nullptr) {
        const pwd_policy_msg_stats &st = pc_->stats;
        line.add("sent_service", st.send_cnt[PWD_POLICY_MSG_SERVICE])
            .add("sent_cfg", st.send_cnt[PWD_POLICY_MSG_CFG_INFO])
            .add("recv_service_reply", st.recv_cnt[PWD_POLICY_MSG_SERVICE_REPLY])
            .add("recv_cfg_reply", st.recv_cnt[options_.reply_type])
            .add("recv_err", st.recv_err)
            .add("send_err", st.send_err);
    }
    std::printf("%s\n", line.str().c_str());
    std::fflush(stdout);
}

// Called after a registration, after a reply and when the interval timer fires. The guard makes
// those calls harmless in a state that cannot send, and keeps at most one message outstanding.
void ClientSession::send_next()
{
    if (!registered_now_ || awaiting_reply_ || status_ >= 0) {
        return; // sent once the service reply has come
    }
    // On failure awaiting_reply_ stays false, so nothing is treated as outstanding on a connection
    // that is being lost.
    if (pwd_policy_client_send_cfg_info_msg(pc_, options_.msg_type, options_.msg_value) != 0) {
        return; // the connection is going; the next registration sends it
    }
    awaiting_reply_ = true;
    // The library assigns the id while sending, so it is read back right after the call. dispatch
    // compares incoming replies with this copy.
    sent_msg_id_ = pc_->handler->last_msg_id;
    if (options_.trace) {
        pwd_policy_msg_cfg_info record{options_.msg_type, options_.msg_value};
        trace_frame("out", PWD_POLICY_MSG_CFG_INFO,
                    PWD_POLICY_MSG_HEADER_SIZE + PWD_POLICY_CFG_INFO_RECORD_SIZE, sent_msg_id_,
                    cfg_info_text(record));
    }
}

// Losing an established registration is not fatal: no status is set, the loop keeps running, and
// the deadline still limits the session. A connection that closes before registration is treated
// as a failure.
void ClientSession::on_disconnect()
{
    ClientSession *self = g_session;
    if (self == nullptr) {
        return;
    }
    const bool was_registered = self->registered_now_;
    // Only the loss of a completed registration counts as a reconnect, not failed attempts to
    // connect.
    if (was_registered) {
        ++self->reconnects_;
    }
    self->registered_now_ = false;
    // Ask for the same id again: the registry gives it back to a returning
    // client of the same protocol id.
    pwd_policy_client_id_set(self->pc_, &self->registered_);
    // EPERM marks a server that this side refused, so it must not be reported below as the server
    // closing the connection. With --wait the session carries on.
    if (message_client_last_error(self->pc_->handler->msg_client) == -EPERM) {
        if (!self->options_.wait) {
            self->report_unreachable(false);
        }
        return;
    }
    if (!was_registered) {
        // Admitted by the socket but closed before the service reply: the
        // server's own checks refused this client.
        self->closed_by_server_ = true;
        self->fail(kExitFailed, "the server at " + std::string(self->pc_->serv_path) +
                                    " closed the connection before its service reply (not "
                                    "allowed? the server's --allow-uid, --allow-gid and "
                                    "--max-conns-per-uid say who may connect)");
    }
}

// Ends the pause between messages. If the connection dropped meanwhile, send_next does nothing and
// the next service reply triggers the sending.
int ClientSession::on_interval(struct tavo_thread *ev)
{
    static_cast<ClientSession *>(ev->arg)->send_next();
    return 0;
}

int ClientSession::on_deadline(struct tavo_thread *ev)
{
    auto *self = static_cast<ClientSession *>(ev->arg);
    // If no connection was ever made, the cause is more useful than a bare timeout. When
    // report_unreachable finds none, the general message below is used.
    if (!self->connected_once_ && self->report_unreachable(true)) {
        return 0;
    }
    std::string waiting_for;
    if (!self->registered_now_) {
        waiting_for = self->registered_once_ ? "the service reply after reconnecting"
                                             : "the service reply";
    } else {
        waiting_for = "the reply to message " + std::to_string(self->answered_ + 1);
    }
    // With 2 of 10 replies in and 1 stray frame, the text ends "waiting for the reply to message 3
    // (2 of 10 replies, 1 other frames ignored)". The closing bracket is added in the fail call,
    // after the optional part.
    std::string message = "timed out after " + std::to_string(self->options_.timeout_ms) +
                          " ms waiting for " + waiting_for + " (" +
                          std::to_string(self->answered_) + " of " +
                          std::to_string(self->options_.count) + " replies";
    if (self->ignored_ > 0) {
        message += ", " + std::to_string(self->ignored_) + " other frames ignored";
    }
    self->fail(kExitTimedOut, message + ")");
    return 0;
}

// Combines the state of the socket path with the last connection error, and fails the session with
// the most specific cause it finds. Returning false means that no cause was found and nothing was
// reported. The handler must exist, because its message client holds the error.
bool ClientSession::report_unreachable(bool at_deadline)
{
    const std::string path = pc_->serv_path;
    const std::string gave_up =
        at_deadline ? "; gave up after " + std::to_string(options_.timeout_ms) + " ms" : "";
    std::string hint = options_.wait ? "" : "; --wait waits for one";
    if (options_.tmpdir_supplied && options_.socket_path.empty()) {
        // TMPDIR was unset: say which directory the tool chose and why, and
        // the setting that reaches the other.
        hint += path.rfind(tools::service_dir(), 0) == 0
                    ? std::string("; the packaged service's socket, chosen as TMPDIR is unset")
                    : std::string("; TMPDIR is unset, and the packaged service's socket (TMPDIR=") +
                          tools::service_dir() + ") is not there either";
    }
    const SocketCheck check = check_socket_path(path);
    // The message client keeps its error as a negative errno, so the sign is turned for the
    // comparisons and for strerror. 0 means no error is recorded.
    const int err = -message_client_last_error(pc_->handler->msg_client);
    // Tested before the path checks, because a refused server has a cause that the state of the
    // socket file would not explain.
    if (err == EPERM) {
        refused_ = true;
        fail(kExitFailed, "refused the server at " + path +
                              ": it is not run by a trusted user, or a directory on its path "
                              "is unsafe (see the line above; --server-uid names another "
                              "user to trust)");
        return true;
    }
    if (err == EACCES || check.kind == SocketCheck::kDenied) {
        fail(kExitPermission, "permission denied: cannot connect to " +
                                  (check.detail.empty() ? path : check.detail));
        return true;
    }
    if (check.kind == SocketCheck::kMissing) {
        fail(kExitNoServer, "no server at " + path + " (no socket" + gave_up + hint + ")");
        return true;
    }
    if (check.kind == SocketCheck::kNotSocket) {
        fail(kExitNoServer, "no server at " + path + " (not a socket" + gave_up + ")");
        return true;
    }
    // The path is examined now, while the error comes from an earlier attempt. ENOENT can
    // therefore still turn up here although the socket has appeared since.
    if (err == ECONNREFUSED || err == ENOENT) {
        fail(kExitNoServer,
             "no server at " + path + " (nobody listens on the socket" + gave_up + hint + ")");
        return true;
    }
    if (err != 0) {
        fail(kExitNoServer, "cannot connect to " + path + ": " + std::strerror(err) + gave_up);
        return true;
    }
    return false; // never tried, or a connection was made: not this kind of failure
}

// The first failure wins: once a status is set, later calls neither print nor replace the message.
// That lets callbacks report a problem without checking whether the session has already ended.
void ClientSession::fail(int status, const std::string &message)
{
    if (status_ >= 0) {
        return;
    }
    // Errors go to stderr, which keeps the reply and JSON lines on stdout free of them. The same
    // text is kept in failure_ for the summary.
    std::fprintf(stderr, "%s: %s\n", kProg, message.c_str());
    failure_ = message;
    finish(status);
}

// Stores the first status and leaves later ones without effect. Nothing is torn down here, so a
// callback further up the stack can go on using pc_ until control returns to the loop.
void ClientSession::finish(int status)
{
    if (status_ < 0) {
        status_ = status;
    }
}

// Requires pc_ to be set, which run checks. The count of configuration replies is looked up under
// the configured reply type, the same one dispatch accepts.
void ClientSession::print_stats() const
{
    const pwd_policy_msg_stats &st = pc_->stats;
    std::printf("stats: client_id=%u protocol=%u sent service=%u cfg=%u received "
                "service_reply=%u cfg_reply=%u recv_err=%u send_err=%u ignored=%llu "
                "reconnects=%u\n",
                registered_.client_id, options_.protocol_id, st.send_cnt[PWD_POLICY_MSG_SERVICE],
                st.send_cnt[PWD_POLICY_MSG_CFG_INFO], st.recv_cnt[PWD_POLICY_MSG_SERVICE_REPLY],
                st.recv_cnt[options_.reply_type], st.recv_err, st.send_err,
                static_cast<unsigned long long>(ignored_), reconnects_);
    std::fflush(stdout);
}

} // namespace tools
