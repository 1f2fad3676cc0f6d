/* A minimal pwd_policy client: registers with the server, sends one
 * configuration message, prints the reply and exits (0), or gives up after
 * five seconds (1).  The server path is $TMPDIR/libpub/pwd_policy/.pwd_policy_serv. */
#include <stdio.h>

#include "pwd_policy.h"
#include "tavo.h"

/* Works as a chain of callbacks on one event loop: the service reply triggers the configuration
   message, and the answer to that ends the loop. The callbacks share this struct, which lives on
   main's stack and reaches them as their argument. Whichever callback ends the loop leaves the
   exit status here for main to return. */
struct app {
    struct tavo_master *master;
    pwd_policy_client *pc;
    int status;
};

/* Only records the result and asks the loop to stop. The client is deleted in main once
   tavo_master_run has returned, not from inside one of its own callbacks. */
static void finish(struct app *app, int status)
{
    app->status = status;
    tavo_master_stop(app->master);
}

static int32_t on_service_reply(uint8_t **cursor, uint16_t *remain,
                                pwd_policy_msg_header *header, void *conn, void *arg)
{
    struct app *app = arg;
    pwd_policy_service reply;
    (void)header;
    (void)conn;
    if (pwd_policy_decode_service(cursor, remain, &reply) < 0)
        return PWD_POLICY_ERR_DECODE;
    /* The id the handler holds until a disconnect clears it; a daemon that
     * wants it back after a reconnect sets it again in disconnect_fn (see
     * sd_event_client.c). */
    pwd_policy_client_id_set(app->pc, &reply);
    printf("registered: client_id=%u\n", reply.client_id);
    /* After a failed send no reply can follow, so the loop ends now instead of running until the
       timer. */
    if (pwd_policy_client_send_cfg_info_msg(app->pc, 1, 8) != 0)
        finish(app, 1);
    return 0;
}

static int32_t on_cfg_reply(uint8_t **cursor, uint16_t *remain,
                            pwd_policy_msg_header *header, void *conn, void *arg)
{
    pwd_policy_msg_cfg_info info;
    (void)conn;
    if (pwd_policy_decode_msg_cfg_info(cursor, remain, &info) < 0)
        return PWD_POLICY_ERR_DECODE;
    printf("reply %u: msg_type=%d msg_value=%d\n", header->msg_id, info.msg_type,
           info.msg_value);
    finish(arg, 0);
    return 0;
}

static int on_timeout(struct tavo_thread *ev)
{
    struct app *app = ev->arg;
    fprintf(stderr, "no reply from %s\n", app->pc->serv_path);
    finish(app, 1);
    return 0;
}

int main(void)
{
    /* The status starts as failure, so the program also exits with 1 when set_service fails and
       the loop never runs. */
    struct app app = {NULL, NULL, 1};
    /* Zeroed because the cancel at the end is reached even when the timer was never inserted. */
    struct tavo_thread timeout = {0};

    app.master = tavo_master_create();
    if (app.master == NULL)
        return 1;
    app.pc = pwd_policy_client_create(app.master);
    if (app.pc == NULL) {
        fprintf(stderr, "cannot create the client (is TMPDIR set?)\n");
        tavo_master_destroy(app.master);
        return 1;
    }
    pwd_policy_client_set_version(app.pc, 1);
    pwd_policy_client_set_protocol(app.pc, 42);
    /* Both callbacks are in place before the client starts, so no reply can arrive without its
       handler. */
    pwd_policy_client_set_callback(app.pc, PWD_POLICY_MSG_SERVICE_REPLY, on_service_reply, &app);
    pwd_policy_client_set_callback(app.pc, PWD_POLICY_MSG_CFG_INFO, on_cfg_reply, &app);
    if (pwd_policy_client_set_service(app.pc, PWD_POLICY_SERVICE_PWD, 0, 0) == 0) {
        /* Until the server is there, the client retries once a second. */
        tavo_thread_insert_timer(app.master, &timeout, on_timeout, &app, 5, 0);
        pwd_policy_client_start(app.pc);
        tavo_master_run(app.master);
    }
    tavo_thread_cancel(&timeout);
    pwd_policy_client_delete(app.pc);
    tavo_master_destroy(app.master);
    return app.status;
}
