// Framing and writing the server's messages: one direct write when nothing
// is queued for the connection, the write queue otherwise.
#include <sys/socket.h>

#include <cerrno>

#include "common/log_gate.h"
#include "msg/cfg_info_fields.h"
#include "msg/header_fields.h"
#include "msg/wire_sizes.h"
#include "pwd_policy.h"
#include "server/write_queue.h"

using namespace pwd_policy::server;
using namespace pwd_policy::wire;

namespace {

constexpr uint16_t kMaxBodyLen = PWD_POLICY_MSG_MAX_LEN - PWD_POLICY_MSG_HEADER_SIZE;

// Body senders encode at byte 8, behind the header to come.
void start_body(pwd_policy_mse *mse)
{
    mse->send_buf.cursor = mse->send_buf.buf + PWD_POLICY_MSG_HEADER_SIZE;
    mse->send_buf.remain = static_cast<uint16_t>(mse->send_buf.size - PWD_POLICY_MSG_HEADER_SIZE);
}

// The header goes in front of the body directly: every field is known
// valid here, so only the room for its 8 bytes needs the codec's check.
// Inlined into each sender, where the checks already made and the constant
// body length fold away.  `log` is the debug switch as the entry point read
// it, once for the lines of the whole send.
[[gnu::always_inline]] inline int32_t send_frame(pwd_policy_mse *mse, uint32_t type,
                                               uint32_t msg_id, uint16_t body_len, bool log)
{
    // Only types 0..3 have send counters; nothing else goes on the wire.
    if (type >= PWD_POLICY_MSG_TYPE_COUNT) {
        return PWD_POLICY_ERR_PARAM;
    }
    mse->send_buf.cursor = mse->send_buf.buf;
    mse->send_buf.remain = mse->send_buf.size;
    if (body_len == 0) {
        PWD_POLICY_LOG_IF(log, "[PWD_POLICY_SERVER_ERROR]: message len is 0\n");
        return PWD_POLICY_OK;
    }

    const int total_len = body_len + PWD_POLICY_MSG_HEADER_SIZE;
    if (mse->send_buf.remain < PWD_POLICY_MSG_HEADER_SIZE) {
        PWD_POLICY_LOG_IF(log, "[PWD_POLICY_SERVER_ERROR]: encode header fail, ret(%d)!\n",
                          PWD_POLICY_ERR_BUF_SHORT);
    } else {
        encode_header_at(mse->send_buf.buf, static_cast<uint16_t>(type),
                         static_cast<uint16_t>(total_len), msg_id);
        mse->send_buf.cursor += PWD_POLICY_MSG_HEADER_SIZE;
        mse->send_buf.remain =
            static_cast<uint16_t>(mse->send_buf.remain - PWD_POLICY_MSG_HEADER_SIZE);
    }
    if (body_len > kMaxBodyLen) {
        PWD_POLICY_LOG_IF(log, "[PWD_POLICY_SERVER_ERROR]: heaer length(%d) fail.\n", total_len);
        return PWD_POLICY_ERR_LENGTH;
    }
    if (mse->conn == nullptr) {
        // The connection is already gone; there is no socket to write to.
        return PWD_POLICY_ERR_PARAM;
    }

    const auto frame_len = static_cast<uint16_t>(total_len);
    if (!queue_empty(mse)) {
        // Behind queued frames: writing now would overtake them.
        pwd_policy_server_enqueue(mse, mse->send_buf.buf, frame_len, 0, type);
        PWD_POLICY_LOG_IF(log, "[PWD_POLICY_SERVER_MSG]: pwd policy server enqueue.\n");
        return PWD_POLICY_OK;
    }

    // MSG_NOSIGNAL: a vanished client must cost an error result, not SIGPIPE.
    ssize_t n = send(mse->conn->fd, mse->send_buf.buf, frame_len, MSG_NOSIGNAL);
    if (n == total_len) {
        PWD_POLICY_LOG_IF(log, "[PWD_POLICY_SERVER_MSG]: server send success, msg_id(%d).\n",
                          static_cast<int>(msg_id));
        mse->last_sent_type = static_cast<uint16_t>(type);
        mse->stats.send_cnt[type]++;
        return PWD_POLICY_OK;
    }
    if (n > 0) {
        PWD_POLICY_LOG_IF(log,
                          "[PWD_POLICY_SERVER_MSG]: sock length fail, nbytes(%d) != "
                          "total_len(%d).\n",
                          static_cast<int>(n), total_len);
        pwd_policy_server_enqueue(mse, mse->send_buf.buf, frame_len, static_cast<uint16_t>(n),
                                  type);
        return PWD_POLICY_OK;
    }
    if (errno == EAGAIN || errno == EINTR) {
        PWD_POLICY_LOG_IF(log,
                          "[PWD_POLICY_SERVER_MSG]: sock write fail, pwd policy server enqueue.\n");
        pwd_policy_server_enqueue(mse, mse->send_buf.buf, frame_len, 0, type);
        return PWD_POLICY_OK;
    }
    mse->stats.send_err++;
    PWD_POLICY_LOG_IF(log, "[PWD_POLICY_SERVER_ERROR]: sock write fail, ret = %d.\n",
                      static_cast<int>(n));
    return PWD_POLICY_ERR_WRITE;
}

} // namespace

extern "C" int32_t pwd_policy_server_send_message(pwd_policy_mse *mse, uint32_t type,
                                                  uint32_t msg_id, uint16_t body_len) noexcept
{
    if (mse == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    return send_frame(mse, type, msg_id, body_len, pwd_policy_get_msg_debug_flag() != 0);
}

extern "C" int32_t pwd_policy_server_send_service(pwd_policy_mse *mse, uint32_t msg_id,
                                                  const pwd_policy_service *service) noexcept
{
    if (mse == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    start_body(mse);
    int32_t ret = pwd_policy_encode_service(&mse->send_buf.cursor, &mse->send_buf.remain, service);
    if (ret <= 0) {
        return ret;
    }
    return pwd_policy_server_send_message(mse, PWD_POLICY_MSG_SERVICE_REPLY, msg_id,
                                          static_cast<uint16_t>(ret));
}

extern "C" int32_t pwd_policy_server_send_cfg_info_reply(pwd_policy_mse *mse, uint32_t msg_id,
                                                         const pwd_policy_msg_cfg_info *info,
                                                         uint32_t type) noexcept
{
    if (mse == nullptr || type >= PWD_POLICY_MSG_TYPE_COUNT) {
        return PWD_POLICY_ERR_PARAM;
    }
    start_body(mse);
    if (info == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    if (mse->send_buf.remain < kCfgInfoWireSize) {
        return PWD_POLICY_ERR_BUF_SHORT;
    }
    // The record is written in place; send_frame starts the buffer over, so
    // the body's cursor needs no moving.
    encode_cfg_info_at(mse->send_buf.cursor, info);
    const int32_t ret =
        send_frame(mse, type, msg_id, kCfgInfoWireSize, pwd_policy_get_msg_debug_flag() != 0);
    return ret > 0 ? PWD_POLICY_OK : ret;
}
