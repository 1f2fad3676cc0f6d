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

/* The library's functions never throw (C++ sees them as noexcept). */
#ifdef __cplusplus
#define PWD_POLICY_NOEXCEPT noexcept
#else
#define PWD_POLICY_NOEXCEPT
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
/* The longest TMPDIR a client accepts (92): its bytes, the suffix and its
 * NUL must fit in serv_path. */
#define PWD_POLICY_TMPDIR_MAX_LEN \
    (PWD_POLICY_SERV_PATH_SIZE - sizeof(PWD_POLICY_SERV_PATH_SUFFIX))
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
    PWD_POLICY_ERR_DECODE = -5,        /* not returned: 8 header bytes always decode */
    PWD_POLICY_ERR_READ = -6,          /* reading a message failed */
    PWD_POLICY_ERR_LENGTH = -8,        /* length outside 8..1024 */
    PWD_POLICY_ERR_NOT_CONNECTED = -9, /* client handler not connected */
    PWD_POLICY_ERR_ENCODE = -10,       /* encoding a client payload failed */
    PWD_POLICY_ERR_WRITE = -11,        /* writing to the socket failed */
    PWD_POLICY_ERR_READ_HEAD = -12     /* client read fewer than 8 header bytes */
};

/* Version of this header, "MAJOR.MINOR.PATCH".  The major number is the
 * shared library's SONAME number. */
#define PWD_POLICY_VERSION "0.1.0"

/* A short English text for a result code: "success" for 0, one text per
 * PWD_POLICY_ERR_ code, "unknown pwd_policy error" for any other value.
 * Never null; static storage, safe from any thread. */
PWD_POLICY_API const char *pwd_policy_strerror(int code) PWD_POLICY_NOEXCEPT;
/* Version of the library that is loaded, "MAJOR.MINOR.PATCH"; compare it
 * with PWD_POLICY_VERSION, the header's.  Static storage, any thread. */
PWD_POLICY_API const char *pwd_policy_version(void) PWD_POLICY_NOEXCEPT;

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
    /* pendmsg and handler_event are part of the record's layout, which
     * applications embed; the library neither fills the list (a send is
     * written at once or fails) nor arms the event.  Deleting the client
     * frees the list's data blocks and cancels the event, for an
     * application that used them. */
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

/* What the library keeps for one message server (limits, counters, the
 * application's context, its users' accounts); opaque. */
struct pwd_policy_server_state;
struct pwd_policy_uid_account;

/* Server entry ("mse"): one per accepted connection, allocated and freed by
 * the library. */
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
    /* The library's own from here on: applications may read them and never
     * write them.  queued_bytes is the memory the write queue holds,
     * counted in the whole blocks its frames and their node records occupy
     * (nodes live in those blocks, in front of their frame). */
    uint32_t queued_bytes;
    uint32_t uid;                   /* the peer's user; PWD_POLICY_UID_UNKNOWN */
    uint32_t queued_frames;         /* nodes in write_queue */
    struct pwd_policy_queue_chunk *queue_chunks;     /* oldest block first */
    struct pwd_policy_queue_chunk *queue_chunk_tail; /* where frames are added */
    uint32_t queue_flags;           /* PWD_POLICY_QUEUE_ bits */
    struct tavo_thread limit_event; /* runs while over the soft limit */
    struct pwd_policy_server_state *state;  /* of the message server it came from */
    struct pwd_policy_uid_account *account; /* its user's share of the queues */
    struct pwd_policy_mse *uid_prev;        /* the other entries of that user */
    struct pwd_policy_mse *uid_next;
    struct pwd_policy_mse *id_prev;         /* live entries sharing its client id */
    struct pwd_policy_mse *id_next;
} pwd_policy_mse;

/* pwd_policy_mse.uid when the peer's user cannot be told; such an entry
 * never shares another entry's client id. */
#define PWD_POLICY_UID_UNKNOWN 0xFFFFFFFFu

/* Defaults of the write-queue limits (pwd_policy_queue_limits, 0 selects
 * them), chosen from what peers of this service send.  The client tool and
 * the bench's clients keep one request outstanding; a library client's
 * sends are not windowed, so an application may send a whole batch before
 * its loop reads a reply.  A configuration reply takes 48 bytes of queue
 * with its node record, a service reply 56.
 * - soft 2 MiB: 30,000 configuration replies (1.51 MB in their blocks)
 *   wait for a peer that reads them late, for any time, without the soft
 *   clock starting; past some 43,000 a peer is not read until it catches
 *   up, and closed if it does not within the soft time.
 * - hard 4 x soft, 8 MiB: a burst of 100,000 requests answered before the
 *   peer reads a reply (as a host without message_entry_set_reading does:
 *   nothing holds the requests back) queues 4.85 MB, well under it.
 * - soft time 10 s: only a queue past the soft limit is on the clock, and
 *   a peer that reads at all drains 2 MiB in milliseconds.
 * - total 52 MiB: with the entries' own records (some 7 KiB each, library
 *   and host) the server stays within 64 MiB of its idle size with a
 *   thousand peers of four users filling their queues.
 * - share 25 %: one user may hold at most a quarter of the total. */
