/*
 * Client send path: frames are built in place in the handler's send buffer
 * (payload at byte 8, header in front) and go out in one writen call.
 * Nothing is queued; a frame that cannot be written is reported and dropped.
 */
#include "pwd_policy.h"

#include "common/log_gate.h"
#include "msg/cfg_info_fields.h"
#include "msg/header_fields.h"
#include "msg/wire_sizes.h"

namespace {

constexpr uint16_t kPayloadOffset = PWD_POLICY_MSG_HEADER_SIZE;

// Ids run 1 .. 4294967295 and then start again at 1; 0 is never sent.
uint32_t next_msg_id(uint32_t last)
{
    const uint32_t id = last + 1u;
    return id == 0 ? 1u : id;
}

// The header is stored in front of the payload directly: its 8 bytes are
// always there and every field is known valid, so the codec's checks are
// not needed.  `log` is the debug switch as the entry point read it, once.
// Inlined into each sender, where the checks already made fold away.
[[gnu::always_inline]] inline int32_t send_frame(pwd_policy_client_handler *handler,
                                                 uint16_t type, uint16_t payload_len,
                                                 uint32_t *msg_id, bool log)
{
    // Only types 0..3 have a send counter; anything else is a caller's
    // mistake and is refused before it uses up an id.
    if (type >= PWD_POLICY_MSG_TYPE_COUNT) {
        return PWD_POLICY_ERR_PARAM;
    }
    if (handler->connected == 0) {
        return PWD_POLICY_ERR_NOT_CONNECTED;
    }

    const uint32_t id = next_msg_id(handler->last_msg_id);
    handler->last_msg_id = id;

    // Computed wide: a payload length near 65535 must not wrap into a short
    // frame that passes the bound below.
    const uint32_t total_len = static_cast<uint32_t>(payload_len) + PWD_POLICY_MSG_HEADER_SIZE;
    pwd_policy::wire::encode_header_at(handler->send_buf.buf, type,
                                       static_cast<uint16_t>(total_len), id);

    if (total_len > PWD_POLICY_MSG_MAX_LEN) {
        PWD_POLICY_LOG_IF(log, "[PWD_POLICY_CLIENT_ERROR]: msg len(%u) > MAX\n",
                          static_cast<unsigned>(total_len));
        return PWD_POLICY_ERR_FAIL;
    }
    // The socket and the counters' owner are records the send needs.
    if (handler->msg_client == nullptr || handler->pc == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }

    const int written = writen(handler->msg_client->fd, handler->send_buf.buf,
                               static_cast<int>(total_len));
    if (written != static_cast<int>(total_len)) {
        PWD_POLICY_LOG_IF(log, "[PWD_POLICY_CLIENT_ERROR]: writen len(%u) fail, ret = %d\n",
                          static_cast<unsigned>(total_len), written);
        handler->pc->stats.send_err++;
        return PWD_POLICY_ERR_WRITE;
    }
    handler->pc->stats.send_cnt[type]++;
    if (msg_id != nullptr) {
        *msg_id = id;
    }
    PWD_POLICY_LOG_IF(log, "[PWD_POLICY_CLIENT_MSG]: client send message success\n");
    return PWD_POLICY_OK;
}

} // namespace

extern "C" int32_t pwd_policy_client_send_message(pwd_policy_client_handler *handler,
                                                  uint16_t type, uint16_t payload_len,
                                                  uint32_t *msg_id) noexcept
{
    if (handler == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    return send_frame(handler, type, payload_len, msg_id, pwd_policy_get_msg_debug_flag() != 0);
}

extern "C" int32_t pwd_policy_client_send_service(pwd_policy_client_handler *handler) noexcept
{
    if (handler == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    if (handler->connected == 0) {
        return PWD_POLICY_ERR_NOT_CONNECTED;
    }
    uint8_t *cursor = handler->send_buf.buf + kPayloadOffset;
    uint16_t remain = static_cast<uint16_t>(handler->send_buf.size - kPayloadOffset);
    const int32_t len = pwd_policy_encode_service(&cursor, &remain, &handler->service);
    if (len < 0) {
        PWD_POLICY_LOG("[PWD_POLICY_CLIENT_ERROR]: encode service fail\n");
        return PWD_POLICY_ERR_ENCODE;
    }
    uint32_t unused_id = 0;
    return pwd_policy_client_send_message(handler, PWD_POLICY_MSG_SERVICE,
                                          static_cast<uint16_t>(len), &unused_id);
}

extern "C" int32_t pwd_policy_client_send_cfg_info_msg(pwd_policy_client *pc, int32_t msg_type,
                                                       int32_t msg_value) noexcept
{
    if (pc == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    const bool log = pwd_policy_get_msg_debug_flag() != 0;
    PWD_POLICY_LOG_IF(log,
                      "[PWD_POLICY_CLIENT_MSG]: pwd policy cfg_info msg_type(%d), msg_value(%d).\n",
                      msg_type, msg_value);
    pwd_policy_client_handler *handler = pc->handler;
    if (handler == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    if (static_cast<uint16_t>(handler->send_buf.size - kPayloadOffset) <
        pwd_policy::wire::kCfgInfoWireSize) {
        PWD_POLICY_LOG_IF(log, "[PWD_POLICY_CLIENT_ERROR]: encode cfg info fail.\n");
        return PWD_POLICY_ERR_ENCODE;
    }
    pwd_policy_msg_cfg_info info{};
    info.msg_type = msg_type;
    info.msg_value = msg_value;
    pwd_policy::wire::encode_cfg_info_at(handler->send_buf.buf + kPayloadOffset, &info);
    const int32_t ret = send_frame(handler, PWD_POLICY_MSG_CFG_INFO,
                                   pwd_policy::wire::kCfgInfoWireSize, nullptr, log);
    if (ret != 0) {
        PWD_POLICY_LOG_IF(log, "[PWD_POLICY_CLIENT_ERROR]: send cfg info message fail, ret(%d).\n",
                          ret);
        return ret;
    }
    return PWD_POLICY_OK;
}
