/* The stand-in host: see stand_in_host.h. */
#define _POSIX_C_SOURCE 200809L

#include "stand_in_host.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

/* MAX_EVENTS and MAX_ENTRIES size the fixed tables and, with 2 more records for the listener and
   the client, the poll arrays in stand_in_run_once. */
#define MAX_EVENTS 16
#define MAX_ENTRIES 8
/* Both bound the length field that frame_waiting reads. FRAME_MAX also sizes its peek buffer, so
   the longest permitted frame can be seen whole. */
#define FRAME_HEADER 8
#define FRAME_MAX 1024
#define WRITE_WAIT_MS 1000

/* Callbacks of all shapes are stored as message_callback and cast back to one of these before the
   call. The type chosen must match the function the slot really holds, or the call is undefined
   behaviour. */
typedef int (*client_fn)(struct message_client *mc);
typedef int (*client_read_fn)(struct message_client *mc, void *unused, int fd);
typedef int (*entry_fn)(struct message_server *ms, struct message_entry *me, int fd);
typedef int (*entry_gone_fn)(struct message_server *ms, struct message_entry *me);

/* Callbacks run with busy raised. A delete made from inside one only sets doomed, and the code
   that brings busy back to 0 frees the struct. visible.fd is -1 while there is no connection. */
struct stand_in_client {
    struct message_client visible; /* first: the library's view */
    struct tavo_master *master;
    char path[sizeof(((struct sockaddr_un *)0)->sun_path)];
    message_callback cb[4];
    int report_connected; /* connected, slot 0 not reported yet */
    int busy;             /* callbacks running */
    int doomed;           /* deleted while busy */
};

/* One accepted connection, owned by its slot in server->entries. visible must stay first because
   message_entry_free casts the pointer back. */
struct stand_in_entry {
    struct message_entry visible;
    struct stand_in_server *server;
    int busy;
    int doomed;
};

struct stand_in_server {
    struct message_server visible;
    struct tavo_master *master;
    char path[sizeof(((struct sockaddr_un *)0)->sun_path)];
    message_callback cb[4];
    int listen_fd;
    /* NULL marks a free slot. Holes are reused, so the table is not dense and has to be scanned to
       its end. */
    struct stand_in_entry *entries[MAX_ENTRIES];
};

/* The armed table borrows events: their storage belongs to whoever armed them. The create
   functions refuse a second server or client while one is registered here. */
struct tavo_master {
    struct tavo_thread *armed[MAX_EVENTS]; /* timers and write events */
    struct stand_in_server *server;        /* one of each is enough here */
    struct stand_in_client *client;
};

