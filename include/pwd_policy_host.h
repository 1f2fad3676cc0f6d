/*
 * pwd_policy_host.h: what pwd_policy needs from its host support library.
 *
 * The library owns no loop, no socket code and no logger; it calls the
 * operations below for them, over the records of tavo_types.h, and nothing
 * else.  A device with its own host support library implements the required
 * operations with the contracts written here and builds pwd_policy against
 * them; the optional ones at the end it may leave out, and the library then
 * does what is written next to each.  tavo (libtavo) is our implementation
 * and adds its own extras in tavo.h.
 *
 * Threads: every call below is made on the thread that runs the master, in
 * a call of the application or in a callback of the host.  The host calls
 * the library's callbacks on that thread as well.
 *
 * Callbacks: transport callbacks are stored per slot (MESSAGE_CB_*) under
 * the generic message_callback type and called with the shape of their slot
 * (see tavo_types.h).  When the server's connect callback (slot 0) fails
 * (negative result) the library has attached nothing to the entry, and the
 * host may end that connection (tavo does, without calling slot 1).  Every
 * other result of a callback is the library's: the host may log it but must
 * not act on it.
 *
 * The registry vector: besides vector_set and vector_unset, the library may
 * replace the item of a filled slot in place (slot[index] = another non-NULL
 * item, the slot staying filled), when the entry holding a client id ends
 * and another entry sharing the id takes its slot over.  A host vector must
 * therefore keep nothing per item beyond the slot array.
 *
 * Failure: functions returning int give a negative value on failure and
 * leave their objects as they were; functions returning a pointer give NULL.
 * No function of this seam may let an exception or a signal escape.
 *
 * Plain C: compiles as C99 and as C++.
 */
#ifndef PWD_POLICY_HOST_H
#define PWD_POLICY_HOST_H

#include <stddef.h>
#include <stdint.h>

#include "tavo_types.h"

/* A host library built with hidden visibility exports these all the same
 * (the library calls them across the shared-object boundary). */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ==== Required: a host provides every operation from here to the optional
 * section below. ==== */

/* ---- Message client: one connection to a local stream socket path ---- */

/* A client that is not yet connecting.  transport_arg, opt3 and opt4 come
 * unchanged from pwd_policy_client_set_service; their meaning is the
 * host's.  fd is -1 and user NULL until set. */
struct message_client *message_client_create(struct tavo_master *master, uint32_t transport_arg,
                                             int opt3, int opt4) PWD_POLICY_NOEXCEPT;
/* The socket path to connect to, absolute or relative to the working
 * directory at connect time; the host keeps its own copy.  Negative when
 * the path cannot be used (NULL, empty, longer than the host can reach). */
int message_client_set_style_domain(struct message_client *mc,
                                    const char *path) PWD_POLICY_NOEXCEPT;
/* Stores fn for slot MESSAGE_CB_CONNECTED, _DISCONNECTED or _READABLE
 * (slots 0..3; the library uses those three). */
int message_client_set_callback(struct message_client *mc, int slot,
                                message_callback fn) PWD_POLICY_NOEXCEPT;
/* Begins connecting.  The outcome is always reported later, from the loop,
 * never from inside this call: slot 0 once connected (fd is then the
 * socket), slot 1 if connecting fails after it began.  Negative when
 * connecting cannot begin at all (nobody listens, no resources): nothing is
 * reported then, and the library arms its own reconnect timer.  0 as well
 * when already connecting or connected. */
int message_client_start(struct message_client *mc) PWD_POLICY_NOEXCEPT;
/* Ends the connection or the attempt, without reporting anything; a later
 * start connects again. */
void message_client_stop(struct message_client *mc) PWD_POLICY_NOEXCEPT;
/* Closes the connection and frees the client; reports nothing, and no
 * callback of this client is called after it.  May be called from inside
 * any callback of this client: the host then frees it once the callback
 * has returned.  NULL: no-op. */
void message_client_delete(struct message_client *mc) PWD_POLICY_NOEXCEPT;
/* Closes the connection and reports slot 1 once, before returning (also
 * from inside a callback of this client).  fd is the connection's socket. */
void message_client_disconnect(struct message_client *mc, int fd) PWD_POLICY_NOEXCEPT;
/* Reads what the connection has, at once, and calls slot 3 for each frame
 * that is complete; does not wait for the loop.  ev->arg is the message
 * client, ev->fd its socket; the library calls it from its connect callback.
 * Negative when ev does not name a connected client. */
int message_client_read(struct tavo_thread *ev) PWD_POLICY_NOEXCEPT;

/* ---- Message server: listens on a local stream socket path ------------ */

/* A server for path, not yet listening; opt3 and opt4 come unchanged from
 * pwd_policy_server_add_message_handler, their meaning is the host's.
 * user is NULL until the application sets it. */
struct message_server *message_server_create(struct tavo_master *master, const char *path,
                                             int opt3, int opt4) PWD_POLICY_NOEXCEPT;
