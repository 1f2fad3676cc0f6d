/* A client and a server of the library on the stand-in host, in one
 * process: the client registers and gets its id, sends a configuration
 * record and gets it back; a raw peer of another group (as root: the uid
 * must be what the entry records) registers, sends a burst of requests
 * without reading, so that the server queues the replies past the soft
 * limit (the host has no reading switch), and then reads every one in
 * order; the application ends the raw peer's connection with
 * pwd_policy_server_del_mse; an inherited listener is refused (the host
 * cannot adopt one); then the server is deleted while the client's
 * connection is live (the host reports the entry gone and the library frees
 * it) and the client after it.  Every wait is bounded by loop steps and
 * time.  Exit 0 when all of it happened. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "pwd_policy.h"
#include "stand_in_host.h"

/* Each wait starts its own clock, so the limit holds for one wait, not for the whole run. The time
   is checked between loop steps of 10 or 50 ms. */
#define BOUND_MS 5000

/* What the client's callbacks record and run_until's predicates poll. It starts zeroed, and zero
   means "nothing yet", which works because registered ids start at 1. */
struct seen {
    uint32_t client_id;
    int cfg_replies;
    pwd_policy_msg_cfg_info cfg;
};

/* Registers the connection that sent the request: notes its protocol and service on the entry,
   obtains an id, and returns the same record with the id filled in. The reply repeats the
   request's message id. */
static int32_t server_on_service(uint8_t **cursor, uint16_t *remain,
                                 pwd_policy_msg_header *header, void *conn, void *arg)
{
    pwd_policy_mse *mse = conn;
    pwd_policy_service svc;
    int32_t id;
    (void)arg;
    if (pwd_policy_decode_service(cursor, remain, &svc) < 0)
        return PWD_POLICY_ERR_DECODE;
    /* queued_burst later names its peer to pwd_policy_server_del_mse by this protocol number, so
       it has to be the one from the request. */
    pwd_policy_server_set_protocol(mse, svc.protocol_id);
    pwd_policy_server_set_service(mse, PWD_POLICY_SERVICE_PWD);
    id = pwd_policy_server_get_client_id(&svc, mse);
    /* A negative result is an error code and must be returned before the cast below, which would
       turn it into a huge id. */
    if (id < 0)
        return id;
    svc.client_id = (uint32_t)id;
    return pwd_policy_server_send_service(mse, header->msg_id, &svc);
}

/* Echoes the record under the request's own message id. queued_burst depends on both coming back
   unchanged to tell the order of the replies. */
static int32_t server_on_cfg_info(uint8_t **cursor, uint16_t *remain,
                                  pwd_policy_msg_header *header, void *conn, void *arg)
{
    pwd_policy_msg_cfg_info info;
    (void)arg;
    if (pwd_policy_decode_msg_cfg_info(cursor, remain, &info) < 0)
        return PWD_POLICY_ERR_DECODE;
    return pwd_policy_server_send_cfg_info_reply(conn, header->msg_id, &info,
                                                 PWD_POLICY_MSG_CFG_INFO);
}

/* On the client side conn is a pwd_policy_client_handler, not an entry as in the server's
   callbacks. Storing the id in seen is what ends the registration wait in main. */
static int32_t client_on_service_reply(uint8_t **cursor, uint16_t *remain,
                                       pwd_policy_msg_header *header, void *conn, void *arg)
{
    pwd_policy_client_handler *handler = conn;
    struct seen *seen = arg;
    pwd_policy_service svc;
    (void)header;
    if (pwd_policy_decode_service(cursor, remain, &svc) < 0)
        return PWD_POLICY_ERR_DECODE;
    pwd_policy_client_id_set(handler->pc, &svc);
    seen->client_id = svc.client_id;
    return 0;
}

static int32_t client_on_cfg_info(uint8_t **cursor, uint16_t *remain,
                                  pwd_policy_msg_header *header, void *conn, void *arg)
{
    struct seen *seen = arg;
    (void)header;
    (void)conn;
    if (pwd_policy_decode_msg_cfg_info(cursor, remain, &seen->cfg) < 0)
        return PWD_POLICY_ERR_DECODE;
    /* Counted after the decode succeeded, so a nonzero count means that seen->cfg holds a complete
       record. */
    ++seen->cfg_replies;
    return 0;
}

static long elapsed_ms(const struct timespec *since)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since->tv_sec) * 1000L + (now.tv_nsec - since->tv_nsec) / 1000000L;
}

#define BURST 20000
#define BURST_PROTOCOL 9u
/* Far below what the burst's replies hold; the hard limit far above. */
#define BURST_SOFT_LIMIT 4096u
#define BURST_HARD_LIMIT (16u * 1024u * 1024u)
/* The raw peer's group when the process may change it: not its uid. */
#define OTHER_GID 4242u