#define PWD_POLICY_WRITE_QUEUE_LIMIT_DEFAULT (2u * 1024u * 1024u)
#define PWD_POLICY_WRITE_QUEUE_HARD_PER_SOFT 4u
#define PWD_POLICY_WRITE_QUEUE_SOFT_SECONDS_DEFAULT 10u
#define PWD_POLICY_TOTAL_QUEUE_LIMIT_DEFAULT (52u * 1024u * 1024u)
#define PWD_POLICY_UID_SHARE_PERCENT_DEFAULT 25u
/* Bits of pwd_policy_mse.queue_flags. */
#define PWD_POLICY_QUEUE_READING_PAUSED 1u /* its socket is not read */
#define PWD_POLICY_QUEUE_CLOSING 2u        /* closed by the library, ending */
#define PWD_POLICY_QUEUE_HELD 4u           /* over its soft limit until drained */

/* The application's server object: created, filled and freed by the
 * application.  The library reads it and writes only cb, in
 * pwd_policy_server_set_callback; nothing follows these three fields. */
struct pwd_policy_server {
    struct tavo_master *master;
    pwd_policy_msg_cb cb;
    struct tavo_vector *mse_vector;   /* client-id registry */
};

/* Write-queue limits of one message server; 0 in a field selects its
 * default.  Every entry's queue is counted in the whole blocks it holds.
 * - soft: over it an entry's socket is not read until its queue has
 *   drained; still over it after soft_seconds, the entry is closed.
 * - hard: a frame that would take an entry past it closes the entry at
 *   once (0: 4 x soft, at most 4 GiB - 1; a value below soft is raised to
 *   soft).
 * - uid_share_percent (1..100): a user's share is this part of total, and
 *   at most total / (n + 1) while n users (peer uids) hold queued replies,
 *   the user itself counted: the shares of the users holding always leave
 *   one more share free.  Over its share, those of the user's connections
 *   that hold queued replies are not read until it is back under three
 *   quarters of its share; still over that after soft_seconds, its
 *   connections are closed, largest queue first, until it is.
 * - total: all entries together.  When a frame of a user within its share
 *   does not fit, the connections of users over their share are closed to
 *   make room, the user holding most and its largest queue first.  A frame
 *   that still cannot be queued (its own user is over its share, no other
 *   user is over theirs, or no memory) closes its connection at once: the
 *   peer sees the end of the stream, never a silent gap. */
typedef struct pwd_policy_queue_limits {
    uint32_t soft;              /* per entry, bytes; 0: 2 MiB */
    uint32_t hard;              /* per entry, bytes; 0: 4 x soft */
    uint32_t total;             /* all entries, bytes; 0: 52 MiB */
    uint32_t soft_seconds;      /* 0: 10 */
    uint32_t uid_share_percent; /* 0: 25 */
} pwd_policy_queue_limits;

/* What the write queues of one message server hold and what they cost. */
typedef struct pwd_policy_queue_stats {
    uint64_t queued_total;     /* bytes all queues hold now */
    uint32_t paused_entries;   /* entries whose reading is paused now */
    uint32_t limit_closes;     /* closed over the hard limit, the soft time or a uid share
                                * (also to make room for a user within its share) */
    uint32_t unqueued_closes;  /* closed because a reply could not be queued */
} pwd_policy_queue_stats;

/* Results of pwd_policy_server_claim_check. */
#define PWD_POLICY_CLAIM_FREE 0     /* the id's slot is empty or beyond the registry */
#define PWD_POLICY_CLAIM_ACCEPTED 1 /* held by this entry, or by one of its protocol and user */
#define PWD_POLICY_CLAIM_REFUSED 2  /* held by an entry of another protocol or user */

/* ------------------------------------------------------------------ */
/* Wire protocol                                                      */

/* Codec contract: advance *cursor and decrease *remain by the record's wire
 * size and return it; PWD_POLICY_ERR_PARAM for a null pointer,
 * PWD_POLICY_ERR_BUF_SHORT when too few bytes remain, touching nothing on
 * failure. */
PWD_POLICY_API int32_t pwd_policy_encode_header(uint8_t **cursor, uint16_t *remain,
                                                const pwd_policy_msg_header *header)
    PWD_POLICY_NOEXCEPT;
