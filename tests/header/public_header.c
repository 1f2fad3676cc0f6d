/* The public headers (the API and the host seam) are plain C: this file
 * must compile as strict C99 and, renamed by the build, as C++.  It touches
 * every record so that a field the header forgets to declare fails here. */
#include "pwd_policy.h"
#include "pwd_policy_host.h"

static int32_t on_message(uint8_t **cursor, uint16_t *remain, pwd_policy_msg_header *header,
                          void *conn, void *arg)
{
    (void)cursor; (void)remain; (void)conn; (void)arg;
    return header->length;
}

/* The application's server object is its three fields and nothing more: a
 * C application that allocates just these is never read or written past
 * them.  (A negative array size fails the build.) */
struct three_fields {
    struct tavo_master *master;
    pwd_policy_msg_cb cb;
    struct tavo_vector *mse_vector;
};
typedef char server_object_is_three_fields[sizeof(pwd_policy_server) ==
                                                   sizeof(struct three_fields)
                                               ? 1
                                               : -1];

int header_compiles(void);
int header_compiles(void)
{
    pwd_policy_client pc;
    pwd_policy_client_handler handler;
    pwd_policy_mse mse;
    pwd_policy_queue_node node;
    pwd_policy_server server;
    pwd_policy_msg_cfg_info info;
    pwd_policy_msg_header header;
    pwd_policy_service service;
    pwd_policy_queue_limits limits = {0, 0, 0, 0, 0};
    pwd_policy_queue_stats stats;
    server_object_is_three_fields check;

    pc.cb.fn[PWD_POLICY_MSG_CFG_INFO] = on_message;
    pc.stats.recv_cnt[0] = pwd_policy_service_type[3];
    handler.send_buf.size = PWD_POLICY_MSG_MAX_LEN;
    handler.pendmsg.head = 0;
    mse.write_queue.next = &node;
    mse.write_event.armed = 0;
    server.mse_vector = 0;
    info.msg_type = PWD_POLICY_ERR_READ_HEAD;
    header.length = PWD_POLICY_MSG_HEADER_SIZE;
    service.flags = PWD_POLICY_SERVICE_PWD;
    stats.unqueued_closes = limits.uid_share_percent;
    check[0] = (char)PWD_POLICY_CLAIM_ACCEPTED;
    (void)check;
    return (int)(sizeof stats + sizeof pc + sizeof handler + sizeof mse + sizeof server + sizeof info +
                 sizeof header + sizeof service);
}
