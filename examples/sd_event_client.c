/* A daemon on sd-event (libsystemd) that uses pwd_policy.  The glue is the
 * master's one descriptor, watched by the daemon's own loop:
 *
 *     sd_event_add_io(event, &source, tavo_master_fd(master), EPOLLIN, on_master, master);
 *     ... on_master: tavo_master_run_once(master, 0);
 *
 * pwd_policy's timers (the reconnect) live inside that descriptor; the
 * daemon's own timer here is sd-event's.  The client, shared with the
 * other loop examples, is in daemon_client.h: each time it is registered it
 * sends one configuration message and prints the reply, and it keeps its
 * client id across a reconnect.  It exits 0 after N registrations (argv[1],
 * default 1) or 1 when nothing happened for five seconds.
 * Server path: $TMPDIR/libpub/pwd_policy/.pwd_policy_serv.
 * Build: cc sd_event_client.c $(pkg-config --cflags --libs pwd_policy libsystemd) */
#include <sys/epoll.h>

#include <systemd/sd-event.h>

#include "daemon_client.h"

#define QUIET_USEC (5 * 1000000ull)

static sd_event *g_event;
static sd_event_source *g_quiet;

static int on_master(sd_event_source *source, int fd, uint32_t revents, void *master)
{
    (void)source;
    (void)fd;
    (void)revents;
    return tavo_master_run_once(master, 0) < 0 ? -1 : 0;
}

static void daemon_progress(void)
{
    sd_event_source_set_time_relative(g_quiet, QUIET_USEC);
}

static void daemon_finish(int status)
{
    sd_event_exit(g_event, status);
}

static int on_quiet(sd_event_source *source, uint64_t usec, void *arg)
{
    (void)source;
    (void)usec;
    (void)arg;
    daemon_report_quiet((int)(QUIET_USEC / 1000000));
    return sd_event_exit(g_event, 1);
}

int main(int argc, char **argv)
{
    struct tavo_master *master = tavo_master_create();
    sd_event_source *watch = NULL;
    int status = 1;
    int r;

    if (daemon_create(master, argc, argv) != 0 || sd_event_default(&g_event) < 0)
        return 1;

    /* The glue: one descriptor, level-triggered, one non-blocking iteration
     * whenever it is readable. */
    r = sd_event_add_io(g_event, &watch, tavo_master_fd(master), EPOLLIN, on_master, master);
    if (r >= 0)
        r = sd_event_add_time_relative(g_event, &g_quiet, CLOCK_MONOTONIC, QUIET_USEC, 0,
                                       on_quiet, NULL);
    if (r >= 0 && daemon_start() == 0)
        status = sd_event_loop(g_event);

    pwd_policy_client_delete(g_client);
    sd_event_source_unref(g_quiet);
    sd_event_source_unref(watch); /* before the master's descriptor is closed */
    sd_event_unref(g_event);
    tavo_master_destroy(master);
    return status == 0 ? 0 : 1;
}