/* Stores the low bytes of value in network order, filling from the last byte backwards: 24 in two
   bytes becomes 00 18 (hex). Higher bits that do not fit are dropped. */
static void put_be(unsigned char *at, uint32_t value, int bytes)
{
    int i;
    for (i = bytes - 1; i >= 0; --i) {
        at[i] = (unsigned char)(value & 0xFFu);
        value >>= 8;
    }
}

/* The inverse of put_be: 00 18 (hex) gives 0 << 8 | 0x18 = 24. More than four bytes would push the
   first ones out of the result. */
static uint32_t get_be(const unsigned char *at, int bytes)
{
    uint32_t value = 0;
    int i;
    for (i = 0; i < bytes; ++i)
        value = value << 8 | at[i];
    return value;
}

/* Writes len bytes on the non-blocking fd, running the loop while the
 * socket is full. */
static int send_running(struct tavo_master *m, int fd, const unsigned char *buf, size_t len)
{
    struct timespec start;
    size_t done = 0;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (done < len) {
        /* The server runs in this same process, so a blocking send would stop the loop that
           empties the socket. MSG_NOSIGNAL turns a closed peer into an error return instead of a
           SIGPIPE that ends the test. */
        ssize_t n = send(fd, buf + done, len - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
            done += (size_t)n;
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            return -1;
        else if (elapsed_ms(&start) > BOUND_MS || stand_in_run_once(m, 10) < 0)
            return -1;
    }
    return 0;
}

/* Reads len bytes, running the loop meanwhile: 0; -1 at the end of the
 * stream or on an error; -2 after BOUND_MS. */
static int recv_running(struct tavo_master *m, int fd, unsigned char *buf, size_t len)
{
    struct timespec start;
    size_t done = 0;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (done < len) {
        /* The requested length is above zero here, so a result of 0 can only mean that the other
           side closed the stream. */
        ssize_t n = recv(fd, buf + done, len - done, MSG_DONTWAIT);
        if (n > 0)
            done += (size_t)n;
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            return -1;
        else if (elapsed_ms(&start) > BOUND_MS || stand_in_run_once(m, 10) < 0)
            return -2;
    }
    return 0;
}

/* Connects fd as a process whose uid differs from its gid, when it can: the
 * kernel records the effective ids at connect. */
static int connect_as_other_group(int fd, const struct sockaddr_un *addr)
{
    gid_t own = getegid();
    int other = geteuid() == 0 && getuid() != OTHER_GID;
    int r;
    if (other && setegid(OTHER_GID) < 0)
        return -1;
    r = connect(fd, (const struct sockaddr *)addr, sizeof *addr);
    if (other && setegid(own) < 0)
        return -1;
    if (!other && getuid() == getgid())
        printf("stand-in host: not root and uid = gid, the peer's uid is not told from "
               "its gid\n");
    return r;
}

/* Client ids are registry indexes plus one: id 1 is slot 0, and id 0 belongs to nobody. It must be
   ruled out first, because 0 - 1 wraps to the largest unsigned value. The result is NULL for an
   emptied slot too. */
static pwd_policy_mse *entry_of(const pwd_policy_server *server, uint32_t client_id)
{
    const struct tavo_vector *v = server->mse_vector;
    return client_id != 0 && client_id - 1 < v->active ? v->slot[client_id - 1] : NULL;
}

/* A peer on the socket itself registers, sends BURST requests without
 * reading until the server has read them all (the replies wait in its
 * queue), then reads them in order; pwd_policy_server_del_mse ends it. */
static int queued_burst(struct tavo_master *m, const char *path, pwd_policy_server *server)
{
    struct sockaddr_un addr;
    unsigned char frame[24];
    unsigned char *requests = NULL, *replies = NULL;
    pwd_policy_mse *mse;
    uint32_t id, i, max_queued = 0, max_bytes = 0;
    struct timespec start;
    int status = -1;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);

    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    if (fd < 0 || connect_as_other_group(fd, &addr) < 0) {
        fprintf(stderr, "FAIL: the raw peer cannot connect\n");
        goto out;
    }
    memset(frame, 0, sizeof frame);
    put_be(frame, PWD_POLICY_MSG_SERVICE, 2);
    put_be(frame + 2, 24, 2);
    put_be(frame + 4, 1, 4);
    put_be(frame + 8 + 4, BURST_PROTOCOL, 4);
    put_be(frame + 8 + 12, PWD_POLICY_SERVICE_PWD, 4);
    if (send_running(m, fd, frame, sizeof frame) < 0 || recv_running(m, fd, frame, 24) < 0) {
        fprintf(stderr, "FAIL: the raw peer is not registered\n");
        goto out;
    }
    id = get_be(frame + 8 + 8, 4);
    mse = entry_of(server, id);
    if (mse == NULL || mse->uid != (uint32_t)getuid()) {
        fprintf(stderr, "FAIL: the raw peer's entry (id %u) does not know its user\n",
                (unsigned)id);
        goto out;
    }

    requests = malloc((size_t)BURST * 16);
    replies = malloc((size_t)BURST * 16);
    if (requests == NULL || replies == NULL)
        goto out;
    for (i = 0; i < BURST; ++i) {
        unsigned char *f = requests + (size_t)i * 16;
        put_be(f, PWD_POLICY_MSG_CFG_INFO, 2);
        put_be(f + 2, 16, 2);
        put_be(f + 4, i + 2, 4);
        put_be(f + 8, 7, 4);
        put_be(f + 12, i, 4);
    }
    if (send_running(m, fd, requests, (size_t)BURST * 16) < 0) {
        fprintf(stderr, "FAIL: the burst was not taken\n");
        goto out;
    }
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (mse->stats.recv_cnt[PWD_POLICY_MSG_CFG_INFO] < BURST) {
        if (mse->queued_frames > max_queued)
            max_queued = mse->queued_frames;
        if (mse->queued_bytes > max_bytes)
            max_bytes = mse->queued_bytes;
        if (elapsed_ms(&start) > BOUND_MS || stand_in_run_once(m, 10) < 0) {
            fprintf(stderr, "FAIL: the server read %u of %d requests\n",
                    (unsigned)mse->stats.recv_cnt[PWD_POLICY_MSG_CFG_INFO], BURST);
            goto out;
        }
    }
    if (mse->queued_frames > max_queued)
        max_queued = mse->queued_frames;
    if (mse->queued_bytes > max_bytes)
        max_bytes = mse->queued_bytes;
    if (max_bytes <= BURST_SOFT_LIMIT) {
        fprintf(stderr, "FAIL: the queue held %u bytes, never past its soft limit\n",
                (unsigned)max_bytes);
        goto out;
    }
    if (recv_running(m, fd, replies, (size_t)BURST * 16) < 0) {
        fprintf(stderr, "FAIL: the burst's replies did not all come\n");
        goto out;
    }
    for (i = 0; i < BURST; ++i) {
        const unsigned char *f = replies + (size_t)i * 16;
        if (get_be(f + 4, 4) != i + 2 || get_be(f + 12, 4) != i) {
            fprintf(stderr, "FAIL: reply %u out of order\n", (unsigned)i);
            goto out;
        }
    }

    pwd_policy_server_del_mse(BURST_PROTOCOL, server);
    if (entry_of(server, id) != NULL || recv_running(m, fd, frame, 1) != -1) {
        fprintf(stderr, "FAIL: del_mse did not end the raw peer's connection\n");
        goto out;
    }
    printf("stand-in host: %d replies queued (up to %u, %u bytes at once) and read in order\n",
           BURST, (unsigned)max_queued, (unsigned)max_bytes);
    status = 0;
out:
    free(requests);
    free(replies);
    if (fd >= 0)
        close(fd);
    return status;
}

