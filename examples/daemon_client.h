/* The pwd_policy side that the event-loop examples share, so that each of
 * them shows only its loop's glue.  A small daemon: each time it is
 * registered it sends one configuration message and prints the reply, and
 * it keeps its client id across a reconnect (daemon_on_disconnect).
 *
 * An example includes this once and defines the two calls its loop makes
 * possible:
 *     static void daemon_progress(void);        something happened: its
 *                                               quiet timer starts again
 *     static void daemon_finish(int status);    the loop is to end */
#ifndef EXAMPLES_DAEMON_CLIENT_H
#define EXAMPLES_DAEMON_CLIENT_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pwd_policy.h"
#include "tavo.h"

static void daemon_progress(void);
static void daemon_finish(int status);

static pwd_policy_client *g_client; /* disconnect_fn has no argument */
static pwd_policy_service g_id;     /* the id of the last service reply */
static int g_wanted = 1, g_done;

static void daemon_on_disconnect(void)
{
    pwd_policy_client_id_set(g_client, &g_id); /* ask for the same id again */
    daemon_progress();
}

static int32_t daemon_on_service_reply(uint8_t **cursor, uint16_t *remain,
                                       pwd_policy_msg_header *header, void *conn, void *arg)
{
    (void)header;
    (void)conn;
    (void)arg;
    if (pwd_policy_decode_service(cursor, remain, &g_id) < 0)
        return PWD_POLICY_ERR_DECODE;
    pwd_policy_client_id_set(g_client, &g_id);
    printf("registered: client_id=%u\n", g_id.client_id);
    fflush(stdout);
    daemon_progress();
    return pwd_policy_client_send_cfg_info_msg(g_client, 1, 8);
}

static int32_t daemon_on_cfg_reply(uint8_t **cursor, uint16_t *remain,
                                   pwd_policy_msg_header *header, void *conn, void *arg)
{
    pwd_policy_msg_cfg_info info;
    (void)conn;
    (void)arg;
    if (pwd_policy_decode_msg_cfg_info(cursor, remain, &info) < 0)
        return PWD_POLICY_ERR_DECODE;
    printf("reply %u: msg_type=%d msg_value=%d\n", header->msg_id, info.msg_type,
           info.msg_value);
    fflush(stdout);
    daemon_progress();
    if (++g_done == g_wanted)
        daemon_finish(0);
    return 0;
}

/* The client on master, with the callbacks above; how many registrations
 * to wait for is argv[1] (default 1).  0, or -1 after saying why. */
static int daemon_create(struct tavo_master *master, int argc, char **argv)
{
    if (argc > 1)
        g_wanted = atoi(argv[1]);
    g_client = master ? pwd_policy_client_create(master) : NULL;
    if (g_client == NULL) {
        fprintf(stderr, "cannot set up (is TMPDIR set?)\n");
        return -1;
    }
    pwd_policy_client_set_protocol(g_client, 42);
    pwd_policy_client_set_callback(g_client, PWD_POLICY_MSG_SERVICE_REPLY,
                                   daemon_on_service_reply, g_client);
    pwd_policy_client_set_callback(g_client, PWD_POLICY_MSG_CFG_INFO, daemon_on_cfg_reply,
                                   g_client);
    g_client->disconnect_fn = daemon_on_disconnect;
    return 0;
}

/* Once the loop watches the master's descriptor: registers and connects. */
static int daemon_start(void)
{
    if (pwd_policy_client_set_service(g_client, PWD_POLICY_SERVICE_PWD, 0, 0) != 0)
        return -1;
    pwd_policy_client_start(g_client);
    return 0;
}

/* Says why nothing happened for a while. */
static void daemon_report_quiet(int seconds)
{
    fprintf(stderr, "nothing happened for %d s (last connect error: %s)\n", seconds,
            strerror(pwd_policy_client_last_connect_error(g_client)));
}

#endif