PWD_POLICY_API int32_t pwd_policy_decode_header(uint8_t **cursor, uint16_t *remain,
                                                pwd_policy_msg_header *header) PWD_POLICY_NOEXCEPT;
PWD_POLICY_API int32_t pwd_policy_encode_service(uint8_t **cursor, uint16_t *remain,
                                                 const pwd_policy_service *service)
    PWD_POLICY_NOEXCEPT;
PWD_POLICY_API int32_t pwd_policy_decode_service(uint8_t **cursor, uint16_t *remain,
                                                 pwd_policy_service *service) PWD_POLICY_NOEXCEPT;
PWD_POLICY_API int32_t pwd_policy_encode_msg_cfg_info(uint8_t **cursor, uint16_t *remain,
                                                      const pwd_policy_msg_cfg_info *info)
    PWD_POLICY_NOEXCEPT;
PWD_POLICY_API int32_t pwd_policy_decode_msg_cfg_info(uint8_t **cursor, uint16_t *remain,
                                                      pwd_policy_msg_cfg_info *info)
    PWD_POLICY_NOEXCEPT;

/* Decode a payload and hand the record to `handler(ctx, value, &record)`.  0
 * on success; PWD_POLICY_ERR_PARAM for a null cursor, count or ctx;
 * PWD_POLICY_ERR_BUF_SHORT when the payload is short; the handler's result
 * when negative.  A null handler consumes the payload and drops the record. */
PWD_POLICY_API int32_t pwd_policy_parse_service(uint8_t **cursor, uint16_t *remain,
                                                void *ctx, void *value,
                                                pwd_policy_service_handler handler)
    PWD_POLICY_NOEXCEPT;
PWD_POLICY_API int32_t pwd_policy_parse_msg_cfg_info(uint8_t **cursor, uint16_t *remain,
                                                     void *ctx, void *value,
                                                     pwd_policy_cfg_info_handler handler)
    PWD_POLICY_NOEXCEPT;

/* ------------------------------------------------------------------ */
/* Client endpoint                                                    */

/* Every function below runs on the host's event-loop thread.  The client
 * object and the master belong to the application; the client object owns
 * its handler, the handler its message client and the data blocks of its
 * pendmsg list.  Unless noted, a function may be called from a message
 * callback (the callback's handler is conn; conn->pc is the client object),
 * and a null record makes it return PWD_POLICY_ERR_PARAM or do nothing. */

/* Four words, initially 0, 0, 1, 0.  While word 3 is non-zero,
 * pwd_policy_client_set_service creates no handler. */
PWD_POLICY_API extern uint32_t pwd_policy_service_type[4];

/* Creates a client object whose serv_path is TMPDIR's bytes as given,
 * followed by PWD_POLICY_SERV_PATH_SUFFIX and zeros to the field's end;
 * TMPDIR is read here only.  A relative TMPDIR stays relative: the host
 * resolves it from the working directory when connecting (tavo then also
 * checks the working directory and every directory above it).  Null, with
 * no log line, when TMPDIR is unset or longer than 92 characters (the path
 * would not fit in serv_path), when master is null or allocation fails. */
PWD_POLICY_API pwd_policy_client *pwd_policy_client_create(struct tavo_master *master)
    PWD_POLICY_NOEXCEPT;
/* Cancels the client's armed events and every event of its master that
 * carries it, frees its pending messages, deletes its message client
 * (closing the connection, without calling disconnect_fn) and frees the
 * handler and the client object.  May be called from a message callback,
 * which must then not use its handler or the client again; not from
 * disconnect_fn.  Null: no-op. */
PWD_POLICY_API void pwd_policy_client_delete(pwd_policy_client *pc) PWD_POLICY_NOEXCEPT;
/* Deletes the handler's message client and frees the handler.  Leaves
 * pendmsg and handler_event alone and does not clear pc->handler: delete
 * calls it; an application calls it only for a handler of its own from
 * pwd_policy_client_handler_create.  Null: no-op. */
PWD_POLICY_API void pwd_policy_client_handler_free(pwd_policy_client_handler *handler)
    PWD_POLICY_NOEXCEPT;
/* Frees the data block of every pendmsg node and empties the list.
 * Null: no-op. */
PWD_POLICY_API void pwd_policy_client_free_all_pendmsg(pwd_policy_client_handler *handler)
    PWD_POLICY_NOEXCEPT;
/* Store into pc->service: the low 16 bits of version, all of protocol_id.
 * Only a call before pwd_policy_client_set_service reaches the wire; the
 * handler takes its copy there once.  Null: no-op. */
PWD_POLICY_API void pwd_policy_client_set_version(pwd_policy_client *pc,
                                                  int version) PWD_POLICY_NOEXCEPT;
