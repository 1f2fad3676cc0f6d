/*
 * pwd_policy: framed request/reply channel to the password-policy service
 * over a local stream socket.
 *
 * The library owns no thread and no loop.  Every function runs on the host's
 * event-loop thread, in a call of the application or in a callback of the
 * host support library.  The records below are public: applications read
 * their counters and service records directly.
 *
 * Plain C: compiles as C99 and as C++.
 */
#ifndef PWD_POLICY_H
#define PWD_POLICY_H

#include <stdint.h>

#include "tavo_types.h"

#if defined(PWD_POLICY_BUILDING) && defined(__GNUC__)
#define PWD_POLICY_API __attribute__((visibility("default")))
#else
#define PWD_POLICY_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Constants                                                          */

#define PWD_POLICY_MSG_HEADER_SIZE 8    /* header bytes; smallest frame */
#define PWD_POLICY_MSG_MAX_LEN 1024     /* largest frame, header included */
#define PWD_POLICY_MSG_BUF_SIZE 1024    /* one buffer holds one whole frame */
#define PWD_POLICY_SERVICE_RECORD_SIZE 16
#define PWD_POLICY_CFG_INFO_RECORD_SIZE 8
#define PWD_POLICY_SERV_PATH_SIZE 128
#define PWD_POLICY_SERV_PATH_SUFFIX "/libpub/pwd_policy/.pwd_policy_serv"
#define PWD_POLICY_MSG_TYPE_COUNT 4     /* counters and callbacks: types 0..3 */

/* Message types. */
enum {
    PWD_POLICY_MSG_SERVICE = 1,       /* client to server, on every connect */
    PWD_POLICY_MSG_SERVICE_REPLY = 2, /* server to client */
    PWD_POLICY_MSG_CFG_INFO = 3       /* client to server */
};

/* Services; flag bit value 1 in pwd_policy_service.flags. */
#define PWD_POLICY_SERVICE_PWD 1

/* Results: 0 or a byte count on success, one of these on failure. */
enum {
    PWD_POLICY_OK = 0,
    PWD_POLICY_ERR_FAIL = -1,          /* service other than 1; client frame > 1024 */
    PWD_POLICY_ERR_PARAM = -2,         /* null pointer or missing record */
    PWD_POLICY_ERR_NOMEM = -3,         /* allocation failed */
    PWD_POLICY_ERR_BUF_SHORT = -4,     /* codec: too few bytes remaining */
    PWD_POLICY_ERR_DECODE = -5,        /* received header not decodable */
    PWD_POLICY_ERR_READ = -6,          /* reading a message failed */
    PWD_POLICY_ERR_LENGTH = -8,        /* length outside 8..1024 */
    PWD_POLICY_ERR_NOT_CONNECTED = -9, /* client handler not connected */
    PWD_POLICY_ERR_ENCODE = -10,       /* encoding a client payload failed */
    PWD_POLICY_ERR_WRITE = -11,        /* writing to the socket failed */
    PWD_POLICY_ERR_READ_HEAD = -12     /* client read fewer than 8 header bytes */
};

/* ------------------------------------------------------------------ */
/* Wire records                                                       */

/* Decoded frame header.  On the wire: type, length, msg_id, big-endian. */
typedef struct pwd_policy_msg_header {
    uint16_t type;
    uint16_t length; /* whole frame, header included */
    uint32_t msg_id;
} pwd_policy_msg_header;

/* Service record, 16 bytes on the wire. */
typedef struct pwd_policy_service {
    uint16_t version;
    uint16_t reserved;    /* decoded as received; encoded as zero */
    uint32_t protocol_id;
    uint32_t client_id;   /* 0 when none is assigned */
    uint32_t flags;       /* bit value 1: PWD_POLICY_SERVICE_PWD */
} pwd_policy_service;

/* Configuration-information record, 8 bytes on the wire. */
typedef struct pwd_policy_msg_cfg_info {
    int32_t msg_type;
    int32_t msg_value;
} pwd_policy_msg_cfg_info;

/* ------------------------------------------------------------------ */
/* Shared records                                                     */

