/* A daemon on libuv that uses pwd_policy.  The glue is the master's one
 * descriptor, polled by the daemon's own loop:
 *
 *     uv_poll_init(loop, &watch, tavo_master_fd(master));
 *     uv_poll_start(&watch, UV_READABLE, on_master);
 *     ... on_master: tavo_master_run_once(master, 0);
 *
 * pwd_policy's timers (the reconnect) live inside that descriptor; the
 * daemon's own timer here is libuv's.  The client, shared with the other
 * loop examples, is in daemon_client.h: each time it is registered it sends
 * one configuration message and prints the reply, and it keeps its client
 * id across a reconnect.  It exits 0 after N registrations (argv[1],
 * default 1) or 1 when nothing happened for five seconds.
 * Server path: $TMPDIR/libpub/pwd_policy/.pwd_policy_serv.
 * Build: cc libuv_client.c $(pkg-config --cflags --libs pwd_policy libuv) */
#include <uv.h>

#include "daemon_client.h"

#define QUIET_MS 5000

static uv_loop_t *g_loop;
static uv_timer_t g_quiet;
static int g_status = 1;

static void on_master(uv_poll_t *watch, int status, int events)
{
    (void)status;
    (void)events;
    tavo_master_run_once(watch->data, 0);
}

static void daemon_finish(int status)
{
    g_status = status;
    uv_stop(g_loop);
}

static void on_quiet(uv_timer_t *timer)
{
    (void)timer;
    daemon_report_quiet(QUIET_MS / 1000);
    daemon_finish(1);
}

static void daemon_progress(void)
{
    uv_timer_again(&g_quiet);
}

int main(int argc, char **argv)
{
    struct tavo_master *master = tavo_master_create();
    uv_poll_t watch;

    g_loop = uv_default_loop();
    if (g_loop == NULL || daemon_create(master, argc, argv) != 0)
        return 1;

    /* The glue: one descriptor, level-triggered, one non-blocking iteration
     * whenever it is readable. */
    uv_poll_init(g_loop, &watch, tavo_master_fd(master));
    watch.data = master;
    uv_poll_start(&watch, UV_READABLE, on_master);
    uv_timer_init(g_loop, &g_quiet);
    uv_timer_start(&g_quiet, on_quiet, QUIET_MS, QUIET_MS);
    if (daemon_start() == 0)
        uv_run(g_loop, UV_RUN_DEFAULT);

    pwd_policy_client_delete(g_client);
    uv_close((uv_handle_t *)&g_quiet, NULL);
    uv_close((uv_handle_t *)&watch, NULL); /* before the master's descriptor is closed */
    uv_run(g_loop, UV_RUN_DEFAULT);        /* completes the closes */
    uv_loop_close(g_loop);
    tavo_master_destroy(master);
    return g_status;
}