PWD_POLICY_API void pwd_policy_client_set_protocol(pwd_policy_client *pc,
                                                   uint32_t protocol_id) PWD_POLICY_NOEXCEPT;
/* Stores fn and arg for type 1, 2 or 3 (a null fn or arg leaves the slot
 * unused).  Other types change nothing and are logged.  Null pc: no-op. */
PWD_POLICY_API void pwd_policy_client_set_callback(pwd_policy_client *pc, uint32_t type,
                                                   pwd_policy_msg_callback fn,
                                                   void *arg) PWD_POLICY_NOEXCEPT;
/* Sets the client id that the next service message carries (the
 * handler's copy; pc->service is not touched).  No effect before the
 * handler exists or for a null argument.  Typically called from the
 * service-reply callback, and from disconnect_fn to keep an id. */
PWD_POLICY_API void pwd_policy_client_id_set(pwd_policy_client *pc,
                                             const pwd_policy_service *service) PWD_POLICY_NOEXCEPT;
/* Clears the handler's client id.  No handler or null pc: no-op. */
PWD_POLICY_API void pwd_policy_client_id_unset(pwd_policy_client *pc) PWD_POLICY_NOEXCEPT;

/* Sends the payload_len bytes the caller put at send_buf.buf + 8 as one
 * frame of type with the handler's next message id (1 upward, 1 again after
 * 4294967295, never 0), stored in *msg_id (may be null) when written.  0
 * when written whole; PWD_POLICY_ERR_PARAM for a null handler or a type
 * above 3 (no id used, nothing written, nothing counted);
 * PWD_POLICY_ERR_NOT_CONNECTED when not connected (no id used);
 * PWD_POLICY_ERR_FAIL for a payload above 1016 bytes, PWD_POLICY_ERR_PARAM
 * without a message client and PWD_POLICY_ERR_WRITE for a failed or short
 * write, each of which uses up its id.  Nothing is queued or retried. */
PWD_POLICY_API int32_t pwd_policy_client_send_message(pwd_policy_client_handler *handler,
                                                      uint16_t type, uint16_t payload_len,
                                                      uint32_t *msg_id) PWD_POLICY_NOEXCEPT;
/* Sends the handler's service record (type 1, 24 bytes).  The connect
 * callback calls it.  PWD_POLICY_ERR_PARAM null handler,
 * PWD_POLICY_ERR_NOT_CONNECTED not connected, else as
 * pwd_policy_client_send_message. */
PWD_POLICY_API int32_t pwd_policy_client_send_service(pwd_policy_client_handler *handler)
    PWD_POLICY_NOEXCEPT;
/* Sends a configuration-information record (type 3, 16 bytes).
 * PWD_POLICY_ERR_PARAM for a null pc or no handler,
 * PWD_POLICY_ERR_NOT_CONNECTED when not connected, else as
 * pwd_policy_client_send_message. */
PWD_POLICY_API int32_t pwd_policy_client_send_cfg_info_msg(pwd_policy_client *pc,
                                                           int32_t msg_type,
                                                           int32_t msg_value) PWD_POLICY_NOEXCEPT;

/* Reads one frame from fd into handler->recv_buf and counts it: the byte
 * count (8..1024, fewer payload bytes when the stream ended early);
 * PWD_POLICY_ERR_PARAM null handler, PWD_POLICY_ERR_READ_HEAD fewer than 8
 * header bytes, PWD_POLICY_ERR_LENGTH length outside 8..1024 (no payload read),
 * PWD_POLICY_ERR_READ the payload read failed.  Types 4 and above are read
 * whole and not counted.  Does not dispatch. */
PWD_POLICY_API int32_t pwd_policy_client_read(pwd_policy_client_handler *handler,
                                              int fd) PWD_POLICY_NOEXCEPT;
/* Read callback of the message client (slot 3), called by the host.  Reads
 * one frame and calls the slot of its type with the cursor on the payload.
 * The byte count when read (types 4 and above and empty slots are consumed
 * without a call); PWD_POLICY_ERR_PARAM no handler in mc->user;
 * PWD_POLICY_ERR_READ any read failure; a failing callback gives its result
 * for type 2 and 0 otherwise. */
PWD_POLICY_API int32_t pwd_policy_client_read_msg(struct message_client *mc, void *unused,
                                                  int fd) PWD_POLICY_NOEXCEPT;
/* Reads one frame without dispatch; *header gets its header and the payload
 * stays at recv_buf.cursor.  The byte count; PWD_POLICY_ERR_PARAM for a null
 * mc or header or no handler; PWD_POLICY_ERR_READ when the read fails, after
 * ending the connection with message_client_disconnect (which reports the
 * disconnect). */