static uint64_t now_ms(void)
{
    /* The monotonic clock keeps deadlines steady when the wall clock is set. 2 s and 345678901 ns
       give 2345. */
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

static int set_nonblocking(int fd)
{
    /* The current flags are read first so that adding O_NONBLOCK keeps the others. FD_CLOEXEC
       stops the descriptor from passing to a program started with exec. */
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;
    return fcntl(fd, F_SETFD, FD_CLOEXEC);
}

static int copy_path(char *dst, size_t size, const char *path)
{
    size_t len;
    if (path == NULL)
        return -1;
    /* A path that does not fit is refused, not cut, and dst stays as it was. The terminator needs
       a byte too: a buffer of 108 takes at most 107 characters. */
    len = strlen(path);
    if (len == 0 || len >= size)
        return -1;
    memcpy(dst, path, len + 1);
    return 0;
}

/* ---- master ------------------------------------------------------------- */

struct tavo_master *stand_in_master_create(void)
{
    return calloc(1, sizeof(struct tavo_master));
}

void stand_in_master_destroy(struct tavo_master *m)
{
    free(m);
}

/* ---- scheduler ---------------------------------------------------------- */

static int arm(struct tavo_master *m, struct tavo_thread *ev, tavo_thread_func fn, void *arg)
{
    int i;
    /* An armed event is refused because it remembers a single slot: a second one would leave the
       first in the table after a cancel. A new event must therefore start with armed at 0. */
    if (m == NULL || ev == NULL || fn == NULL || ev->armed)
        return -1;
    for (i = 0; i < MAX_EVENTS; ++i) {
        if (m->armed[i] == NULL) {
            /* The table keeps the bare pointer, so the event must stay in place until it fires or
               is cancelled. The slot number lets the cancel clear its place without a search. */
            ev->master = m;
            ev->func = fn;
            ev->arg = arg;
            ev->armed = 1;
            ev->slot = (uint32_t)i;
            m->armed[i] = ev;
            return 0;
        }
    }
    return -1;
}

int tavo_thread_insert_timer(struct tavo_master *master, struct tavo_thread *ev,
                             tavo_thread_func fn, void *arg, uint32_t interval_s, uint32_t msec)
{
    if (arm(master, ev, fn, arg) < 0)
        return -1;
    /* The fields are filled in only after arm succeeds, so a refused call leaves a pending event's
       kind and deadline alone. */
    ev->kind = 0;
    ev->fd = -1;
    /* Counted in ms and stored in ns: at 5000 ms, an interval of 2 s and 250 ms gives 7250 ms,
       stored as 7250000000. The cast makes the multiplication 64 bits wide. */
    ev->deadline_ns = (now_ms() + (uint64_t)interval_s * 1000u + msec) * 1000000u;
    return 0;
}

int tavo_thread_insert_write(struct tavo_master *master, struct tavo_thread *ev,
                             tavo_thread_func fn, void *arg, int fd, const char *name)
{
    /* fd is tested first, so a bad one never takes up a slot. */
    if (fd < 0 || arm(master, ev, fn, arg) < 0)
        return -1;
    ev->kind = 1;
    ev->fd = fd;
    /* Only the pointer is kept, so the string must live as long as the event uses it. */
    ev->name = name;
    return 0;
}

void tavo_thread_cancel(struct tavo_thread *ev)
{
    /* Makes a repeated cancel harmless. It also guards master and slot, which are set only by
       arming. */
    if (ev == NULL || !ev->armed)
        return;
    ev->master->armed[ev->slot] = NULL;
    ev->armed = 0;
}

void tavo_thread_cancel_arg_check(struct tavo_master *master, void *arg)
{
    int i;
    /* Runs through the whole table because several events may share one arg. A cancel clears just
       its own slot, so the walk can go on. */
    for (i = 0; master != NULL && i < MAX_EVENTS; ++i) {
        if (master->armed[i] != NULL && master->armed[i]->arg == arg)
            tavo_thread_cancel(master->armed[i]);
    }
}

static void fire(struct tavo_thread *ev)
{
    tavo_thread_cancel(ev); /* clear before the call: fn may arm it again */
    /* ev is not touched after this call, so fn may release the event's storage. */
    ev->func(ev);
}

/* ---- containers --------------------------------------------------------- */

struct tavo_vector *stand_in_vector_create(void)
{
    return calloc(1, sizeof(struct tavo_vector));
}

void stand_in_vector_free(struct tavo_vector *v)
{
    /* Frees the slot array and the vector. The items stay with the caller. */
    if (v != NULL)
        free(v->slot);
    free(v);
}

int vector_set(struct tavo_vector *v, void *item)
{
    uint32_t i;
    if (v == NULL || item == NULL)
        return -1;
    /* Takes the lowest free slot, so an index given up by vector_unset is used again. The scan
       runs past active and relies on unused slots being NULL. */
    for (i = 0; i < v->alloced && v->slot[i] != NULL; ++i) {
    }
    if (i == v->alloced) {
        /* Capacity goes 0, 4, 8, 16. */
        uint32_t grown = v->alloced ? v->alloced * 2 : 4;
        /* The result goes to a separate variable so that a failed realloc leaves the vector and
           its items intact. */
        void **slots = realloc(v->slot, grown * sizeof *slots);
        if (slots == NULL)
            return -1;
        /* realloc does not clear the added part, and the scan above would take leftover bytes for
           items. */
        memset(slots + v->alloced, 0, (grown - v->alloced) * sizeof *slots);
        v->slot = slots;
        v->alloced = grown;
    }
    v->slot[i] = item;
    if (i >= v->active)
        v->active = i + 1;
    return (int)i;
}

void *vector_lookup_index(struct tavo_vector *v, uint32_t index)
{
    /* NULL can also mean a hole below active, so a caller walking the vector must skip it and not
       stop there. */
    return v != NULL && index < v->active ? v->slot[index] : NULL;
}

void vector_unset(struct tavo_vector *v, uint32_t index)
{
    if (v == NULL || index >= v->active)
        return;
    v->slot[index] = NULL;
    /* active is one past the highest used index. With slots 0, 1 and 2 set, unsetting 1 leaves it
       at 3, and unsetting 2 then drops it to 1. */
    while (v->active > 0 && v->slot[v->active - 1] == NULL)
        --v->active;
}

void list_delete_node(struct tavo_list *list, struct tavo_listnode *node)
{
    if (list == NULL || node == NULL)
        return;
    /* A node without a neighbour on one side is that end of the list, so head or tail moves
       instead. The node must belong to this list, or its count and ends go wrong. */
    if (node->prev != NULL)
        node->prev->next = node->next;
    else
        list->head = node->next;
    if (node->next != NULL)
        node->next->prev = node->prev;
    else
        list->tail = node->prev;
    --list->count;
    free(node);
}

/* ---- stream I/O --------------------------------------------------------- */

int readn(int fd, void *buf, int nbytes)
{
    int done = 0;
    while (done < nbytes) {
        /* An interrupted read is retried. End of stream or another error, including EAGAIN on a
           non-blocking socket, ends the loop with what has arrived: 5 of 8 bytes return 5. -1
           means an error before the first byte. */
        ssize_t n = read(fd, (char *)buf + done, (size_t)(nbytes - done));
        if (n > 0)
            done += (int)n;
        else if (n == 0 || errno != EINTR)
            return done > 0 || n == 0 ? done : -1;
    }
    return done;
}

int writen(int fd, const void *buf, int nbytes)
{
    int done = 0;
    /* One deadline for the whole call, however many waits it takes: after 300 ms a further poll
       gets at most the remaining 700. */
    uint64_t give_up = now_ms() + WRITE_WAIT_MS;
    while (done < nbytes) {
        ssize_t n = write(fd, (const char *)buf + done, (size_t)(nbytes - done));
        if (n > 0) {
            done += (int)n;
        } else if (n < 0 && errno == EAGAIN) {
            struct pollfd p;
            uint64_t now = now_ms();
            p.fd = fd;
            p.events = POLLOUT;
            if (now >= give_up || poll(&p, 1, (int)(give_up - now)) <= 0) {
                /* A peer that does not drain its socket ends the call here with a short count,
                   possibly 0, not -1. Callers must compare the result with nbytes. */
                errno = ETIMEDOUT;
                return done;
            }
        } else if (n < 0 && errno != EINTR) {
            return done > 0 ? done : -1;
        }
    }
    return done;
}

/* ---- logging ------------------------------------------------------------ */

void printk_syslog_ext(int priority, const char *module, const char *level, int value,
                       const char *fmt, ...)
{
    va_list ap;
    fprintf(stderr, "<%d> %s %s %d: ", priority, module, level, value);
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

/* On, so that every log line of the library is formatted by this host. */
int pwd_policy_get_msg_debug_flag(void)
{
    return 1;
}

/* ---- message client ----------------------------------------------------- */

static struct stand_in_client *client_of(struct message_client *mc)
{
    return (struct stand_in_client *)mc;
}

struct message_client *message_client_create(struct tavo_master *master, uint32_t transport_arg,
                                             int opt3, int opt4)
{
    struct stand_in_client *c;
    (void)transport_arg;
    (void)opt3;
    (void)opt4;
    if (master == NULL || master->client != NULL)
        return NULL;
    c = calloc(1, sizeof *c);
    if (c == NULL)
        return NULL;
    /* calloc leaves 0, which is a valid descriptor number, so "not connected" has to be set
       explicitly. */
    c->visible.fd = -1;
    c->master = master;
    master->client = c;
    return &c->visible;
}

int message_client_set_style_domain(struct message_client *mc, const char *path)
{
    return mc == NULL ? -1 : copy_path(client_of(mc)->path, sizeof client_of(mc)->path, path);
}

int message_client_set_callback(struct message_client *mc, int slot, message_callback fn)
{
    if (mc == NULL || slot < 0 || slot > 3)
        return -1;
    client_of(mc)->cb[slot] = fn;
    return 0;
}

int message_client_start(struct message_client *mc)
{
    struct stand_in_client *c;
    struct sockaddr_un addr;
    int fd;
    if (mc == NULL)
        return -1;
    c = client_of(mc);
    /* Starting a connected client succeeds and changes nothing. After a stop or a disconnect it
       connects anew with the path and callbacks already set. */
    if (mc->fd >= 0)
        return 0;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, c->path, sizeof c->path);
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    /* A local connect completes at once or fails at once. */
    if (connect(fd, (struct sockaddr *)&addr, sizeof addr) < 0 || set_nonblocking(fd) < 0) {
        close(fd);
        return -1;
    }
    /* Stored only once every step has worked, so after a failure the client is still unconnected
       and can be started again. */
    mc->fd = fd;
    c->report_connected = 1; /* from the loop, never from here */
    return 0;
}

void message_client_stop(struct message_client *mc)
{
    if (mc == NULL || mc->fd < 0)
        return;
    close(mc->fd);
    mc->fd = -1;
    /* Otherwise the loop would report a connection that is already closed. */
    client_of(mc)->report_connected = 0;
}

static void client_release(struct stand_in_client *c)
{
    /* Cleared before the free so that the loop does not reach the dead client and a new one can be
       created. */
    c->master->client = NULL;
    free(c);
}

void message_client_delete(struct message_client *mc)
{
    struct stand_in_client *c;
    if (mc == NULL)
        return;
    c = client_of(mc);
    /* The socket closes at once even inside a callback. Only freeing the struct waits. */
    message_client_stop(mc);
    if (c->busy > 0)
        c->doomed = 1;
    else
        client_release(c);
}

void message_client_disconnect(struct message_client *mc, int fd)
{
    struct stand_in_client *c;
    (void)fd;
    if (mc == NULL || mc->fd < 0)
        return;
    c = client_of(mc);
    /* Stopping first means the callback sees fd -1: it may start the client again, and a nested
       disconnect returns early instead of reporting twice. */
    message_client_stop(mc);
    ++c->busy;
    if (c->cb[MESSAGE_CB_DISCONNECTED] != NULL)
        ((client_fn)c->cb[MESSAGE_CB_DISCONNECTED])(mc);
    /* When this runs inside the readable callback, busy only falls from 2 to 1, and
       client_readable does the release. */
    if (--c->busy == 0 && c->doomed)
        client_release(c);
}

/* 1 when a whole frame, an impossible header or the end of the stream is
 * waiting on fd: then the library's two reads are served at once. */
static int frame_waiting(int fd, int *at_end)
{
    unsigned char peek[FRAME_MAX];
    /* MSG_PEEK leaves the bytes in the socket for the callback to read. */
    ssize_t n = recv(fd, peek, sizeof peek, MSG_PEEK);
    unsigned length;
    *at_end = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
    if (n < FRAME_HEADER)
        return *at_end;
    /* Big-endian, and the header is included: bytes 0x01 0x20 mean 288, so the frame is ready once
       288 bytes are waiting. */
    length = (unsigned)peek[2] << 8 | peek[3];
    /* An impossible length counts as ready, so the callback gets to see it instead of waiting for
       a frame that cannot complete. */
    return length < FRAME_HEADER || length > FRAME_MAX || (unsigned)n >= length;
}

static void client_readable(struct stand_in_client *c)
{
    int at_end;
    if (!frame_waiting(c->visible.fd, &at_end))
        return;
    if (at_end) {
        message_client_disconnect(&c->visible, c->visible.fd);
        return;
    }
    ++c->busy;
    if (c->cb[MESSAGE_CB_READABLE] != NULL)
        ((client_read_fn)c->cb[MESSAGE_CB_READABLE])(&c->visible, NULL, c->visible.fd);
    if (--c->busy == 0 && c->doomed)
        client_release(c);
}

int message_client_read(struct tavo_thread *ev)
{
    struct stand_in_client *c;
    if (ev == NULL || ev->arg == NULL)
        return -1;
    c = client_of(ev->arg);
    /* Refuses an event whose descriptor is not that of the current connection. */
    if (c->visible.fd < 0 || ev->fd != c->visible.fd)
        return -1;
    /* c may have been freed when this returns, so it must not be used below. */
    client_readable(c);
    return 0;
}

static void client_connected(struct stand_in_client *c)
{
    /* Cleared before the callback, so that a reconnect made inside it can set the flag again and
       be reported in turn. */
    c->report_connected = 0;
    ++c->busy;
    if (c->cb[MESSAGE_CB_CONNECTED] != NULL)
        ((client_fn)c->cb[MESSAGE_CB_CONNECTED])(&c->visible);
    if (--c->busy == 0 && c->doomed)
        client_release(c);
}

/* ---- message server ----------------------------------------------------- */

static struct stand_in_server *server_of(struct message_server *ms)
{
    return (struct stand_in_server *)ms;
}

struct message_server *message_server_create(struct tavo_master *master, const char *path,
                                             int opt3, int opt4)
{
    struct stand_in_server *s;
    (void)opt3;
    (void)opt4;
    if (master == NULL || master->server != NULL)
        return NULL;
    s = calloc(1, sizeof *s);
    if (s == NULL)
        return NULL;
    s->master = master;
    s->listen_fd = -1;
    /* Without a path until one is set (the library passes none for a
     * listener it would adopt). */
    if (path != NULL && copy_path(s->path, sizeof s->path, path) < 0) {
        free(s);
        return NULL;
    }
    /* Registered last, so a refused path leaves the master free for another attempt. */
    master->server = s;
    return &s->visible;
}

int message_server_set_style_domain(struct message_server *ms, const char *path)
{
    return ms == NULL ? -1 : copy_path(server_of(ms)->path, sizeof server_of(ms)->path, path);
}

int message_server_set_callback(struct message_server *ms, int slot, message_callback fn)
{
    if (ms == NULL || slot < 0 || slot > 3)
        return -1;
    server_of(ms)->cb[slot] = fn;
    return 0;
}

/* mkdir -p of the directories above path, owner only. */
static int make_parents(const char *path)
{
    char dir[sizeof(((struct sockaddr_un *)0)->sun_path)];
    char *p;
    if (copy_path(dir, sizeof dir, path) < 0)
        return -1;
    /* Starts after the first character so that a leading slash does not yield an empty name.
       "/run/a/b.sock" is cut at each later slash, making "/run" and "/run/a"; the last component
       is left for bind. Directories that exist are accepted. */
    for (p = dir + 1; *p != '\0'; ++p) {
        if (*p != '/')
            continue;
        *p = '\0';
        if (mkdir(dir, 0700) < 0 && errno != EEXIST)
            return -1;
        *p = '/';
    }
    return 0;
}

int message_server_start(struct message_server *ms)
{
    struct stand_in_server *s;
    struct sockaddr_un addr;
    int fd;
    if (ms == NULL)
        return -1;
    s = server_of(ms);
    if (s->listen_fd >= 0)
        return 0;
    if (make_parents(s->path) < 0)
        return -1;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, s->path, sizeof s->path);
    /* bind fails when the name exists, as it does after a run that left its socket file behind. A
       missing file is the normal case, so the result is ignored. */
    unlink(s->path);
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, (struct sockaddr *)&addr, sizeof addr) < 0 || listen(fd, 8) < 0 ||
        set_nonblocking(fd) < 0) {
        close(fd);
        return -1;
    }
    s->listen_fd = fd;
    return 0;
}