/* One direction's message buffer: a whole frame is built or read in buf. */
typedef struct pwd_policy_msg_buf {
    uint8_t buf[PWD_POLICY_MSG_BUF_SIZE];
    uint16_t size;    /* always 1024 */
    uint8_t *cursor;  /* a position in buf */
    uint16_t remain;  /* bytes left from cursor */
} pwd_policy_msg_buf;

/* Counters of one connection, by message type 0..3; never reset. */
typedef struct pwd_policy_msg_stats {
    uint32_t recv_cnt[PWD_POLICY_MSG_TYPE_COUNT];
    uint32_t send_cnt[PWD_POLICY_MSG_TYPE_COUNT];
    uint32_t recv_err;
    uint32_t send_err;
} pwd_policy_msg_stats;

/* Message callback.  Receives the receive buffer's cursor and remaining
 * count, the decoded header (valid only during the call), the connection
 * record (pwd_policy_client_handler on the client side, pwd_policy_mse on
 * the server side) and the slot's argument.  Negative means failure. */
typedef int32_t (*pwd_policy_msg_callback)(uint8_t **cursor, uint16_t *remain,
                                           pwd_policy_msg_header *header,
                                           void *conn, void *arg);

/* Per-type callback table.  A slot is called only when both its function
 * and its argument are non-null; registration accepts types 1..3. */
typedef struct pwd_policy_msg_cb {
    pwd_policy_msg_callback fn[PWD_POLICY_MSG_TYPE_COUNT];
    void *arg[PWD_POLICY_MSG_TYPE_COUNT];
} pwd_policy_msg_cb;

/* Record handlers of the parse functions. */
typedef int32_t (*pwd_policy_service_handler)(void *ctx, void *value,
                                              pwd_policy_service *record);
typedef int32_t (*pwd_policy_cfg_info_handler)(void *ctx, void *value,
                                               pwd_policy_msg_cfg_info *record);

/* ------------------------------------------------------------------ */
/* Client records                                                     */

typedef struct pwd_policy_client_handler pwd_policy_client_handler;

/* The client object ("pc"), created by pwd_policy_client_create. */
typedef struct pwd_policy_client {
    struct tavo_master *master;
    char serv_path[PWD_POLICY_SERV_PATH_SIZE]; /* $TMPDIR + suffix */
    pwd_policy_service service;     /* the application's configuration */
    pwd_policy_msg_cb cb;
    pwd_policy_client_handler *handler;
    void (*disconnect_fn)(void);    /* set by the application; may be null */
    struct tavo_thread reconnect_event;
    uint32_t reconnect_interval;    /* seconds; 1 */
    pwd_policy_msg_stats stats;
} pwd_policy_client;

/* The connection handler, created by pwd_policy_client_set_service. */
struct pwd_policy_client_handler {
    pwd_policy_client *pc;
    int32_t connected;
    uint32_t transport_arg;
    struct message_client *msg_client;
    pwd_policy_service service;     /* what every service message carries */
    pwd_policy_msg_buf send_buf;
    pwd_policy_msg_buf recv_buf;
    uint32_t last_msg_id;           /* last id given out; 0 before the first */
    struct tavo_list pendmsg;
    struct tavo_thread handler_event;
};

/* ------------------------------------------------------------------ */
/* Server records                                                     */

/* One queued frame of a server entry's write queue. */
typedef struct pwd_policy_queue_node {
    struct pwd_policy_queue_node *next;
    struct pwd_policy_queue_node *prev;
    uint8_t *buf;   /* copy of the whole frame, owned by the node */
    uint16_t len;
    uint16_t sent;  /* bytes already written; below len while queued */
    uint32_t type;
} pwd_policy_queue_node;

/* Sentinel of a write queue: the queue is empty when next points at it. */
typedef struct pwd_policy_queue_head {
    pwd_policy_queue_node *next;
    pwd_policy_queue_node *prev;
} pwd_policy_queue_head;

typedef struct pwd_policy_server pwd_policy_server;

/* Server entry ("mse"): one per accepted connection. */
typedef struct pwd_policy_mse {
    struct message_entry *conn;
    pwd_policy_server *server;
    pwd_policy_service service;
    pwd_policy_msg_buf send_buf;
    pwd_policy_msg_buf recv_buf;
    pwd_policy_queue_head write_queue;
    struct tavo_thread write_event;
    uint32_t msg_id;
    uint16_t last_recv_type;
    uint16_t last_sent_type;
    pwd_policy_msg_stats stats;
    uint32_t queued_bytes;          /* bytes held by write_queue */
} pwd_policy_mse;