PWD_POLICY_API int32_t pwd_policy_client_read_sync(struct message_client *mc, void *unused,
                                                   int fd,
                                                   pwd_policy_msg_header *header)
    PWD_POLICY_NOEXCEPT;

/* Requests service 1: creates the handler and its message client once
 * (transport_opt3/4 go to message_client_create unchanged), freezing the
 * version and protocol id set so far.  0; PWD_POLICY_ERR_PARAM null pc;
 * PWD_POLICY_ERR_FAIL any other service (nothing changes);
 * PWD_POLICY_ERR_NOMEM when the handler cannot be created (a later call
 * tries again).  While pwd_policy_service_type[3] is non-zero it only sets
 * pc->service.flags. */
PWD_POLICY_API int32_t pwd_policy_client_set_service(pwd_policy_client *pc, uint32_t service,
                                                     int transport_opt3,
                                                     int transport_opt4) PWD_POLICY_NOEXCEPT;
/* Creates a handler with its message client and transport callbacks,
 * without storing it in pc.  Null for a null pc or when the message client
 * or the handler cannot be made (nothing is left behind). */
PWD_POLICY_API pwd_policy_client_handler *pwd_policy_client_handler_create(
    pwd_policy_client *pc, uint32_t transport_arg, int transport_opt3,
    int transport_opt4) PWD_POLICY_NOEXCEPT;
/* Starts the message client; the connect callback follows from the loop.
 * A refused start arms the reconnect timer.  No handler or null pc: no-op.
 * Stop connects no more but leaves an armed reconnect timer armed. */
PWD_POLICY_API void pwd_policy_client_start(pwd_policy_client *pc) PWD_POLICY_NOEXCEPT;
PWD_POLICY_API void pwd_policy_client_stop(pwd_policy_client *pc) PWD_POLICY_NOEXCEPT;
/* Why the handler's last connect failed, as a positive errno (ENOENT or
 * ECONNREFUSED: nobody listens; EACCES: no permission to the socket; EPERM:
 * the server or its path was refused by the host's checks); 0 before the
 * first attempt and while the last one succeeded.  A start that fails, and
 * a connect that fails from the loop, are both retried silently by the
 * reconnect timer: this is how the application sees why.
 * PWD_POLICY_ERR_PARAM for a null pc or no handler; PWD_POLICY_ERR_FAIL
 * when the host support library cannot tell. */
PWD_POLICY_API int32_t pwd_policy_client_last_connect_error(const pwd_policy_client *pc)
    PWD_POLICY_NOEXCEPT;
/* Transport callbacks (slots 0 and 1), called by the host.  Connect marks
 * the handler connected, sends the service message and reads at once; the
 * send's failure code goes back to the host.  Disconnect drops pending
 * messages, clears the client id, stops the message client, calls
 * pc->disconnect_fn and arms the reconnect timer.  PWD_POLICY_ERR_PARAM when
 * mc is null or has no handler. */
PWD_POLICY_API int32_t pwd_policy_client_connect(struct message_client *mc) PWD_POLICY_NOEXCEPT;
PWD_POLICY_API int32_t pwd_policy_client_disconnect(struct message_client *mc) PWD_POLICY_NOEXCEPT;
/* Arms the one-shot reconnect timer (pc->reconnect_interval) unless it is
 * armed; a timer that cannot be armed is logged and not retried.  The
 * timer's function, pwd_policy_client_reconnect, starts the client given as
 * ev->arg; PWD_POLICY_ERR_PARAM for a null ev or argument. */
PWD_POLICY_API void pwd_policy_client_reconnect_start(pwd_policy_client *pc) PWD_POLICY_NOEXCEPT;
PWD_POLICY_API int32_t pwd_policy_client_reconnect(struct tavo_thread *ev) PWD_POLICY_NOEXCEPT;

/* ------------------------------------------------------------------ */
/* Server endpoint                                                    */

/* Every function below runs on the event-loop thread of the message server
 * it concerns; any of them may be called from a message callback, within
 * the limits noted.  Several message servers may run on several threads,
 * each on its own.  The server object, the message server and the master
 * belong to the application; a server entry belongs to the library from its
 * connect callback until it is freed, and owns its queued frames.  The
 * registry (server->mse_vector) holds entries by pointer without owning
 * them: the entry with client id n sits in slot n - 1.
 *
 * Client ids.  One rule decides every claim of an id (see
 * pwd_policy_server_claim_check): a slot held by this entry, or by a live
 * entry of the same protocol id and the same known user, is accepted; a
 * slot held by any other entry is refused.  An accepted claim of another
 * entry's slot shares the id: the claimant holds it without a slot, the
 * holder keeps its slot, both are served.  When an entry that holds a slot
 * ends while others share its id, the slot passes to one of them (the
 * library stores that entry in the filled slot in place), so an id a live
 * connection holds is never given to a newcomer. */