static int entry_index(const struct stand_in_entry *e)
{
    int i;
    for (i = 0; i < MAX_ENTRIES; ++i) {
        if (e->server->entries[i] == e)
            return i;
    }
    return -1;
}

static void entry_release(struct stand_in_entry *e)
{
    /* The slot is emptied before the free so that neither the loop nor message_server_delete meets
       a dead entry. */
    int i = entry_index(e);
    if (i >= 0)
        e->server->entries[i] = NULL;
    if (e->visible.fd >= 0)
        close(e->visible.fd);
    free(e);
}

/* The entry is gone: slot 1 once, then closed and released. */
static void entry_gone(struct stand_in_entry *e)
{
    struct stand_in_server *s = e->server;
    /* With busy raised, a message_entry_free from the callback only marks the entry, which leaves
       the release below as the single one. The descriptor is still open during the callback. */
    ++e->busy;
    if (s->cb[MESSAGE_CB_DISCONNECTED] != NULL)
        ((entry_gone_fn)s->cb[MESSAGE_CB_DISCONNECTED])(&s->visible, &e->visible);
    --e->busy;
    entry_release(e);
}

void message_entry_free(struct message_entry *me)
{
    struct stand_in_entry *e = (struct stand_in_entry *)me;
    if (me == NULL)
        return;
    if (e->busy > 0) {
        e->doomed = 1; /* released once the callback returns */
        return;
    }
    entry_release(e);
}

