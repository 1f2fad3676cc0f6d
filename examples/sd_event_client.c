/* A daemon on sd-event (libsystemd) that uses pwd_policy.  The glue is the
 * master's one descriptor, watched by the daemon's own loop:
 *
 *     sd_event_add_io(event, &source, tavo_master_fd(master), EPOLLIN, on_master, master);
 *     ... on_master: tavo_master_run_once(master, 0);
 *
 * pwd_policy's timers (the reconnect) live inside that descriptor; the
 * daemon's own timer here is sd-event's.  Each time it is registered it
 * sends one configuration message and prints the reply; it keeps its client
 * id across a reconnect (on_disconnect).  It exits 0 after N registrations
 * (argv[1], default 1) or 1 when nothing happened for five seconds.
 * Server path: $TMPDIR/libpub/pwd_policy/.pwd_policy_serv.
 * Build: cc sd_event_client.c $(pkg-config --cflags --libs pwd_policy libsystemd) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>

#include <systemd/sd-event.h>

#include "pwd_policy.h"
#include "tavo.h"

#define QUIET_USEC (5 * 1000000ull)

static sd_event *g_event;
static sd_event_source *g_quiet;
static pwd_policy_client *g_client; /* disconnect_fn has no argument */
static pwd_policy_service g_id;     /* the id of the last service reply */
static int g_wanted = 1, g_done, g_status = 1;

static int on_master(sd_event_source *source, int fd, uint32_t revents, void *master)
{
    (void)source;
    (void)fd;
    (void)revents;
    return tavo_master_run_once(master, 0) < 0 ? -1 : 0;
}

/* Something happened: the quiet timer starts again. */
static void progress(void)
{
    sd_event_source_set_time_relative(g_quiet, QUIET_USEC);
}

static int on_quiet(sd_event_source *source, uint64_t usec, void *arg)
{
    (void)source;
    (void)usec;
    (void)arg;
    fprintf(stderr, "nothing happened for 5 s (last connect error: %s)\n",
            strerror(pwd_policy_client_last_connect_error(g_client)));
    return sd_event_exit(g_event, 1);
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
        sd_event_exit(g_event, 0);
    return 0;
}

int main(int argc, char **argv)
{
    struct tavo_master *master = tavo_master_create();
    sd_event_source *watch = NULL;
    int r;

    if (argc > 1)
        g_wanted = atoi(argv[1]);
    g_client = master ? pwd_policy_client_create(master) : NULL;
    if (g_client == NULL || sd_event_default(&g_event) < 0) {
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
    r = sd_event_add_io(g_event, &watch, tavo_master_fd(master), EPOLLIN, on_master, master);
    if (r >= 0)
        r = sd_event_add_time_relative(g_event, &g_quiet, CLOCK_MONOTONIC, QUIET_USEC, 0,
                                       on_quiet, NULL);
    if (r >= 0 && pwd_policy_client_set_service(g_client, PWD_POLICY_SERVICE_PWD, 0, 0) == 0) {
        pwd_policy_client_start(g_client);
        g_status = sd_event_loop(g_event);
    }

    pwd_policy_client_delete(g_client);
    sd_event_source_unref(g_quiet);
    sd_event_source_unref(watch); /* before the master's descriptor is closed */
    sd_event_unref(g_event);
    tavo_master_destroy(master);
    return g_status == 0 ? 0 : 1;
}
