// Reading one frame per readable event into the entry's receive buffer and
// handing it to the callback registered for its type.
#include <cerrno>
#include <cstring>

#include "common/log_gate.h"
#include "msg/header_fields.h"
#include "pwd_policy.h"

namespace {

// Header failures: the caller sees -6 whatever the cause; the log line
// keeps the cause.
int32_t header_failed(pwd_policy_mse *mse, int32_t cause, bool log)
{
    PWD_POLICY_LOG_IF(log, "[PWD_POLICY_SERVER_ERROR]: pwd policy server read header fail(%d)\n", cause);
    mse->stats.recv_err++;
    return PWD_POLICY_ERR_READ;
}

} // namespace

extern "C" int32_t pwd_policy_server_read_msg(struct message_server *ms, struct message_entry *me,
                                              int fd) noexcept
{
    if (ms == nullptr || me == nullptr || me->user == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    auto *mse = static_cast<pwd_policy_mse *>(me->user);
    pwd_policy_msg_buf &rb = mse->recv_buf;
    // One look at the debug switch for all the lines of this frame.
    const bool log = pwd_policy_get_msg_debug_flag() != 0;
    PWD_POLICY_LOG_IF(log, "[PWD_POLICY_SERVER_MSG]: pwd policy server read msg\n");

    rb.cursor = rb.buf;
    rb.remain = 0;
    int nbytes = readn(fd, rb.buf, PWD_POLICY_MSG_HEADER_SIZE);
    if (nbytes <= 0) {
        const int err = errno;
        PWD_POLICY_LOG_IF(log, "[PWD_POLICY_SERVER_ERROR]: readn head fail, sock: %d, nbytes:%d, "
                       "error:%s\n",
                       fd, nbytes, std::strerror(err));
        return header_failed(mse, PWD_POLICY_ERR_READ, log);
    }
    if (nbytes < PWD_POLICY_MSG_HEADER_SIZE) {
        PWD_POLICY_LOG_IF(log, "[PWD_POLICY_SERVER_ERROR]: server read nbytes(%d) != "
                       "PWD_POLICY_MSG_HEADER_SIZE(%d) fail\n",
                       nbytes, PWD_POLICY_MSG_HEADER_SIZE);
        return header_failed(mse, PWD_POLICY_ERR_READ, log);
    }

    // Eight bytes are there: the decode cannot fail, and moves the cursor
    // past them (remain 8 - 8).
    pwd_policy_msg_header header;
    pwd_policy::wire::decode_header_at(rb.buf, &header);
    rb.cursor = rb.buf + PWD_POLICY_MSG_HEADER_SIZE;
    if (header.length < PWD_POLICY_MSG_HEADER_SIZE || header.length > PWD_POLICY_MSG_MAX_LEN) {
        PWD_POLICY_LOG_IF(log, "[PWD_POLICY_SERVER_ERROR]: pwd policy server msg length fail(%u)\n",
                       static_cast<unsigned>(header.length));
        mse->stats.recv_err++;
        return PWD_POLICY_ERR_LENGTH;
    }

    const uint16_t type = header.type;
    PWD_POLICY_LOG_IF(log, "[PWD_POLICY_SERVER_MSG]: server read msg header length(%d) type(%d)!\n",
                   static_cast<int>(header.length), static_cast<int>(type));
    // Types 4 and up have no counter; they are read and passed over.
    if (type < PWD_POLICY_MSG_TYPE_COUNT) {
        mse->stats.recv_cnt[type]++;
    }

    int32_t byte_count = 0;
    if (header.length == PWD_POLICY_MSG_HEADER_SIZE) {
        PWD_POLICY_LOG_IF(log, "[PWD_POLICY_SERVER_MSG]: pwd policy msg length == PWD_POLICY_HEAER_SIZE\n");
        rb.cursor = rb.buf;
        rb.remain = PWD_POLICY_MSG_HEADER_SIZE;
        byte_count = PWD_POLICY_MSG_HEADER_SIZE;
    } else {
        rb.cursor = rb.buf;
        rb.remain = 0;
        // The body goes over the header, from byte 0.
        nbytes = readn(fd, rb.buf, header.length - PWD_POLICY_MSG_HEADER_SIZE);
        if (nbytes <= 0) {
            const int err = errno;
            PWD_POLICY_LOG_IF(log, "[PWD_POLICY_SERVER_ERROR]: read server msg body fail, sock: %d, "
                           "nbytes:%d, error:%s\n",
                           fd, nbytes, std::strerror(err));
            return PWD_POLICY_ERR_READ;
        }
        rb.remain = static_cast<uint16_t>(nbytes);
        byte_count = nbytes;
    }

    mse->last_recv_type = type;
    PWD_POLICY_LOG_IF(log, "[PWD_POLICY_SERVER_MSG]: server read msg nbytes(%d) type(%d)!\n", byte_count,
                   static_cast<int>(type));

    if (type >= PWD_POLICY_MSG_TYPE_COUNT || mse->server == nullptr) {
        return byte_count;
    }
    const pwd_policy_msg_cb &cb = mse->server->cb;
    if (cb.fn[type] == nullptr || cb.arg[type] == nullptr) {
        return byte_count;
    }
    const int32_t ret = cb.fn[type](&rb.cursor, &rb.remain, &header, mse, cb.arg[type]);
    // The callback may have ended this connection: mse is not touched again.
    if (ret >= 0) {
        return byte_count;
    }
    PWD_POLICY_LOG_IF(log, "[PWD_POLICY_SERVER_ERROR]: read callback fail, ret=%d\n", ret);
    return type == PWD_POLICY_MSG_SERVICE ? ret : PWD_POLICY_OK;
}