void message_server_delete(struct message_server *ms)
{
    struct stand_in_server *s;
    int i;
    if (ms == NULL)
        return;
    s = server_of(ms);
    if (s->listen_fd >= 0) {
        close(s->listen_fd);
        unlink(s->path);
    }
    /* Each remaining entry still gets its disconnected callback, so this must come before the
       server itself is freed. */
    for (i = 0; i < MAX_ENTRIES; ++i) {
        if (s->entries[i] != NULL)
            entry_gone(s->entries[i]);
    }
    s->master->server = NULL;
    free(s);
}

static void entry_call(struct stand_in_entry *e, int slot)
{
    struct stand_in_server *s = e->server;
    ++e->busy;
    if (s->cb[slot] != NULL)
        ((entry_fn)s->cb[slot])(&s->visible, &e->visible, e->visible.fd);
    /* Covers a callback that freed its own entry. Callers must not use e after this function. */
    if (--e->busy == 0 && e->doomed)
        entry_release(e);
}

static void server_accept(struct stand_in_server *s)
{
    struct stand_in_entry *e;
    int i = 0;
    int fd = accept(s->listen_fd, NULL, NULL);
    if (fd < 0)
        return;
    while (i < MAX_ENTRIES && s->entries[i] != NULL)
        ++i;
    /* With the table full, the connection is accepted and closed at once. Left in the backlog, it
       would keep the listener readable on every loop step. */
    e = i < MAX_ENTRIES ? calloc(1, sizeof *e) : NULL;
    if (e == NULL || set_nonblocking(fd) < 0) {
        free(e);
        close(fd);
        return;
    }
    e->visible.fd = fd;
    e->server = s;
    /* Entered in the table before the callback runs, because entry_release looks the entry up
       there if the callback frees it. */
    s->entries[i] = e;
    entry_call(e, MESSAGE_CB_CONNECTED);
}

