/* A daemon on the GLib main loop that uses pwd_policy.  The glue is the
 * master's one descriptor, watched by the daemon's own loop:
 *
 *     g_unix_fd_add(tavo_master_fd(master), G_IO_IN, on_master, master);
 *     ... on_master: tavo_master_run_once(master, 0); return G_SOURCE_CONTINUE;
 *
 * pwd_policy's timers (the reconnect) live inside that descriptor; the
 * daemon's own timer here is GLib's.  The client, shared with the other
 * loop examples, is in daemon_client.h: each time it is registered it sends
 * one configuration message and prints the reply, and it keeps its client
 * id across a reconnect.  It exits 0 after N registrations (argv[1],
 * default 1) or 1 when nothing happened for five seconds.
 * Server path: $TMPDIR/libpub/pwd_policy/.pwd_policy_serv.
 * Build: cc glib_client.c $(pkg-config --cflags --libs pwd_policy glib-2.0) */
#include <glib-unix.h>
#include <glib.h>

#include "daemon_client.h"

#define QUIET_S 5

static GMainLoop *g_main;
static guint g_quiet;
static int g_status = 1;

static gboolean on_master(gint fd, GIOCondition condition, gpointer master)
{
    (void)fd;
    (void)condition;
    tavo_master_run_once(master, 0);
    return G_SOURCE_CONTINUE;
}

static void daemon_finish(int status)
{
    g_status = status;
    g_main_loop_quit(g_main);
}

static gboolean on_quiet(gpointer arg)
{
    (void)arg;
    daemon_report_quiet(QUIET_S);
    g_quiet = 0;
    daemon_finish(1);
    return G_SOURCE_REMOVE;
}

static void daemon_progress(void)
{
    if (g_quiet != 0)
        g_source_remove(g_quiet);
    g_quiet = g_timeout_add_seconds(QUIET_S, on_quiet, NULL);
}

int main(int argc, char **argv)
{
    struct tavo_master *master = tavo_master_create();
    guint watch;

    if (daemon_create(master, argc, argv) != 0)
        return 1;
    g_main = g_main_loop_new(NULL, FALSE);

    /* The glue: one descriptor, level-triggered, one non-blocking iteration
     * whenever it is readable. */
    watch = g_unix_fd_add(tavo_master_fd(master), G_IO_IN, on_master, master);
    daemon_progress();
    if (daemon_start() == 0)
        g_main_loop_run(g_main);

    pwd_policy_client_delete(g_client);
    if (g_quiet != 0)
        g_source_remove(g_quiet);
    g_source_remove(watch); /* before the master's descriptor is closed */
    g_main_loop_unref(g_main);
    tavo_master_destroy(master);
    return g_status;
}