/* Connect callback of the message server (slot 0), called by the host.
 * Allocates a server entry, hangs it on me->user and reads the peer's user
 * from the host (or with SO_PEERCRED on me->fd).  A message server that
 * pwd_policy_server_add_message_handler did not make gets the library's
 * state with default limits here, freed with its last entry.
 * PWD_POLICY_ERR_PARAM for a null ms or me or no server object in ms->user;
 * PWD_POLICY_ERR_NOMEM when the entry cannot be allocated (nothing
 * attached). */
PWD_POLICY_API int32_t pwd_policy_server_connect(struct message_server *ms,
                                                 struct message_entry *me,
                                                 int fd) PWD_POLICY_NOEXCEPT;
/* Disconnect callback (slot 1), called by the host.  Gives up the entry's
 * client id (its slot is emptied, or passed to an entry sharing the id) and
 * frees the entry.  me->user is left dangling, for the host calls nothing
 * more for me.  PWD_POLICY_ERR_PARAM for a null argument or no entry;
 * without a server object in ms->user the entry only loses its conn and is
 * not freed (PWD_POLICY_ERR_PARAM). */
PWD_POLICY_API int32_t pwd_policy_server_disconnect(struct message_server *ms,
                                                    struct message_entry *me) PWD_POLICY_NOEXCEPT;
/* Frees an entry with its queued frames and cancels its events.  It gives
 * up the entry's client id as the disconnect callback does but leaves the
 * message entry alone: call it only for an entry whose message entry is
 * gone (pwd_policy_server_close_mse is the call that ends a live one).
 * Null: no-op. */
PWD_POLICY_API void pwd_policy_server_free_mse(pwd_policy_mse *mse) PWD_POLICY_NOEXCEPT;
/* Ends one live entry: gives up its client id as above, releases its
 * message entry (message_entry_free: no disconnect callback follows) and
 * frees it.  From a message callback it may be the callback's own entry:
 * the callback must not use it after.  Null: no-op. */
PWD_POLICY_API void pwd_policy_server_close_mse(pwd_policy_mse *mse) PWD_POLICY_NOEXCEPT;
/* Ends the connection of the entry of protocol_id in the lowest slot, as
 * pwd_policy_server_close_mse does.  At most one per call; entries without a
 * slot of their own are not found (an entry sharing the id takes the slot
 * over and a later call finds it). */
PWD_POLICY_API void pwd_policy_server_del_mse(uint32_t protocol_id,
                                              pwd_policy_server *server) PWD_POLICY_NOEXCEPT;
/* Gives the entry a client id and returns it (1 or more).  A claim in
 * service->client_id is accepted as the id rule above says (set the
 * protocol first): the claimed id is returned, sharing it when another
 * entry holds its slot.  A claim of an empty slot, or one the rule refuses,
 * is refused: service->client_id is cleared and a fresh slot is taken (the
 * lowest free one, as the host's vector chooses).  To give a returning
 * client an id it remembers, the application places the entry under it
 * first (pwd_policy_server_place_mse, or by storing the entry in that slot
 * of the vector itself); the claim then finds the entry's own slot.  When an
 * entry that holds an id ends the call with another one, it gives up the
 * earlier one: an entry holds at most one id.  PWD_POLICY_ERR_PARAM for a
 * null argument or an entry without server or registry;
 * PWD_POLICY_ERR_NOMEM when the registry cannot store it (client id left
 * 0, no slot held). */
PWD_POLICY_API int32_t pwd_policy_server_get_client_id(pwd_policy_service *service,
                                                       pwd_policy_mse *mse) PWD_POLICY_NOEXCEPT;
/* The id rule, asked without changing anything: what a claim of client_id
 * by this entry would meet.  PWD_POLICY_CLAIM_FREE (slot empty or beyond
 * the registry), PWD_POLICY_CLAIM_ACCEPTED, PWD_POLICY_CLAIM_REFUSED;
 * PWD_POLICY_ERR_PARAM for a null entry, an entry without server or
 * registry, or client id 0. */
PWD_POLICY_API int32_t pwd_policy_server_claim_check(const pwd_policy_mse *mse,
                                                     uint32_t client_id) PWD_POLICY_NOEXCEPT;
/* Gives the entry, which holds no id yet, the free id client_id of the
 * application's choosing (a returning client's remembered id, or one it
 * keeps free of others' remembered ids), in place of the registry's own
 * choice; a later claim of client_id by the entry then finds its own slot.
 * Returns client_id.  PWD_POLICY_ERR_PARAM for a null entry, an entry
 * without server or registry, client id 0, an entry that holds an id, or
 * an id whose slot is taken (nothing changes then); PWD_POLICY_ERR_NOMEM
 * when the registry cannot grow to it; PWD_POLICY_ERR_FAIL with a host
 * without vector_set_index (pwd_policy_host.h). */
