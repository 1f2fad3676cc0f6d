/* A program that defines functions named as tavo's: writen, a generic name
 * of the host interface, and pwd_policy_set_msg_debug_flag, which tavo
 * itself calls (tavo_debug_flag_from_env).  tavo's calls of its own
 * functions stay inside tavo, and its transport works beside the program's
 * writen; the library's calls of its host (the client's writen of each
 * frame) reach the program's, as they would reach a device's own host.
 * One process, one master: a server and a client, one round trip.  Exit 0 when everything holds, else 1 with the
 * reason. */
#define _GNU_SOURCE /* mkdtemp, setenv */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pwd_policy.h"
#include "tavo.h"

static int g_writen_calls;
static int g_switch_calls;

/* Moves the bytes like tavo's writen, counting the calls. */
int writen(int fd, const void *buf, int nbytes)
{
    const char *p = buf;
    int done = 0;
    ++g_writen_calls;
    while (done < nbytes) {
        ssize_t r = send(fd, p + done, (size_t)(nbytes - done), MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        done += (int)r;
    }
    return done;
}

/* The program's own switch of the same name: tavo must not call it. */
void pwd_policy_set_msg_debug_flag(int on)
{
    (void)on;
    ++g_switch_calls;
}

struct run {
    struct tavo_master *master;
    pwd_policy_client *pc;
    int replies;
};

static int32_t on_service(uint8_t **cursor, uint16_t *remain, pwd_policy_msg_header *header,
                          void *conn, void *arg)
{
    pwd_policy_service svc;
    int32_t id;
    (void)arg;
    if (pwd_policy_decode_service(cursor, remain, &svc) < 0)
        return PWD_POLICY_ERR_DECODE;
    pwd_policy_server_set_protocol(conn, svc.protocol_id);
    pwd_policy_server_set_service(conn, PWD_POLICY_SERVICE_PWD);
    id = pwd_policy_server_get_client_id(&svc, conn);
    if (id < 0)
        return id;
    svc.client_id = (uint32_t)id;
    return pwd_policy_server_send_service(conn, header->msg_id, &svc);
}

static int32_t on_cfg_info(uint8_t **cursor, uint16_t *remain, pwd_policy_msg_header *header,
                           void *conn, void *arg)
{
    pwd_policy_msg_cfg_info info;
    (void)arg;
    if (pwd_policy_decode_msg_cfg_info(cursor, remain, &info) < 0)
        return PWD_POLICY_ERR_DECODE;
    return pwd_policy_server_send_cfg_info_reply(conn, header->msg_id, &info,
                                                 PWD_POLICY_MSG_CFG_INFO);
}

static int32_t on_service_reply(uint8_t **cursor, uint16_t *remain,
                                pwd_policy_msg_header *header, void *conn, void *arg)
{
    struct run *run = arg;
    (void)cursor;
    (void)remain;
    (void)header;
    (void)conn;
    return pwd_policy_client_send_cfg_info_msg(run->pc, 1, 8);
}

static int32_t on_cfg_reply(uint8_t **cursor, uint16_t *remain, pwd_policy_msg_header *header,
                            void *conn, void *arg)
{
    struct run *run = arg;
    (void)cursor;
    (void)remain;
    (void)header;
    (void)conn;
    ++run->replies;
    tavo_master_stop(run->master);
    return 0;
}

static int on_timeout(struct tavo_thread *ev)
{
    tavo_master_stop(((struct run *)ev->arg)->master);
    return 0;
}

int main(void)
{
    char dir[] = "/tmp/pwd_policy_namesake.XXXXXX";
    char path[PWD_POLICY_SERV_PATH_SIZE];
    pwd_policy_server server = {0};
    struct message_server *ms = NULL;
    struct tavo_thread timeout = {0};
    struct run run = {NULL, NULL, 0};
    int status = 1;
    int switch_on;

    if (mkdtemp(dir) == NULL || setenv("TMPDIR", dir, 1) != 0)
        return 1;
    snprintf(path, sizeof path, "%s%s", dir, PWD_POLICY_SERV_PATH_SUFFIX);

    /* tavo's own call of the switch (the environment says on). */
    setenv("PWD_POLICY_DEBUG", "1", 1);
    tavo_debug_flag_from_env();
    switch_on = pwd_policy_get_msg_debug_flag();
    unsetenv("PWD_POLICY_DEBUG");
    tavo_debug_flag_from_env(); /* off again, by tavo's own call */

    run.master = tavo_master_create();
    server.master = run.master;
    server.mse_vector = vector_init(4);
    pwd_policy_server_set_callback(&server, PWD_POLICY_MSG_SERVICE, on_service, &server);
    pwd_policy_server_set_callback(&server, PWD_POLICY_MSG_CFG_INFO, on_cfg_info, &server);
    if (run.master != NULL && server.mse_vector != NULL)
        ms = pwd_policy_server_add_message_handler(run.master, path, 0, 0);
    if (ms != NULL) {
        ms->user = &server;
        run.pc = pwd_policy_client_create(run.master);
    }
    if (run.pc != NULL) {
        pwd_policy_client_set_callback(run.pc, PWD_POLICY_MSG_SERVICE_REPLY, on_service_reply,
                                       &run);
        pwd_policy_client_set_callback(run.pc, PWD_POLICY_MSG_CFG_INFO, on_cfg_reply, &run);
        pwd_policy_client_set_service(run.pc, PWD_POLICY_SERVICE_PWD, 0, 0);
        tavo_thread_insert_timer(run.master, &timeout, on_timeout, &run, 10, 0);
        pwd_policy_client_start(run.pc);
        tavo_master_run(run.master);
        tavo_thread_cancel(&timeout);
        pwd_policy_client_delete(run.pc);
    }
    pwd_policy_set_msg_debug_flag(0); /* the program's own */

    if (run.replies != 1)
        fprintf(stderr, "no round trip (%d replies)\n", run.replies);
    else if (g_switch_calls != 1)
        fprintf(stderr, "tavo called the program's pwd_policy_set_msg_debug_flag %d times\n",
                g_switch_calls - 1);
    else if (!switch_on)
        fprintf(stderr, "tavo_debug_flag_from_env did not set tavo's own switch\n");
    else if (g_writen_calls != 2)
        fprintf(stderr, "the client's 2 frames went through the program's writen %d times\n",
                g_writen_calls);
    else {
        printf("round trip through the program's writen (%d frames); tavo's own calls stayed "
               "in tavo\n", g_writen_calls);
        status = 0;
    }
    if (ms != NULL)
        pwd_policy_server_del_message_handler(ms);
    if (server.mse_vector != NULL)
        vector_free(server.mse_vector);
    if (run.master != NULL)
        tavo_master_destroy(run.master);
    unlink(path);
    snprintf(path, sizeof path, "%s/libpub/pwd_policy", dir);
    rmdir(path);
    snprintf(path, sizeof path, "%s/libpub", dir);
    rmdir(path);
    rmdir(dir);
    return status;
}
