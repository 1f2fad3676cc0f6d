/*
 * Client receive path: one frame per call, read with exactly two reads of
 * exact sizes (header, then payload) into the handler's receive buffer, so a
 * read never takes bytes of the next frame off the stream.  The header is
 * decoded once per frame; the dispatching reads then stand the cursor where
 * decoding it again would.
 */
#include <cerrno>
#include <cstring>

#include "pwd_policy.h"

#include "client/transport_link.h"
#include "common/log_gate.h"
#include "msg/header_fields.h"

namespace {

constexpr uint16_t kHeaderSize = PWD_POLICY_MSG_HEADER_SIZE;

// One frame into handler->recv_buf, its header decoded into *header: the
// byte count (8 to 1024), or the failure code.  The cursor stays on byte 0.
// Inline in each reader: one call frame less per frame.
[[gnu::always_inline]] inline int32_t read_frame(pwd_policy_client_handler *handler, int fd, pwd_policy_msg_header *header,
                   bool log)
{
    pwd_policy_msg_buf &rb = handler->recv_buf;
    // Counters live in the client object.  A handler cut off from it still
    // reads (uncounted), and read_msg then reports the missing client object.
    pwd_policy_msg_stats *stats = handler->pc != nullptr ? &handler->pc->stats : nullptr;
    rb.cursor = rb.buf;

    const int head = readn(fd, rb.buf, kHeaderSize);
    if (head < kHeaderSize) {
        rb.remain = PWD_POLICY_MSG_BUF_SIZE;
        const int err = errno;
        PWD_POLICY_LOG_IF(log,
                          "[PWD_POLICY_CLIENT_ERROR]: read head fail, sock: %d, nbytes:%d, "
                          "error:%s\n",
                          fd, head, std::strerror(err));
        if (stats != nullptr) {
            stats->recv_err++;
        }
        return PWD_POLICY_ERR_READ_HEAD;
    }

    // Decoded with a cursor of its own: rb.cursor stays on byte 0 and
    // rb.remain drops from 1024 to 1016.  Eight bytes are there, so the
    // decode cannot fail.
    pwd_policy::wire::decode_header_at(rb.buf, header);
    rb.remain = PWD_POLICY_MSG_BUF_SIZE - kHeaderSize;
    if (header->length < kHeaderSize || header->length > PWD_POLICY_MSG_MAX_LEN) {
        if (stats != nullptr) {
            stats->recv_err++;
        }
        return PWD_POLICY_ERR_LENGTH;
    }
    // Types 4 and above have no counter; they are still read in full.
    if (header->type < PWD_POLICY_MSG_TYPE_COUNT && stats != nullptr) {
        stats->recv_cnt[header->type]++;
    }

    if (header->length == kHeaderSize) {
        rb.remain = static_cast<uint16_t>(head);
        PWD_POLICY_LOG_IF(log,
                          "[PWD_POLICY_CLIENT_MSG]: header.length == PWD_POLICY_MSG_HEADER_SIZE\n");
        return head;
    }

    const int body = readn(fd, rb.buf + kHeaderSize, header->length - kHeaderSize);
    if (body <= 0) {
        const int err = errno;
        PWD_POLICY_LOG_IF(log,
                          "[PWD_POLICY_CLIENT_ERROR]: readn fail, sock: %d, nbytes:%d, error:%s\n",
                          fd, body, std::strerror(err));
        return PWD_POLICY_ERR_READ;
    }
    const int total = body + kHeaderSize;
    rb.remain = static_cast<uint16_t>(total);
    return total;
}

// Where a second decode of the header on the buffer's own cursor would
// leave it: on the first payload byte, the payload bytes remaining.
void step_over_header(pwd_policy_msg_buf *rb, int32_t nbytes)
{
    rb->cursor = rb->buf + kHeaderSize;
    rb->remain = static_cast<uint16_t>(nbytes - kHeaderSize);
}

} // namespace

extern "C" int32_t pwd_policy_client_read(pwd_policy_client_handler *handler, int fd) noexcept
{
    if (handler == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    pwd_policy_msg_header header;
    return read_frame(handler, fd, &header, pwd_policy_get_msg_debug_flag() != 0);
}

extern "C" int32_t pwd_policy_client_read_msg(struct message_client *mc, void * /*unused*/,
                                              int fd) noexcept
{
    pwd_policy_client_handler *handler = pwd_policy::client::handler_of(mc);
    if (handler == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    // One look at the debug switch for all the lines of this frame.
    const bool log = pwd_policy_get_msg_debug_flag() != 0;

    pwd_policy_msg_header header;
    const int32_t nbytes = read_frame(handler, fd, &header, log);
    if (nbytes <= 0) {
        PWD_POLICY_LOG_IF(log, "[PWD_POLICY_CLIENT_ERROR]: client read fail, nbytes = %d\n",
                          nbytes);
        return PWD_POLICY_ERR_READ;
    }
    step_over_header(&handler->recv_buf, nbytes);
    PWD_POLICY_LOG_IF(log, "[PWD_POLICY_CLIENT_MSG]: client read msg, type(%d).\n", header.type);

    pwd_policy_client *pc = handler->pc;
    if (pc == nullptr) {
        PWD_POLICY_LOG_IF(log, "[PWD_POLICY_CLIENT_ERROR]: client read msg pc is null!\n");
        return PWD_POLICY_ERR_PARAM;
    }
    const uint16_t type = header.type;
    if (type >= PWD_POLICY_MSG_TYPE_COUNT || pc->cb.fn[type] == nullptr ||
        pc->cb.arg[type] == nullptr) {
        return nbytes;
    }

    // The callback may delete the client: nothing of handler or pc is used
    // after it returns.
    const int32_t ret = pc->cb.fn[type](&handler->recv_buf.cursor, &handler->recv_buf.remain,
                                        &header, handler, pc->cb.arg[type]);
    if (ret >= 0) {
        return nbytes;
    }
    PWD_POLICY_LOG_IF(log, "[PWD_POLICY_CLIENT_ERROR]: callback fail, ret = %d\n", ret);
    return type == PWD_POLICY_MSG_SERVICE_REPLY ? ret : PWD_POLICY_OK;
}

extern "C" int32_t pwd_policy_client_read_sync(struct message_client *mc, void * /*unused*/,
                                               int fd, pwd_policy_msg_header *header) noexcept
{
    pwd_policy_client_handler *handler = pwd_policy::client::handler_of(mc);
    if (handler == nullptr || header == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }

    const int32_t nbytes = read_frame(handler, fd, header, pwd_policy_get_msg_debug_flag() != 0);
    if (nbytes <= 0) {
        // The stream position is unknown now: end the connection.
        message_client_disconnect(mc, fd);
        return PWD_POLICY_ERR_READ;
    }
    step_over_header(&handler->recv_buf, nbytes);
    return nbytes;
}