PWD_POLICY_API int32_t pwd_policy_server_place_mse(pwd_policy_mse *mse,
                                                   uint32_t client_id) PWD_POLICY_NOEXCEPT;
/* The entry in the slot of client_id, NULL when it is empty, beyond the
 * registry, client_id is 0 or the server has no registry.  (An entry
 * sharing the id without a slot is not it.) */
PWD_POLICY_API pwd_policy_mse *pwd_policy_server_find_mse(const pwd_policy_server *server,
                                                          uint32_t client_id) PWD_POLICY_NOEXCEPT;
/* Stores the low 16 bits.  Null entry: no-op. */
PWD_POLICY_API void pwd_policy_server_set_version(pwd_policy_mse *mse,
                                                  int version) PWD_POLICY_NOEXCEPT;
/* Null entry: no-op. */
PWD_POLICY_API void pwd_policy_server_set_protocol(pwd_policy_mse *mse,
                                                   uint32_t protocol_id) PWD_POLICY_NOEXCEPT;
/* Service 1 sets flag bit value 1.  PWD_POLICY_ERR_FAIL for any other
 * service, PWD_POLICY_ERR_PARAM for a null entry; nothing changes then. */
PWD_POLICY_API int32_t pwd_policy_server_set_service(pwd_policy_mse *mse,
                                                     int service) PWD_POLICY_NOEXCEPT;
/* Service 1 clears flag bit value 2 and keeps every other bit (bit value 1
 * included).  PWD_POLICY_ERR_FAIL for any other service,
 * PWD_POLICY_ERR_PARAM for a null entry. */
PWD_POLICY_API int32_t pwd_policy_server_unset_service(pwd_policy_mse *mse,
                                                       int service) PWD_POLICY_NOEXCEPT;
/* Stores fn and arg for type 1, 2 or 3 (null empties the slot); other
 * types and a null server change nothing.  A slot is called only when both
 * fn and arg are non-null. */
PWD_POLICY_API void pwd_policy_server_set_callback(pwd_policy_server *server, uint32_t type,
                                                   pwd_policy_msg_callback fn,
                                                   void *arg) PWD_POLICY_NOEXCEPT;

/* Creates the message server on path, registers connect, disconnect and
 * read callbacks, starts it and gives it the library's state (default
 * limits, no context).  Null when creating or starting fails (a server that
 * was created is deleted again).  Store the server object in the result's
 * user slot before connections are accepted. */
PWD_POLICY_API struct message_server *pwd_policy_server_add_message_handler(
    struct tavo_master *master, const char *path, int transport_opt3,
    int transport_opt4) PWD_POLICY_NOEXCEPT;
/* The same on a listening socket the process inherited (socket
 * activation): the message server is created without a path and serves
 * listen_fd.  Needs the host's optional message_server_adopt_listener:
 * null without it, or when creating or adopting fails (listen_fd is then
 * still the caller's). */
PWD_POLICY_API struct message_server *pwd_policy_server_add_inherited_handler(
    struct tavo_master *master, int listen_fd, int transport_opt3,
    int transport_opt4) PWD_POLICY_NOEXCEPT;
/* Deletes the message server.  The library touches no entry itself: the
 * host's message_server_delete reports every live entry gone (slot 1, see
 * pwd_policy_host.h), and the disconnect callback frees it and gives up its
 * client id.  Then the library's state of that server is freed.  Not from a
 * callback of that server.  Null: no-op. */
PWD_POLICY_API void pwd_policy_server_del_message_handler(struct message_server *ms)
    PWD_POLICY_NOEXCEPT;
/* The write-queue limits of one message server (see
 * pwd_policy_queue_limits); they apply to every entry from the next frame
 * on.  On a message server the library did not make, the first call gives
 * it the library's state, freed by pwd_policy_server_del_message_handler.
 * 0; PWD_POLICY_ERR_PARAM for a null argument or a share above 100;
 * PWD_POLICY_ERR_NOMEM when the state cannot be allocated. */
PWD_POLICY_API int32_t pwd_policy_server_set_queue_limits(struct message_server *ms,
                                                          const pwd_policy_queue_limits *limits)
    PWD_POLICY_NOEXCEPT;
/* The limits in force, every default filled in: the values every entry is
 * held to (a user's share also depends on the users holding, see
 * pwd_policy_queue_limits).  0; PWD_POLICY_ERR_PARAM for a null argument. */
PWD_POLICY_API int32_t pwd_policy_server_get_queue_limits(struct message_server *ms,
                                                          pwd_policy_queue_limits *limits)
    PWD_POLICY_NOEXCEPT;