/* Default bound on a server entry's queued bytes. */
#define PWD_POLICY_WRITE_QUEUE_LIMIT_DEFAULT (1024u * 1024u)

/* The application's server object: created, filled and freed by the
 * application; the library only reads it (and fills cb on request). */
struct pwd_policy_server {
    struct tavo_master *master;
    pwd_policy_msg_cb cb;
    struct tavo_vector *mse_vector;   /* client-id registry */
    uint32_t write_queue_limit;       /* queued bytes per entry; 0: default */
};

/* ------------------------------------------------------------------ */
/* Wire protocol                                                      */

/* Codec contract: advance *cursor and decrease *remain by the record's wire
 * size and return it; -2 for a null pointer, -4 when too few bytes remain,
 * touching nothing on failure. */
PWD_POLICY_API int32_t pwd_policy_encode_header(uint8_t **cursor, uint16_t *remain,
                                                const pwd_policy_msg_header *header);
PWD_POLICY_API int32_t pwd_policy_decode_header(uint8_t **cursor, uint16_t *remain,
                                                pwd_policy_msg_header *header);
PWD_POLICY_API int32_t pwd_policy_encode_service(uint8_t **cursor, uint16_t *remain,
                                                 const pwd_policy_service *service);
PWD_POLICY_API int32_t pwd_policy_decode_service(uint8_t **cursor, uint16_t *remain,
                                                 pwd_policy_service *service);
PWD_POLICY_API int32_t pwd_policy_encode_msg_cfg_info(uint8_t **cursor, uint16_t *remain,
                                                      const pwd_policy_msg_cfg_info *info);
PWD_POLICY_API int32_t pwd_policy_decode_msg_cfg_info(uint8_t **cursor, uint16_t *remain,
                                                      pwd_policy_msg_cfg_info *info);

/* Decode a payload and hand the record to `handler(ctx, value, &record)`.
 * 0 on success; -2 for a null cursor, count or ctx; -4 when the payload is
 * short; the handler's result when negative.  A null handler consumes the
 * payload and drops the record. */
PWD_POLICY_API int32_t pwd_policy_parse_service(uint8_t **cursor, uint16_t *remain,
                                                void *ctx, void *value,
                                                pwd_policy_service_handler handler);
PWD_POLICY_API int32_t pwd_policy_parse_msg_cfg_info(uint8_t **cursor, uint16_t *remain,
                                                     void *ctx, void *value,
                                                     pwd_policy_cfg_info_handler handler);

/* ------------------------------------------------------------------ */
/* Client endpoint                                                    */

/* Four words, initially 0, 0, 1, 0.  While word 3 is non-zero,
 * pwd_policy_client_set_service creates no handler. */
PWD_POLICY_API extern uint32_t pwd_policy_service_type[4];

PWD_POLICY_API pwd_policy_client *pwd_policy_client_create(struct tavo_master *master);
PWD_POLICY_API void pwd_policy_client_delete(pwd_policy_client *pc);
PWD_POLICY_API void pwd_policy_client_handler_free(pwd_policy_client_handler *handler);
PWD_POLICY_API void pwd_policy_client_free_all_pendmsg(pwd_policy_client_handler *handler);
PWD_POLICY_API void pwd_policy_client_set_version(pwd_policy_client *pc, int version);
PWD_POLICY_API void pwd_policy_client_set_protocol(pwd_policy_client *pc, uint32_t protocol_id);
PWD_POLICY_API void pwd_policy_client_set_callback(pwd_policy_client *pc, uint32_t type,
                                                   pwd_policy_msg_callback fn, void *arg);
PWD_POLICY_API void pwd_policy_client_id_set(pwd_policy_client *pc,
                                             const pwd_policy_service *service);
PWD_POLICY_API void pwd_policy_client_id_unset(pwd_policy_client *pc);

PWD_POLICY_API int32_t pwd_policy_client_send_message(pwd_policy_client_handler *handler,
                                                      uint16_t type, uint16_t payload_len,
                                                      uint32_t *msg_id);
