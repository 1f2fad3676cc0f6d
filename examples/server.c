/* A minimal pwd_policy server: gives every client an id and answers each
 * configuration message with the record it sent.  Listens on
 * $TMPDIR/libpub/pwd_policy/.pwd_policy_serv until SIGINT or SIGTERM. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include "pwd_policy.h"
#include "tavo.h"

/* Runs a server from callbacks on one event loop: main sets up the client-id registry and the
   listener, on_service registers a client and on_cfg_info echoes its records. The loop pointer is
   global because a signal handler gets no argument to carry it. */
static struct tavo_master *g_master;

/* Only asks the loop to stop; the cleanup is left to main, after tavo_master_run returns. */
static void on_signal(int sig)
{
    (void)sig;
    tavo_master_stop(g_master);
}

static int32_t on_service(uint8_t **cursor, uint16_t *remain, pwd_policy_msg_header *header,
                          void *conn, void *arg)
{
    pwd_policy_mse *mse = conn;
    pwd_policy_service svc;
    int32_t id;
    (void)arg;
    if (pwd_policy_decode_service(cursor, remain, &svc) < 0)
        return PWD_POLICY_ERR_DECODE;
    pwd_policy_server_set_version(mse, svc.version);
    pwd_policy_server_set_protocol(mse, svc.protocol_id);
    pwd_policy_server_set_service(mse, PWD_POLICY_SERVICE_PWD);
    id = pwd_policy_server_get_client_id(&svc, mse); /* keeps a valid claim */
    if (id < 0)
        return id;
    /* The decoded request doubles as the reply: the id is the one field changed here, after
       negative results have been returned as errors. */
    svc.client_id = (uint32_t)id;
    return pwd_policy_server_send_service(mse, header->msg_id, &svc);
}

static int32_t on_cfg_info(uint8_t **cursor, uint16_t *remain, pwd_policy_msg_header *header,
                           void *conn, void *arg)
{
    pwd_policy_msg_cfg_info info;
    (void)arg;
    if (pwd_policy_decode_msg_cfg_info(cursor, remain, &info) < 0)
        return PWD_POLICY_ERR_DECODE;
    printf("cfg_info: msg_type=%d msg_value=%d\n", info.msg_type, info.msg_value);
    /* Output to a pipe or file is fully buffered, so without the flush the line would show up
       late. */
    fflush(stdout);
    return pwd_policy_server_send_cfg_info_reply(conn, header->msg_id, &info,
                                                 PWD_POLICY_MSG_CFG_INFO);
}

int main(void)
{
    const char *tmp = getenv("TMPDIR");
    char path[PWD_POLICY_SERV_PATH_SIZE];
    pwd_policy_server server = {0};
    struct message_server *ms;
    int n = snprintf(path, sizeof path, "%s%s", tmp ? tmp : "/tmp", PWD_POLICY_SERV_PATH_SUFFIX);

    /* snprintf returns the length it wanted to write, without the final null. A result equal to
       the buffer size therefore already means that one character was cut off. */
    if (n < 0 || (size_t)n >= sizeof path)
        return 1;
    g_master = tavo_master_create();
    if (g_master == NULL)
        return 1;
    server.master = g_master;
    server.mse_vector = vector_init(16); /* the client-id registry */
    pwd_policy_server_set_callback(&server, PWD_POLICY_MSG_SERVICE, on_service, &server);
    pwd_policy_server_set_callback(&server, PWD_POLICY_MSG_CFG_INFO, on_cfg_info, &server);
    /* Without a registry no listener is opened, so a null ms stands for either failure. */
    ms = server.mse_vector ? pwd_policy_server_add_message_handler(g_master, path, 0, 0) : NULL;
    if (ms == NULL) {
        fprintf(stderr, "cannot listen on %s\n", path);
    } else {
        ms->user = &server; /* before the loop accepts anyone */
        /* Installed only once g_master is set, as the handler uses it unchecked. */
        signal(SIGINT, on_signal);
        signal(SIGTERM, on_signal);
        printf("listening on %s\n", path);
        fflush(stdout);
        tavo_master_run(g_master);
        /* Comes before vector_free, so that the registry outlives the entries. */
        pwd_policy_server_del_message_handler(ms); /* frees every entry */
    }
    if (server.mse_vector)
        vector_free(server.mse_vector);
    tavo_master_destroy(g_master);
    /* ms has been deleted by now and is only compared with null. */
    return ms == NULL;
}
