/* Embedding the event master in a poll() loop the application owns.  The
 * application polls its own descriptors (here a timerfd ticking every 100 ms)
 * together with tavo_master_fd, and runs one non-blocking master iteration
 * whenever that descriptor is readable.  On its ticks it sends three
 * configuration messages, one at a time; it exits 0 when all are answered,
 * 1 when that has not happened within 100 ticks. */
#define _GNU_SOURCE /* timerfd */
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "pwd_policy.h"
#include "tavo.h"

#define MESSAGES 3

static int g_registered;
static int g_replies;

static int32_t on_service_reply(uint8_t **cursor, uint16_t *remain,
                                pwd_policy_msg_header *header, void *conn, void *arg)
{
    pwd_policy_service reply;
    (void)header;
    (void)conn;
    if (pwd_policy_decode_service(cursor, remain, &reply) < 0)
        return PWD_POLICY_ERR_DECODE;
    pwd_policy_client_id_set(arg, &reply);
    printf("registered: client_id=%u\n", reply.client_id);
    g_registered = 1;
    return 0;
}

static int32_t on_cfg_reply(uint8_t **cursor, uint16_t *remain,
                            pwd_policy_msg_header *header, void *conn, void *arg)
{
    pwd_policy_msg_cfg_info info;
    (void)conn;
    (void)arg;
    if (pwd_policy_decode_msg_cfg_info(cursor, remain, &info) < 0)
        return PWD_POLICY_ERR_DECODE;
    printf("reply %u: msg_type=%d msg_value=%d\n", header->msg_id, info.msg_type,
           info.msg_value);
    ++g_replies;
    return 0;
}

int main(void)
{
    struct itimerspec every_100ms = {{0, 100000000}, {0, 100000000}};
    struct tavo_master *master = tavo_master_create();
    pwd_policy_client *pc = master ? pwd_policy_client_create(master) : NULL;
    int tick_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    int ticks = 0, sent = 0;

    if (pc == NULL || tick_fd < 0 || timerfd_settime(tick_fd, 0, &every_100ms, NULL) != 0 ||
        pwd_policy_client_set_service(pc, PWD_POLICY_SERVICE_PWD, 0, 0) != 0) {
        fprintf(stderr, "cannot set up (is TMPDIR set?)\n");
        ticks = 100;
    }
    pwd_policy_client_set_callback(pc, PWD_POLICY_MSG_SERVICE_REPLY, on_service_reply, pc);
    pwd_policy_client_set_callback(pc, PWD_POLICY_MSG_CFG_INFO, on_cfg_reply, pc);
    pwd_policy_client_start(pc);

    while (g_replies < MESSAGES && ticks < 100) {
        struct pollfd fds[2] = {{-1, POLLIN, 0}, {tick_fd, POLLIN, 0}};
        fds[0].fd = tavo_master_fd(master);
        if (poll(fds, 2, -1) < 0)
            break;
        if (fds[0].revents & POLLIN)
            tavo_master_run_once(master, 0); /* the master's work, never blocking */
        if (fds[1].revents & POLLIN) {
            uint64_t expired;
            if (read(tick_fd, &expired, sizeof expired) == (ssize_t)sizeof expired)
                ticks += (int)expired;
            if (g_registered && sent == g_replies && sent < MESSAGES &&
                pwd_policy_client_send_cfg_info_msg(pc, 1, 10 + sent) == 0)
                ++sent;
        }
    }
    if (tick_fd >= 0)
        close(tick_fd);
    pwd_policy_client_delete(pc);
    if (master)
        tavo_master_destroy(master);
    if (g_replies < MESSAGES)
        fprintf(stderr, "%d of %d replies\n", g_replies, MESSAGES);
    return g_replies == MESSAGES ? 0 : 1;
}
