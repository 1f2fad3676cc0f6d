/* A daemon on libuv that uses pwd_policy.  The glue is the master's one
 * descriptor, polled by the daemon's own loop:
 *
 *     uv_poll_init(loop, &watch, tavo_master_fd(master));
 *     uv_poll_start(&watch, UV_READABLE, on_master);
 *     ... on_master: tavo_master_run_once(master, 0);
 *
 * pwd_policy's timers (the reconnect) live inside that descriptor; the
 * daemon's own timer here is libuv's.  Each time it is registered it sends
 * one configuration message and prints the reply; it keeps its client id
 * across a reconnect (on_disconnect).  It exits 0 after N registrations
 * (argv[1], default 1) or 1 when nothing happened for five seconds.
 * Server path: $TMPDIR/libpub/pwd_policy/.pwd_policy_serv.
 * Build: cc libuv_client.c $(pkg-config --cflags --libs pwd_policy libuv) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <uv.h>

#include "pwd_policy.h"
#include "tavo.h"

#define QUIET_MS 5000

static uv_loop_t *g_loop;
static uv_timer_t g_quiet;
static pwd_policy_client *g_client; /* disconnect_fn has no argument */
static pwd_policy_service g_id;     /* the id of the last service reply */
static int g_wanted = 1, g_done, g_status = 1;

static void on_master(uv_poll_t *watch, int status, int events)
{
    (void)status;
    (void)events;
    tavo_master_run_once(watch->data, 0);
}

static void finish(int status)
{
    g_status = status;
    uv_stop(g_loop);
}

static void on_quiet(uv_timer_t *timer)
{
    (void)timer;
    fprintf(stderr, "nothing happened for 5 s (last connect error: %s)\n",
            strerror(pwd_policy_client_last_connect_error(g_client)));
    finish(1);
}

/* Something happened: the quiet timer starts again. */
static void progress(void)
{
    uv_timer_again(&g_quiet);
}

static void on_disconnect(void)
{
    pwd_policy_client_id_set(g_client, &g_id); /* ask for the same id again */
    progress();
}

static int32_t on_service_reply(uint8_t **cursor, uint16_t *remain,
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
    progress();
    return pwd_policy_client_send_cfg_info_msg(g_client, 1, 8);
}

static int32_t on_cfg_reply(uint8_t **cursor, uint16_t *remain, pwd_policy_msg_header *header,
                            void *conn, void *arg)
{
    pwd_policy_msg_cfg_info info;
    (void)conn;
    (void)arg;
    if (pwd_policy_decode_msg_cfg_info(cursor, remain, &info) < 0)
        return PWD_POLICY_ERR_DECODE;
    printf("reply %u: msg_type=%d msg_value=%d\n", header->msg_id, info.msg_type,
           info.msg_value);
    fflush(stdout);
    progress();
    if (++g_done == g_wanted)
        finish(0);
    return 0;
}

int main(int argc, char **argv)
{
    struct tavo_master *master = tavo_master_create();
    uv_poll_t watch;

    if (argc > 1)
        g_wanted = atoi(argv[1]);
    g_loop = uv_default_loop();
    g_client = master ? pwd_policy_client_create(master) : NULL;
    if (g_client == NULL || g_loop == NULL) {
        fprintf(stderr, "cannot set up (is TMPDIR set?)\n");
        return 1;
    }
    pwd_policy_client_set_protocol(g_client, 42);
    pwd_policy_client_set_callback(g_client, PWD_POLICY_MSG_SERVICE_REPLY, on_service_reply,
                                   g_client);
    pwd_policy_client_set_callback(g_client, PWD_POLICY_MSG_CFG_INFO, on_cfg_reply, g_client);
    g_client->disconnect_fn = on_disconnect;

    /* The glue: one descriptor, level-triggered, one non-blocking iteration
     * whenever it is readable. */
    uv_poll_init(g_loop, &watch, tavo_master_fd(master));
    watch.data = master;
    uv_poll_start(&watch, UV_READABLE, on_master);
    uv_timer_init(g_loop, &g_quiet);
    uv_timer_start(&g_quiet, on_quiet, QUIET_MS, QUIET_MS);
    if (pwd_policy_client_set_service(g_client, PWD_POLICY_SERVICE_PWD, 0, 0) == 0) {
        pwd_policy_client_start(g_client);
        uv_run(g_loop, UV_RUN_DEFAULT);
    }

    pwd_policy_client_delete(g_client);
    uv_close((uv_handle_t *)&g_quiet, NULL);
    uv_close((uv_handle_t *)&watch, NULL); /* before the master's descriptor is closed */
    uv_run(g_loop, UV_RUN_DEFAULT);        /* completes the closes */
    uv_loop_close(g_loop);
    tavo_master_destroy(master);
    return g_status;
}