static void entry_readable(struct stand_in_entry *e)
{
    int at_end;
    if (!frame_waiting(e->visible.fd, &at_end))
        return;
    if (at_end)
        entry_gone(e);
    else
        entry_call(e, MESSAGE_CB_READABLE);
}

/* ---- the loop ----------------------------------------------------------- */

int stand_in_run_once(struct tavo_master *m, int timeout_ms)
{
    struct pollfd fds[MAX_EVENTS + MAX_ENTRIES + 2];
    void *owner[MAX_EVENTS + MAX_ENTRIES + 2];
    int kind[MAX_EVENTS + MAX_ENTRIES + 2]; /* 0 listener, 1 entry, 2 client, 3 write */
    nfds_t n = 0, i;
    uint64_t now = now_ms();
    int wait = timeout_ms;
    int ready;

    /* Comes before timers and sockets and without waiting, so the connected callback runs before
       any frame is delivered. */
    if (m->client != NULL && m->client->report_connected) {
        client_connected(m->client);
        return 1;
    }
    for (i = 0; i < MAX_EVENTS; ++i) {
        struct tavo_thread *ev = m->armed[i];
        if (ev == NULL)
            continue;
        if (ev->kind == 0) {
            uint64_t due = ev->deadline_ns / 1000000u;
            /* The first due timer in slot order fires, not necessarily the one with the earliest
               deadline. */
            if (due <= now) {
                fire(ev);
                return 1;
            }
            /* Shortens the wait to the nearest timer: a timeout of 500 with timers due in 200 and
               300 waits 200. A negative timeout would block without end, so any timer replaces it.
               The poll then returns 0 and the timer fires on the next call. */
            if (wait < 0 || due - now < (uint64_t)wait)
                wait = (int)(due - now);
        } else {
            fds[n].fd = ev->fd;
            fds[n].events = POLLOUT;
            owner[n] = ev;
            /* These numbers pick the handler below and are separate from ev->kind, where a write
               event is 1. */
            kind[n++] = 3;
        }
    }
    if (m->server != NULL && m->server->listen_fd >= 0) {
        fds[n].fd = m->server->listen_fd;
        fds[n].events = POLLIN;
        owner[n] = m->server;
        kind[n++] = 0;
        for (i = 0; i < MAX_ENTRIES; ++i) {
            if (m->server->entries[i] == NULL)
                continue;
            fds[n].fd = m->server->entries[i]->visible.fd;
            fds[n].events = POLLIN;
            owner[n] = m->server->entries[i];
            kind[n++] = 1;
        }
    }
    if (m->client != NULL && m->client->visible.fd >= 0) {
        fds[n].fd = m->client->visible.fd;
        fds[n].events = POLLIN;
        owner[n] = m->client;
        kind[n++] = 2;
    }
    ready = poll(fds, n, wait);
    /* A signal during the wait counts as nothing ready, not as a failure. */
    if (ready <= 0)
        return ready < 0 && errno != EINTR ? -1 : 0;
    for (i = 0; i < n; ++i) {
        /* poll also sets POLLHUP and POLLERR unasked, so any bit counts. The read handlers then
           find the end of the stream through frame_waiting. */
        if (fds[i].revents == 0)
            continue;
        switch (kind[i]) {
        case 0: server_accept(owner[i]); break;
        case 1: entry_readable(owner[i]); break;
        case 2: client_readable(owner[i]); break;
        default: fire(owner[i]); break;
        }
        /* Stops after one handler because its callbacks may free entries, events or the client
           that later owner records point to. What is still ready shows up in the next poll. Array
           order sets the priority: write events, listener, entries, client. */
        return 1;
    }
    return 0;
}
