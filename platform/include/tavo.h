/*
 * tavo: our host support library.  An epoll event loop with timers and
 * write-ready events, a Unix-socket message transport, a vector, a list and
 * a logger.  It implements the host seam of pwd_policy (pwd_policy_host.h,
 * included here, where each operation's contract is written) and adds only
 * what an application needs around it: creating and running a master,
 * embedding it in another loop, settings, peer credentials, log targets.
 *
 * All objects of one master are used from the thread that runs it.  Plain C.
 *
 * Results: every function of tavo that returns int and can fail, the seam's
 * operations included, returns a negative errno on failure (-EINVAL for a
 * null object or a value out of range) and 0, a count, an index or a
 * descriptor on success; one that returns a pointer returns NULL on
 * failure.  errno is not part of a result, except for readn and writen,
 * whose contract in pwd_policy_host.h (-1 or a short count, errno set) they
 * keep.  Every other seam operation keeps its contract there as well: a
 * negative errno is the negative value it promises.
 */
#ifndef TAVO_H
#define TAVO_H

#include <stddef.h>
#include <stdint.h>

/* Everything declared from here on, the seam's operations included, is
 * tavo's interface: exported from the shared library, which hides all else. */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

#include "pwd_policy_host.h"
#include "tavo_types.h"

#ifdef __cplusplus
#define TAVO_NOEXCEPT noexcept
extern "C" {
#else
#define TAVO_NOEXCEPT
#endif

/* Version of this header, "MAJOR.MINOR.PATCH"; the major number is the
 * shared library's SONAME number. */
#define TAVO_VERSION "0.1.0"
/* Version of the library that is loaded; static storage, any thread. */
const char *tavo_version(void) TAVO_NOEXCEPT;

/* ---- Event master -------------------------------------------------- */

struct tavo_master *tavo_master_create(void) PWD_POLICY_NOEXCEPT;
/* Cancels what is still armed and closes the master's descriptors.  Message
 * servers and clients must have been deleted first. */
void tavo_master_destroy(struct tavo_master *m) PWD_POLICY_NOEXCEPT;
/* Runs until tavo_master_stop.  0 when stopped; a negative errno when the
 * loop failed (logged). */
int tavo_master_run(struct tavo_master *m) PWD_POLICY_NOEXCEPT;
/* One iteration: waits at most timeout_ms (-1: no bound, 0: poll) and
 * dispatches what is ready.  Number of events handled (0 when a signal cut
 * the wait short), or a negative errno. */
int tavo_master_run_once(struct tavo_master *m, int timeout_ms) PWD_POLICY_NOEXCEPT;
/* Makes tavo_master_run return.  Safe from callbacks and signal handlers. */
void tavo_master_stop(struct tavo_master *m) PWD_POLICY_NOEXCEPT;
/* A descriptor that is readable whenever the master has work (I/O or an
 * expired timer): an application's own loop polls it and then calls
 * tavo_master_run_once(m, 0).  -EINVAL for a null master. */
int tavo_master_fd(const struct tavo_master *m) PWD_POLICY_NOEXCEPT;
/* fn(ctx) runs at the end of every iteration that dispatched something, after
 * its I/O and timers and before the master waits or polls again: where an
 * application finishes work it gathered over one iteration (one flush to
 * storage for every update the iteration received, then the replies).  What
 * fn arms or sends is dispatched from the next iteration on.  A null fn
 * removes it; one per master. */
void tavo_master_set_iteration_end(struct tavo_master *m, void (*fn)(void *ctx),
                                   void *ctx) PWD_POLICY_NOEXCEPT;

/* Busy-polling, off (0) by default: after an iteration that dispatched I/O,
 * tavo_master_run and tavo_master_run_once with a non-zero timeout poll
 * without blocking for up to usec microseconds before they sleep, so that
 * a reply that comes quickly is taken without the wake-up of a sleeping
 * thread.  A master without recent I/O blocks at once; timers alone open
 * no window.  It costs a CPU spinning for up to usec after every burst of
 * traffic: worth it for latency-critical peers on spare cores, not on
 * battery or on oversubscribed CPUs.  A master takes its initial value from
 * PWD_POLICY_BUSY_POLL_US in the environment when it is created.  0, or
 * -EINVAL when usec exceeds TAVO_BUSY_POLL_MAX_US. */
#define TAVO_BUSY_POLL_MAX_US 10000000u
int tavo_master_set_busy_poll(struct tavo_master *m, uint32_t usec) TAVO_NOEXCEPT;
uint32_t tavo_master_get_busy_poll(const struct tavo_master *m) TAVO_NOEXCEPT;
/* How the master's waits went, counted since it was created; readable from
 * any thread.  A busy-poll window that rarely ends in a hit is too short for
 * the traffic, or the traffic too sparse for busy-polling. */
struct tavo_master_wait_stats {
    uint64_t busy_polls;     /* non-blocking polls made in busy-poll windows */
    uint64_t busy_hits;      /* windows that found work before they ran out */
    uint64_t blocking_waits; /* waits that could sleep (timeout not 0) */
};
void tavo_master_get_wait_stats(const struct tavo_master *m,
                                struct tavo_master_wait_stats *out) TAVO_NOEXCEPT;

/* ---- Signals through the loop -------------------------------------- */

/* fn(ctx, signo) runs from the loop when one of the given signals has
 * arrived: once per signal and loop iteration however often it was raised,
 * and never inside a system call, so a storm of signals cannot starve the
 * loop.  The signals are blocked in the calling thread and read from a
 * signalfd (a process with other threads must block them there too).  NULL
 * for an invalid signal or on failure. */
typedef void (*tavo_signal_func)(void *ctx, int signo);
struct tavo_signal_watch;
struct tavo_signal_watch *tavo_signal_watch_create(struct tavo_master *m, const int *signals,
                                                   int count, tavo_signal_func fn,
                                                   void *ctx) PWD_POLICY_NOEXCEPT;
/* Stops watching, before the master is destroyed.  The signals stay
 * blocked: one raised afterwards stays pending instead of taking its
 * default action (for SIGUSR1, ending the process) during a shutdown. */
void tavo_signal_watch_delete(struct tavo_signal_watch *w) PWD_POLICY_NOEXCEPT;

/* ---- Scheduler ------------------------------------------------------ */

/* The timers and write-ready events of the seam (tavo_thread_insert_timer,
 * tavo_thread_insert_write, tavo_thread_cancel, tavo_thread_cancel_arg_check)
 * run on the master's epoll instance: timers on one timerfd, ordered by
 * deadline and then by insertion. */

/* ---- Message server ------------------------------------------------- */

/* tavo's meaning of the seam's pass-through options of
 * message_server_create: opt3 is the listen backlog (0: SOMAXCONN), opt4
 * the permission mode of the socket file (0: 0600, owner only).
 * message_server_start creates missing parent directories, refuses unsafe
 * ones, replaces a stale socket and listens; on failure a log line says
 * why. */

/* tavo's message_server_adopt_listener (an optional operation of the seam):
 * the server takes fd over (non-blocking, close-on-exec, closed by
 * message_server_delete) and its bound path becomes the server's, but the
 * socket file stays: it belongs to whoever made it.  A negative errno
 * (-ENOTSOCK for a descriptor of another kind, -EBUSY when the server
 * already listens) and a log line. */
/* The rule both ends apply to every directory on a socket path, for other
 * directories that must be as safe (a state directory's parents): given a
 * directory's st_mode and st_uid (after following a trusted link), it must
 * be a directory owned by root or the effective user that nobody else may
 * write to, unless it is a root-owned sticky directory such as /tmp.  One
 * of the verdicts below; it cannot fail. */
enum {
    TAVO_DIR_SAFE = 0,
    TAVO_DIR_NOT_A_DIRECTORY = 1,
    TAVO_DIR_FOREIGN_OWNER = 2,
    TAVO_DIR_OPEN_TO_OTHERS = 3,
};
int tavo_judge_directory(uint32_t mode, uint32_t uid) TAVO_NOEXCEPT;
/* The filesystem path the socket fd is bound to, NUL-terminated in path.
 * 0; -ENOENT for an unnamed or abstract socket, -ENAMETOOLONG when it does
 * not fit in size bytes, -EINVAL for a null path, or getsockname's error. */
int tavo_socket_bound_path(int fd, char *path, size_t size) TAVO_NOEXCEPT;
/* A partial frame that does not complete within this time closes the
 * connection (default 3000 ms). */
void message_server_set_frame_timeout_ms(struct message_server *ms,
                                         uint32_t timeout_ms) PWD_POLICY_NOEXCEPT;
/* Number of live entries (connections) of the server. */
uint32_t message_server_entry_count(const struct message_server *ms) PWD_POLICY_NOEXCEPT;
/* Credentials of the peer process, taken when the connection was accepted.
 * 0; -EINVAL for a null entry, -ENODATA when they could not be read. */
int message_entry_peer_cred(const struct message_entry *me, uint32_t *uid, uint32_t *gid,
                            int32_t *pid) PWD_POLICY_NOEXCEPT;
/* Decides on every accepted connection, from the peer's credentials
 * (SO_PEERCRED), before the owner hears of it: non-zero admits, 0 refuses.
 * A refused connection is closed at once; no slot is called for it and a
 * log line names the peer (within the logger's limit per kind of line).
 * With a filter set, a peer whose
 * credentials cannot be read is refused without asking it.  Without a
 * filter (the default, or after fn NULL) every peer is admitted; the
 * socket's file mode is then the only check. */
typedef int (*message_accept_filter)(void *ctx, uint32_t uid, uint32_t gid, int32_t pid);
void message_server_set_accept_filter(struct message_server *ms, message_accept_filter fn,
                                      void *ctx) PWD_POLICY_NOEXCEPT;

/* ---- Connection limits of a message server ------------------------ */

/* No local user can lock the others out.  Each user (peer uid) may hold at
 * most max_per_uid connections (0: the default, a quarter of the process's
 * descriptor limit, read at every accept).  When fewer than fd_reserve
 * descriptors would be left (default 32, at most an eighth of the limit),
 * only root and users without a connection are admitted.  A refused
 * connection is closed at once, counted, and logged; no slot is called. */
void message_server_set_max_conns_per_uid(struct message_server *ms,
                                          uint32_t max_per_uid) PWD_POLICY_NOEXCEPT;
void message_server_set_fd_reserve(struct message_server *ms,
                                   uint32_t descriptors) PWD_POLICY_NOEXCEPT;
/* A connection that its owner has not marked registered (below) within
 * timeout_ms of its accept is closed and reported gone (slot 1); 0: never
 * (the default). */
void message_server_set_register_timeout_ms(struct message_server *ms,
                                            uint32_t timeout_ms) PWD_POLICY_NOEXCEPT;
/* A registered connection (or any, without a registration timeout) that
 * delivers no frame for timeout_ms is closed and reported gone; 0: never
 * (the default). */
void message_server_set_idle_timeout_ms(struct message_server *ms,
                                        uint32_t timeout_ms) PWD_POLICY_NOEXCEPT;
/* The owner's word that the peer on me has registered: the registration
 * deadline no longer applies, the idle one does. */
void message_entry_set_registered(struct message_entry *me) PWD_POLICY_NOEXCEPT;

struct message_server_limit_stats {
    uint64_t accepted;            /* connections admitted */
    uint64_t refused_filter;      /* refused by the accept filter */
    uint64_t refused_uid_cap;     /* refused: their user held its maximum */
    uint64_t refused_reserve;     /* refused: only the descriptor reserve was left */
    uint64_t closed_unregistered; /* closed: not registered in time */
    uint64_t closed_idle;         /* closed: idle for too long */
    uint32_t max_conns_per_uid;   /* the cap in force now */
    uint32_t fd_reserve;          /* the reserve in force now */
    uint32_t users;               /* users with a connection now */
};
/* 0 and the counters since the server was created; -EINVAL for a null
 * pointer. */
int message_server_get_limit_stats(const struct message_server *ms,
                                   struct message_server_limit_stats *out) PWD_POLICY_NOEXCEPT;

/* Connections the server closed for what their peer sent, each with a log
 * line at warning priority (within the logger's limit per kind of line).
 * Counters may be added at the end; a caller passes the size it knows. */
struct message_server_close_stats {
    uint64_t bad_length; /* a frame header gave an impossible length */
    uint64_t stalled;    /* a partial frame was not completed in the frame timeout */
};
/* Copies the first size bytes (at most the whole record) of the counters
 * since the server was created into out: 0; -EINVAL for a null pointer. */
int message_server_get_close_stats(const struct message_server *ms,
                                   struct message_server_close_stats *out,
                                   size_t size) PWD_POLICY_NOEXCEPT;

/* ---- Message client ------------------------------------------------- */

/* tavo's meaning of the seam's pass-through options of
 * message_client_create: opt3 is the partial-frame limit in ms (0: 3000),
 * opt4 is reserved (0).  message_client_start fails at once when nobody
 * listens on the path (ENOENT, ECONNREFUSED) or resources run out.  A server
 * whose listen queue is full (EAGAIN) is busy, not gone: the client tries
 * again by itself, after 5 ms and then pauses doubling up to 100 ms, for at
 * most 1 s; start returns 0 and, if every try is refused, slot 1 is reported
 * once.
 *
 * Before a connection is reported (slot 0) and before anything is sent on
 * it, the client checks who it reached.  The server must run as root, as
 * the client's effective user, or as the configured server user: the one
 * given to message_client_set_server_uid or, when none was, the one in the
 * environment variable PWD_POLICY_SERVER_UID (read when the client is
 * created; ignored in a set-user-id process).  Every directory on the path
 * (for a relative path, also the working directory and every directory
 * above it) must be owned by one of those users and writable by its owner
 * only, or
 * be a root-owned sticky directory such as /tmp; a symbolic link on the
 * way must belong to one of them.  These are the rules the message server
 * applies to its own path.  A server that fails the check is refused like
 * a failed connect: an unsafe directory makes message_client_start fail
 * (-EPERM), an untrusted peer is closed and reported as slot 1.  Each
 * refusal writes one log line naming the path, the owner found and the
 * owners expected (within the logger's limit per kind of line). */
/* uid: the server user to trust besides root and the client's own;
 * UINT32_MAX removes the setting (PWD_POLICY_SERVER_UID applies again).
 * 0, or -EINVAL for a null client. */
int message_client_set_server_uid(struct message_client *mc, uint32_t uid) PWD_POLICY_NOEXCEPT;
/* message_client_last_error, why the last connect failed, is an optional
 * operation of the seam: pwd_policy_host.h declares it with its contract. */

/* ---- Stream I/O ----------------------------------------------------- */

/* readn and writen keep the seam's contract (-1 or a short count, errno
 * set).  A short count from readn at an orderly end of the stream leaves
 * errno 0; a peer that reset the connection gives ECONNRESET. */

/* writen waits for writability on a full socket at most this long. */
void tavo_set_write_timeout_ms(uint32_t timeout_ms) PWD_POLICY_NOEXCEPT; /* default 1000 */

/* ---- Containers ----------------------------------------------------- */

struct tavo_vector *vector_init(uint32_t initial_size) PWD_POLICY_NOEXCEPT;
void vector_free(struct tavo_vector *v) PWD_POLICY_NOEXCEPT;
/* vector_set_index: an optional operation of the seam (pwd_policy_host.h). */

/* Appends data at the tail; the node, or NULL when it cannot be allocated. */
struct tavo_listnode *listnode_add(struct tavo_list *list, void *data) PWD_POLICY_NOEXCEPT;

/* ---- Logger and debug switch --------------------------------------- */

/* Every line is rate-limited per call site (its format string): a burst of
 * 10, then at most 2 a second, and "N similar lines suppressed" before the
 * next line written after a pause.  Setting a target or sink resets that. */
/* TAVO_LOG_JOURNAL: standard error, each line led by its priority as
 * "<N>", which the systemd journal reads as the line's level. */
enum { TAVO_LOG_SYSLOG = 0, TAVO_LOG_STDERR = 1, TAVO_LOG_JOURNAL = 2 };
/* Writes now, for every call site that has withheld lines since its last
 * line, its "N similar lines suppressed" (at shutdown, say). */
void tavo_log_flush(void) PWD_POLICY_NOEXCEPT;
void tavo_log_set_target(int target) PWD_POLICY_NOEXCEPT;
/* A sink receives every line instead of the target (tests); NULL removes it. */
typedef void (*tavo_log_sink)(void *ctx, int priority, const char *module, const char *level,
                              const char *line);
void tavo_log_set_sink(tavo_log_sink sink, void *ctx) PWD_POLICY_NOEXCEPT;
/* The debug switch (pwd_policy_get_msg_debug_flag reads it).  Until the
 * program sets it, it follows the environment variable PWD_POLICY_DEBUG
 * (non-empty and not "0": on), read at the switch's first use, so that
 * PWD_POLICY_DEBUG=1 works without any call.  The lines go where the
 * logger's target says: syslog(3) unless tavo_log_set_target or a sink
 * says otherwise. */
void pwd_policy_set_msg_debug_flag(int on) PWD_POLICY_NOEXCEPT;
/* Sets the switch from PWD_POLICY_DEBUG now (after a program changed the
 * variable or the switch) and returns it. */
int tavo_debug_flag_from_env(void) PWD_POLICY_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif /* TAVO_H */
