#include "client/client_session.h"

#include <cstdio>
#include <utility>

#include "common/frame_text.h"
#include "tavo.h"

namespace tools {

namespace {

// The disconnect notifier takes no argument; the tool runs one session.
ClientSession *g_session = nullptr;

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

ClientSession::~ClientSession()
{
    if (pc_ != nullptr) {
        pwd_policy_client_delete(pc_);
    }
    if (master_ != nullptr) {
        if (timeout_event_.armed) tavo_thread_cancel(&timeout_event_);
        if (interval_event_.armed) tavo_thread_cancel(&interval_event_);
        tavo_master_destroy(master_);
    }
    g_session = nullptr;
}

int ClientSession::run()
{
    g_session = this;
    master_ = tavo_master_create();
    if (master_ == nullptr) {
        std::fprintf(stderr, "pwd-policy-client: cannot create the event loop\n");
        return 1;
    }
    if (options_.busy_poll_us >= 0) {
        tavo_master_set_busy_poll(master_, static_cast<uint32_t>(options_.busy_poll_us));
    }
    pc_ = pwd_policy_client_create(master_);
    if (pc_ == nullptr) {
        std::fprintf(stderr, "pwd-policy-client: cannot derive the server path from TMPDIR "
                             "(longer than 92 characters)\n");
        return 1;
    }
    pwd_policy_client_set_version(pc_, options_.version);
    pwd_policy_client_set_protocol(pc_, options_.protocol_id);
    // Replies come as the service reply (type 2, 16-byte record) and as
    // configuration replies of whatever type the server uses (8-byte record).
    for (uint32_t type = 1; type < PWD_POLICY_MSG_TYPE_COUNT; ++type) {
        pwd_policy_client_set_callback(pc_, type, on_message, this);
    }
    pc_->disconnect_fn = on_disconnect;
    if (pwd_policy_client_set_service(pc_, PWD_POLICY_SERVICE_PWD, 0, 0) != 0) {
        std::fprintf(stderr, "pwd-policy-client: cannot set up the connection\n");
        return 1;
    }
    rearm_timeout("the service reply");
    pwd_policy_client_start(pc_);

    while (status_ < 0) {
        if (tavo_master_run_once(master_, -1) < 0) {
            std::fprintf(stderr, "pwd-policy-client: event loop failed\n");
            return 1;
        }
    }
    if (options_.stats) {
        print_stats();
    }
    return status_;
}

int32_t ClientSession::on_message(uint8_t **cursor, uint16_t *remain,
                                  pwd_policy_msg_header *header, void *, void *arg)
{
    auto *self = static_cast<ClientSession *>(arg);
    if (*remain >= PWD_POLICY_SERVICE_RECORD_SIZE && header->type == PWD_POLICY_MSG_SERVICE_REPLY) {
        return self->handle_service_reply(cursor, remain);
    }
    return self->handle_cfg_reply(*header, cursor, remain);
}

int32_t ClientSession::handle_service_reply(uint8_t **cursor, uint16_t *remain)
{
    pwd_policy_service record{};
    int32_t ret = pwd_policy_parse_service(cursor, remain, &record, nullptr, copy_service);
    if (ret < 0) {
        return ret;
    }
    pwd_policy_client_id_set(pc_, &record);
    if (!registered_once_) {
        std::printf("client_id=%u\n", record.client_id);
    } else {
        std::printf("client_id=%u (%s after reconnect)\n", record.client_id,
                    record.client_id == registered_.client_id ? "kept" : "changed");
    }
    std::fflush(stdout);
    registered_ = record;
    registered_once_ = true;
    registered_now_ = true;
    // A message that was out when the connection dropped is sent again.
    awaiting_reply_ = false;
    if (answered_ >= options_.count) {
        finish(0);
    } else if (!interval_event_.armed) {
        send_next();
    }
    return 0;
}

int32_t ClientSession::handle_cfg_reply(const pwd_policy_msg_header &header, uint8_t **cursor,
                                        uint16_t *remain)
{
    pwd_policy_msg_cfg_info record{};
    int32_t ret = pwd_policy_parse_msg_cfg_info(cursor, remain, &record, nullptr, copy_cfg_info);
    if (ret < 0 || !awaiting_reply_) {
        return ret < 0 ? ret : 0; // malformed, or a reply nobody is waiting for
    }
    awaiting_reply_ = false;
    ++answered_;
    std::printf("reply %u/%u: %s msg_id=%u\n", answered_, options_.count,
                cfg_info_text(record).c_str(), header.msg_id);
    std::fflush(stdout);
    if (answered_ >= options_.count) {
        finish(0);
    } else if (options_.interval_ms > 0) {
        tavo_thread_insert_timer(master_, &interval_event_, on_interval, this,
                                 options_.interval_ms / 1000, options_.interval_ms % 1000);
    } else {
        send_next();
    }
    return 0;
}

void ClientSession::send_next()
{
    if (!registered_now_ || awaiting_reply_ || status_ >= 0) {
        return; // sent once the service reply has come
    }
    if (pwd_policy_client_send_cfg_info_msg(pc_, options_.msg_type, options_.msg_value) != 0) {
        return; // the connection is going; the next registration sends it
    }
    awaiting_reply_ = true;
    rearm_timeout(("the reply to message " + std::to_string(answered_ + 1)).c_str());
}

void ClientSession::on_disconnect()
{
    ClientSession *self = g_session;
    if (self == nullptr) {
        return;
    }
    self->registered_now_ = false;
    // Ask for the same id again: the registry gives it back to a returning
    // client of the same protocol id.
    pwd_policy_client_id_set(self->pc_, &self->registered_);
    self->rearm_timeout("the service reply after reconnecting");
}

int ClientSession::on_interval(struct tavo_thread *ev)
{
    static_cast<ClientSession *>(ev->arg)->send_next();
    return 0;
}

int ClientSession::on_timeout(struct tavo_thread *ev)
{
    auto *self = static_cast<ClientSession *>(ev->arg);
    const pwd_policy_client_handler *h = self->pc_->handler;
    if (!self->registered_once_ && (h == nullptr || h->connected == 0)) {
        std::fprintf(stderr, "pwd-policy-client: no server at %s (gave up after %u ms)\n",
                     self->pc_->serv_path, self->options_.timeout_ms);
    } else {
        std::fprintf(stderr, "pwd-policy-client: timed out after %u ms waiting for %s\n",
                     self->options_.timeout_ms, self->waiting_for_.c_str());
    }
    self->finish(1);
    return 0;
}

void ClientSession::rearm_timeout(const char *waiting_for)
{
    waiting_for_ = waiting_for;
    if (timeout_event_.armed) {
        tavo_thread_cancel(&timeout_event_);
    }
    tavo_thread_insert_timer(master_, &timeout_event_, on_timeout, this,
                             options_.timeout_ms / 1000, options_.timeout_ms % 1000);
}

void ClientSession::finish(int status)
{
    if (status_ < 0) {
        status_ = status;
    }
}

void ClientSession::print_stats() const
{
    const pwd_policy_msg_stats &st = pc_->stats;
    std::printf("stats: client_id=%u protocol=%u sent service=%u cfg=%u received "
                "service_reply=%u cfg_reply=%u recv_err=%u send_err=%u\n",
                registered_.client_id, options_.protocol_id, st.send_cnt[PWD_POLICY_MSG_SERVICE],
                st.send_cnt[PWD_POLICY_MSG_CFG_INFO], st.recv_cnt[PWD_POLICY_MSG_SERVICE_REPLY],
                st.recv_cnt[PWD_POLICY_MSG_CFG_INFO], st.recv_err, st.send_err);
    std::fflush(stdout);
}

} // namespace tools