/* Without the host's adopt operation an inherited listener cannot be
 * served: refused, the descriptor still the caller's. */
static int inherited_refused(struct tavo_master *m, const char *dir)
{
    struct sockaddr_un addr;
    struct message_server *ms;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    int status = -1;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (fd < 0 || snprintf(addr.sun_path, sizeof addr.sun_path, "%s/inherited", dir) >=
                      (int)sizeof addr.sun_path)
        goto out;
    unlink(addr.sun_path);
    if (bind(fd, (struct sockaddr *)&addr, sizeof addr) < 0 || listen(fd, 4) < 0)
        goto out;
    ms = pwd_policy_server_add_inherited_handler(m, fd, 0, 0);
    if (ms != NULL) {
        fprintf(stderr, "FAIL: a host without adopt served an inherited listener\n");
        pwd_policy_server_del_message_handler(ms);
        goto out;
    }
    if (fcntl(fd, F_GETFD) < 0) {
        fprintf(stderr, "FAIL: the refused listener was closed\n");
        goto out;
    }
    status = 0;
out:
    if (fd >= 0)
        close(fd);
    unlink(addr.sun_path);
    return status;
}

static int registered(const struct seen *seen) { return seen->client_id != 0; }
static int answered(const struct seen *seen) { return seen->cfg_replies != 0; }