PWD_POLICY_API int32_t pwd_policy_client_send_service(pwd_policy_client_handler *handler);
PWD_POLICY_API int32_t pwd_policy_client_send_cfg_info_msg(pwd_policy_client *pc,
                                                           int32_t msg_type, int32_t msg_value);

PWD_POLICY_API int32_t pwd_policy_client_read(pwd_policy_client_handler *handler, int fd);
PWD_POLICY_API int32_t pwd_policy_client_read_msg(struct message_client *mc, void *unused, int fd);
PWD_POLICY_API int32_t pwd_policy_client_read_sync(struct message_client *mc, void *unused,
                                                   int fd, pwd_policy_msg_header *header);

PWD_POLICY_API int32_t pwd_policy_client_set_service(pwd_policy_client *pc, uint32_t service,
                                                     int transport_opt3, int transport_opt4);
PWD_POLICY_API pwd_policy_client_handler *pwd_policy_client_handler_create(
    pwd_policy_client *pc, uint32_t transport_arg, int transport_opt3, int transport_opt4);
PWD_POLICY_API void pwd_policy_client_start(pwd_policy_client *pc);
PWD_POLICY_API void pwd_policy_client_stop(pwd_policy_client *pc);
PWD_POLICY_API int32_t pwd_policy_client_connect(struct message_client *mc);
PWD_POLICY_API int32_t pwd_policy_client_disconnect(struct message_client *mc);
PWD_POLICY_API void pwd_policy_client_reconnect_start(pwd_policy_client *pc);
PWD_POLICY_API int32_t pwd_policy_client_reconnect(struct tavo_thread *ev);

/* ------------------------------------------------------------------ */
/* Server endpoint                                                    */

PWD_POLICY_API int32_t pwd_policy_server_connect(struct message_server *ms,
                                                 struct message_entry *me, int fd);
PWD_POLICY_API int32_t pwd_policy_server_disconnect(struct message_server *ms,
                                                    struct message_entry *me);
PWD_POLICY_API void pwd_policy_server_free_mse(pwd_policy_mse *mse);
PWD_POLICY_API void pwd_policy_server_del_mse(uint32_t protocol_id, pwd_policy_server *server);
PWD_POLICY_API int32_t pwd_policy_server_get_client_id(pwd_policy_service *service,
                                                       pwd_policy_mse *mse);
PWD_POLICY_API void pwd_policy_server_set_version(pwd_policy_mse *mse, int version);
PWD_POLICY_API void pwd_policy_server_set_protocol(pwd_policy_mse *mse, uint32_t protocol_id);
PWD_POLICY_API int32_t pwd_policy_server_set_service(pwd_policy_mse *mse, int service);
PWD_POLICY_API int32_t pwd_policy_server_unset_service(pwd_policy_mse *mse, int service);
PWD_POLICY_API void pwd_policy_server_set_callback(pwd_policy_server *server, uint32_t type,
                                                   pwd_policy_msg_callback fn, void *arg);

PWD_POLICY_API struct message_server *pwd_policy_server_add_message_handler(
    struct tavo_master *master, const char *path, int transport_opt3, int transport_opt4);
PWD_POLICY_API void pwd_policy_server_del_message_handler(struct message_server *ms);
PWD_POLICY_API int32_t pwd_policy_server_read_msg(struct message_server *ms,
                                                  struct message_entry *me, int fd);

PWD_POLICY_API int32_t pwd_policy_server_send_message(pwd_policy_mse *mse, uint32_t type,
                                                      uint32_t msg_id, uint16_t body_len);
PWD_POLICY_API void pwd_policy_server_enqueue(pwd_policy_mse *mse, const uint8_t *frame,
                                              uint16_t len, uint16_t sent, uint32_t type);
PWD_POLICY_API int32_t pwd_policy_server_dequeue(struct tavo_thread *ev);
PWD_POLICY_API int32_t pwd_policy_server_send_service(pwd_policy_mse *mse, uint32_t msg_id,
                                                      const pwd_policy_service *service);
PWD_POLICY_API int32_t pwd_policy_server_send_cfg_info_reply(pwd_policy_mse *mse,
                                                             uint32_t msg_id,
                                                             const pwd_policy_msg_cfg_info *info,
                                                             uint32_t type);

#ifdef __cplusplus
}
#endif

#endif /* PWD_POLICY_H */