/* The queues' figures now and the closes since the message server was
 * created (zeros for one that has had no state yet).  0;
 * PWD_POLICY_ERR_PARAM for a null argument. */
PWD_POLICY_API int32_t pwd_policy_server_get_queue_stats(struct message_server *ms,
                                                         pwd_policy_queue_stats *stats)
    PWD_POLICY_NOEXCEPT;
/* The application's pointer for the entries of ms, returned by
 * pwd_policy_mse_context (null until set).  Gives the server the library's
 * state as pwd_policy_server_set_queue_limits does; a null ms, or no memory
 * for the state, changes nothing. */
PWD_POLICY_API void pwd_policy_server_set_context(struct message_server *ms,
                                                  void *context) PWD_POLICY_NOEXCEPT;
PWD_POLICY_API void *pwd_policy_mse_context(const pwd_policy_mse *mse) PWD_POLICY_NOEXCEPT;
/* Read callback (slot 3), called by the host: reads one frame and calls the
 * callback of its type.  Returns the body bytes read (8 for a header-only
 * frame); PWD_POLICY_ERR_PARAM, PWD_POLICY_ERR_READ or PWD_POLICY_ERR_LENGTH
 * when no frame could be read; a failing type-1 callback's result.  Types 4
 * and up are read, recorded in last_recv_type and returned, but neither
 * counted nor dispatched. */
PWD_POLICY_API int32_t pwd_policy_server_read_msg(struct message_server *ms,
                                                  struct message_entry *me,
                                                  int fd) PWD_POLICY_NOEXCEPT;

/* Frames the body_len bytes at send_buf.buf + 8 and writes them, or queues
 * the frame when the socket does not take it at once (0 then as well).  Safe
 * from a message callback: the receive buffer is separate.
 * PWD_POLICY_ERR_PARAM for a null entry, an entry without a connection, or a
 * type above 3 (nothing written, queued or counted); PWD_POLICY_ERR_LENGTH
 * for a body above 1016 bytes; PWD_POLICY_ERR_WRITE when the socket fails
 * (send_err counted).  A body length of 0 sends nothing and gives 0.
 * No reply is dropped while its connection stays open: a frame that cannot
 * be queued (past the total limit with no user over its share to make room,
 * or for want of memory) ends the connection at once (counted in send_err
 * and in unqueued_closes; the result is still 0), and so does one that
 * would take the entry past its hard limit (counted in limit_closes).  The peer then reads the end of the
 * stream after the frames already queued could not all be sent, and can
 * reconnect.  Frames for a connection the library is ending are not sent. */
PWD_POLICY_API int32_t pwd_policy_server_send_message(pwd_policy_mse *mse, uint32_t type,
                                                      uint32_t msg_id,
                                                      uint16_t body_len) PWD_POLICY_NOEXCEPT;
/* Appends a copy of a len-byte frame, of which sent bytes are already
 * written, and arms the write-ready event.  For the send path; a null
 * entry or frame, an entry without a connection, len 0 or above 1024, or
 * sent >= len are refused without effect. */
PWD_POLICY_API void pwd_policy_server_enqueue(pwd_policy_mse *mse, const uint8_t *frame,
                                              uint16_t len, uint16_t sent,
                                              uint32_t type) PWD_POLICY_NOEXCEPT;
/* Write-ready event function, called by the host scheduler: writes from the
 * head frame and re-arms while frames remain.  PWD_POLICY_ERR_PARAM for a
 * null event or argument; PWD_POLICY_ERR_WRITE on a socket error (head frame
 * dropped, send_err counted, not re-armed until the next send; when part of
 * the head frame was already written, the stream is shut down instead of
 * going on with the next frame). */
PWD_POLICY_API int32_t pwd_policy_server_dequeue(struct tavo_thread *ev) PWD_POLICY_NOEXCEPT;
/* Sends the service record as type 2 with msg_id.  PWD_POLICY_ERR_PARAM for
 * a null entry or record; otherwise as pwd_policy_server_send_message. */
PWD_POLICY_API int32_t pwd_policy_server_send_service(pwd_policy_mse *mse, uint32_t msg_id,
                                                      const pwd_policy_service *service)
    PWD_POLICY_NOEXCEPT;
/* Sends the record under the caller's type (0 to 3) with msg_id.
 * PWD_POLICY_ERR_PARAM for a null entry or record or a type above 3;
 * otherwise as pwd_policy_server_send_message. */
PWD_POLICY_API int32_t pwd_policy_server_send_cfg_info_reply(pwd_policy_mse *mse,
                                                             uint32_t msg_id,
                                                             const pwd_policy_msg_cfg_info *info,
                                                             uint32_t type) PWD_POLICY_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* PWD_POLICY_H */