/* Runs the loop until done(seen) or BOUND_MS pass. */
static int run_until(struct tavo_master *m, const struct seen *seen,
                     int (*done)(const struct seen *), const char *what)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    /* The predicate is tested first, so a condition that already holds succeeds without a loop
       step. */
    while (!done(seen)) {
        if (elapsed_ms(&start) > BOUND_MS || stand_in_run_once(m, 50) < 0) {
            fprintf(stderr, "FAIL: no %s within %d ms\n", what, BOUND_MS);
            return -1;
        }
    }
    return 0;
}

int main(void)
{
    const char *tmp = getenv("TMPDIR");
    char path[PWD_POLICY_SERV_PATH_SIZE];
    struct seen seen = {0, 0, {0, 0}};
    pwd_policy_server server = {0};
    struct tavo_master *master = stand_in_master_create();
    struct message_server *ms = NULL;
    pwd_policy_client *pc = NULL;
    int status = 1;

    if (master == NULL || tmp == NULL ||
        snprintf(path, sizeof path, "%s%s", tmp, PWD_POLICY_SERV_PATH_SUFFIX) >= (int)sizeof path)
        goto out;
    /* First, while the master has no server: this host holds one. */
    if (inherited_refused(master, tmp) < 0)
        goto out;
    server.master = master;
    server.mse_vector = stand_in_vector_create();
    pwd_policy_server_set_callback(&server, PWD_POLICY_MSG_SERVICE, server_on_service, &server);
    pwd_policy_server_set_callback(&server, PWD_POLICY_MSG_CFG_INFO, server_on_cfg_info, &server);
    ms = server.mse_vector ? pwd_policy_server_add_message_handler(master, path, 0, 0) : NULL;
    if (ms == NULL) {
        fprintf(stderr, "FAIL: the server does not listen on %s\n", path);
        goto out;
    }
    ms->user = &server;
    {
        pwd_policy_queue_limits limits = {0};
        limits.soft = BURST_SOFT_LIMIT;
        limits.hard = BURST_HARD_LIMIT;
        if (pwd_policy_server_set_queue_limits(ms, &limits) != 0) {
            fprintf(stderr, "FAIL: the queue limits are refused\n");
            goto out;
        }
    }

    pc = pwd_policy_client_create(master);
    if (pc == NULL || pwd_policy_client_set_service(pc, PWD_POLICY_SERVICE_PWD, 0, 0) != 0) {
        fprintf(stderr, "FAIL: no client\n");
        goto out;
    }
    pwd_policy_client_set_callback(pc, PWD_POLICY_MSG_SERVICE_REPLY, client_on_service_reply,
                                   &seen);
    pwd_policy_client_set_callback(pc, PWD_POLICY_MSG_CFG_INFO, client_on_cfg_info, &seen);
    pwd_policy_client_start(pc);

    if (run_until(master, &seen, registered, "registration") < 0)
        goto out;
    if (seen.client_id != 1) {
        fprintf(stderr, "FAIL: client id %u, expected 1\n", (unsigned)seen.client_id);
        goto out;
    }
    if (pwd_policy_client_send_cfg_info_msg(pc, 7, 42) != 0) {
        fprintf(stderr, "FAIL: the configuration record was not sent\n");
        goto out;
    }
    if (run_until(master, &seen, answered, "reply") < 0)
        goto out;
    if (seen.cfg_replies != 1 || seen.cfg.msg_type != 7 || seen.cfg.msg_value != 42) {
        fprintf(stderr, "FAIL: reply %d: %d/%d, expected one of 7/42\n", seen.cfg_replies,
                (int)seen.cfg.msg_type, (int)seen.cfg.msg_value);
        goto out;
    }
    if (pc->stats.recv_cnt[PWD_POLICY_MSG_SERVICE_REPLY] != 1 ||
        pc->stats.send_cnt[PWD_POLICY_MSG_CFG_INFO] != 1) {
        fprintf(stderr, "FAIL: the client's counters do not show the round trip\n");
        goto out;
    }

    if (queued_burst(master, path, &server) < 0)
        goto out;

    /* The live entry is reported gone by the host; the library frees it and
     * empties its registry slot (the leak checker sees it otherwise). */
    pwd_policy_server_del_message_handler(ms);
    ms = NULL;
    if (server.mse_vector->active != 0) {
        fprintf(stderr, "FAIL: deleting the server left %u registry slots\n",
                (unsigned)server.mse_vector->active);
        goto out;
    }
    status = 0;
    printf("stand-in host: round trip passed\n");
out:
    pwd_policy_client_delete(pc);
    pwd_policy_server_del_message_handler(ms);
    stand_in_vector_free(server.mse_vector);
    stand_in_master_destroy(master);
    return status;
}