/* The socket path to listen on (the library passes create's path again);
 * negative when it cannot be used. */
int message_server_set_style_domain(struct message_server *ms,
                                    const char *path) PWD_POLICY_NOEXCEPT;
/* Stores fn for slot MESSAGE_CB_CONNECTED (an entry was accepted),
 * _DISCONNECTED (an entry is gone) or _READABLE (slots 0..3). */
int message_server_set_callback(struct message_server *ms, int slot,
                                message_callback fn) PWD_POLICY_NOEXCEPT;
/* Listens; every accepted connection becomes a message entry, reported
 * with slot 0 before any other callback of it.  Negative when it cannot
 * listen (nothing is left behind then; the library deletes the server). */
int message_server_start(struct message_server *ms) PWD_POLICY_NOEXCEPT;
/* Stops listening and removes the socket file, then reports every live
 * entry gone with slot 1, once each, so that the library frees the server
 * entry hanging on it (the library touches no entry itself), and closes and
 * releases the entries.  When it returns no callback of this server is
 * called again and every message_entry of it is invalid.  Not called from
 * inside a callback of the same server.  NULL: no-op. */
void message_server_delete(struct message_server *ms) PWD_POLICY_NOEXCEPT;
/* Closes and releases one entry without calling slot 1; no callback of it
 * is called after it.  May be called from inside any callback of the server,
 * for that entry too: the host then releases it once the callback has
 * returned.  NULL: no-op. */
void message_entry_free(struct message_entry *me) PWD_POLICY_NOEXCEPT;
/* ---- Frames ------------------------------------------------------------ */

/* What a host must know of the library's frames.  Every frame begins with a
 * header of PWD_POLICY_FRAME_HEADER_SIZE bytes whose two bytes at
 * PWD_POLICY_FRAME_LENGTH_OFFSET hold the length of the whole frame, header
 * included, big-endian; a length outside PWD_POLICY_FRAME_MIN_LEN ..
 * PWD_POLICY_FRAME_MAX_LEN is impossible.  The library checks these numbers
 * against its own wire constants when it is built. */
#define PWD_POLICY_FRAME_HEADER_SIZE 8
#define PWD_POLICY_FRAME_LENGTH_OFFSET 2
#define PWD_POLICY_FRAME_MIN_LEN 8
#define PWD_POLICY_FRAME_MAX_LEN 1024

/* Reading frames.  Both readable callbacks (client and server slot 3) read
 * one frame with two readn calls on the connection's fd: the header, then
 * the rest of the length it gives.  The host calls slot 3 only when both
 * reads can be served at once without blocking the loop: a whole frame is
 * waiting, or a header with an impossible length, or the end of the stream
 * (readn then returns the short count).  One call per frame; a callback
 * that ends or frees the connection stops the calls for it. */

/* ---- Scheduler --------------------------------------------------------- */

/* Arms ev as a one-shot timer that calls fn(ev) after interval_s seconds
 * plus msec milliseconds on the monotonic clock, with ev->arg = arg.
 * Negative when ev is already armed or the timer cannot be armed. */
int tavo_thread_insert_timer(struct tavo_master *master, struct tavo_thread *ev,
                             tavo_thread_func fn, void *arg, uint32_t interval_s,
                             uint32_t msec) PWD_POLICY_NOEXCEPT;
/* Arms ev as a one-shot event that calls fn(ev) once fd is writable, with
 * ev->arg = arg and ev->fd = fd; name shows in diagnostics only.  Negative
 * when ev is already armed or fd cannot be watched. */
int tavo_thread_insert_write(struct tavo_master *master, struct tavo_thread *ev,
                             tavo_thread_func fn, void *arg, int fd,
                             const char *name) PWD_POLICY_NOEXCEPT;
/* Disarms ev if armed; fn is not called.  An unarmed ev: no-op. */
void tavo_thread_cancel(struct tavo_thread *ev) PWD_POLICY_NOEXCEPT;
/* Disarms every armed event of master whose arg is arg. */
void tavo_thread_cancel_arg_check(struct tavo_master *master, void *arg) PWD_POLICY_NOEXCEPT;

/* ---- Containers -------------------------------------------------------- */

/* Stores a non-NULL item in a free slot and returns its index (0 or
 * more); negative when it cannot grow.  active covers the slot afterwards. */
int vector_set(struct tavo_vector *v, void *item) PWD_POLICY_NOEXCEPT;
/* The item in slot index, NULL for an empty slot or one past the end. */
void *vector_lookup_index(struct tavo_vector *v, uint32_t index) PWD_POLICY_NOEXCEPT;
/* Empties slot index (no-op when past the end); the item is not freed. */
void vector_unset(struct tavo_vector *v, uint32_t index) PWD_POLICY_NOEXCEPT;
/* Unlinks node from list and frees the node, not its data. */
void list_delete_node(struct tavo_list *list, struct tavo_listnode *node) PWD_POLICY_NOEXCEPT;

/* ---- Stream I/O -------------------------------------------------------- */

/* Move exactly nbytes, or return the short count (0 at the end of the
 * stream) or -1, with errno set on error.  Neither may block the loop
 * without bound: readn on a connection's fd inside its readable callback is
 * served from what the host already holds (see above); writen on a full
 * non-blocking socket waits a bounded time and then fails (the client's
 * send path relies on it failing rather than stalling the loop). */
int readn(int fd, void *buf, int nbytes) PWD_POLICY_NOEXCEPT;
int writen(int fd, const void *buf, int nbytes) PWD_POLICY_NOEXCEPT;

/* ---- Logging ----------------------------------------------------------- */

/* One log line: fmt and its arguments as printf formats them, always with
 * module "UNKNOW_MODULE" and value 2.  Every line but five comes only while
 * the debug switch is on, with priority 7 and level "DEBUG".  The five are
 * written whatever the switch, with priority 4 and level "WARNING": a server
 * closes a peer for what its write queue held (past the soft limit for the
 * soft time; a frame past the hard limit; its user over its share for the
 * soft time; its user over its share when a user within its share needs
 * the room) or because a reply could not be queued (this one at most once
 * a second, counting those left out).  An operator must learn that the
 * server ended a connection on its own, and why, even with debugging off;
 * each is written once per connection, so no peer can flood the log. */
void printk_syslog_ext(int priority, const char *module, const char *level, int value,
                       const char *fmt, ...) PWD_POLICY_NOEXCEPT
#if defined(__GNUC__)
    __attribute__((format(printf, 5, 6)))
#endif
    ;

/* The debug switch, owned by another host module: non-zero enables the
 * library's debug lines.  Read before every line; cheap. */
int pwd_policy_get_msg_debug_flag(void) PWD_POLICY_NOEXCEPT;

/* ==== Optional: a host may leave any of these out.  The library refers to
 * them weakly and, for one that is missing, does what is written with it.
 * A host that has one implements it with the contract written here.  A weak
 * reference takes no member out of a static archive, so a host shipped as
 * one must bring each optional operation it has into a static link itself,
 * from a member that link takes anyway (tavo's message server refers to
 * message_server_adopt_listener for that reason). ==== */

/* The user of the process at the other end of the connected local socket
 * fd, as the kernel recorded it when the connection was made (SO_PEERCRED:
 * it does not change afterwards).  0 with *uid filled; negative, storing
 * nothing, when that cannot be told.  The library asks once per accepted
 * connection, in its connect callback, with the message entry's fd.
 * Without it the library reads SO_PEERCRED on that fd itself. */
int tavo_socket_peer_uid(int fd, uint32_t *uid) PWD_POLICY_NOEXCEPT;
/* Back-pressure, for a peer that does not read its replies.  on == 0 stops
 * reading the entry's socket: no readable callback (slot 3) is made for it
 * until reading is turned on again, frames already received wait, and the
 * partial-frame limit does not run meanwhile; the end of the connection is
 * still reported (slot 1).  on != 0 resumes: the frames that waited are
 * handed over from the loop, never from within this call, so the library
 * may call it from its write-ready event.  Turning reading off or on twice
 * changes nothing more.  0, or negative for a NULL or released entry.
 * Without it nothing is paused: a peer over its soft limit or its user's
 * share is still read, and the hard limit, the total and the soft time
 * close it as they would. */
int message_entry_set_reading(struct message_entry *me, int on) PWD_POLICY_NOEXCEPT;
/* In place of message_server_start: serves on fd, a listening AF_UNIX
 * stream socket the process inherited (socket activation), which the
 * server takes over (closed by message_server_delete).  0; negative, fd
 * untouched, when fd is not such a socket or the server already listens.
 * Without it pwd_policy_server_add_inherited_handler returns NULL. */
int message_server_adopt_listener(struct message_server *ms, int fd) PWD_POLICY_NOEXCEPT;
/* Stores a non-NULL item in slot index, growing the vector as needed, and
 * returns index; negative when the slot is taken or the vector cannot
 * grow.  active covers the slot afterwards.  The library uses it to give an
 * entry the id its application chose (pwd_policy_server_place_mse).
 * Without it pwd_policy_server_place_mse returns PWD_POLICY_ERR_FAIL. */
int vector_set_index(struct tavo_vector *v, uint32_t index, void *item) PWD_POLICY_NOEXCEPT;
/* Why the last connect of mc failed, as a negative errno: -ENOENT or
 * -ECONNREFUSED (nobody listens), -EACCES (no permission to the socket),
 * -EPERM (the server or its path was refused by the host's checks), -EAGAIN
 * (the listen queue stayed full), others as the system gives them.  0
 * before the first attempt and once a connection is made; a connection
 * that ends later leaves it 0.  -EINVAL for a null client.
 * Without it pwd_policy_client_last_connect_error returns
 * PWD_POLICY_ERR_FAIL (the host cannot tell). */
int message_client_last_error(const struct message_client *mc) PWD_POLICY_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif /* PWD_POLICY_HOST_H */
