/*
 * Host support library records shared with pwd_policy.
 *
 * pwd_policy embeds some host records by value (event records, a list) and
 * reads a few fields of others directly (descriptor and user slot of the
 * transport objects, active count and slot array of a vector).  Those are
 * the records defined here.  Everything else about the host objects stays
 * private to the host implementation, which allocates a larger object whose
 * first member is the visible part below.
 *
 * Plain C: compiles as C99 and as C++.
 */
#ifndef TAVO_TYPES_H
#define TAVO_TYPES_H

#include <stdint.h>

/* The C functions of pwd_policy and of its host never throw.  C++ sees them
 * declared noexcept, so a definition that is not noexcept does not compile. */
#ifndef PWD_POLICY_NOEXCEPT
#if defined(__cplusplus) && __cplusplus >= 201103L
#define PWD_POLICY_NOEXCEPT noexcept
#else
#define PWD_POLICY_NOEXCEPT
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The event-loop master: opaque, created and run by the host. */
struct tavo_master;

/* Event record: one timer or write-ready event of the host scheduler.
 *
 * The owner keeps it zeroed inside its own record.  `armed` is non-zero from
 * the insert call until the event fires or is cancelled; it is already clear
 * when `func` runs, so `func` may arm the same record again.  An armed record
 * is never armed a second time. */
struct tavo_thread;
typedef int (*tavo_thread_func)(struct tavo_thread *ev);
/* tavo_thread is the seam's name for an event record, not a thread; code of
 * our own calls it tavo_event. */
typedef struct tavo_thread tavo_event;

struct tavo_thread {
    struct tavo_master *master; /* the master it was armed on */
    tavo_thread_func func;      /* called once when the event fires */
    void *arg;                  /* the owner's argument */
    int fd;                     /* descriptor of a write-ready event */
    uint32_t armed;             /* non-zero while armed */
    /* Scheduler bookkeeping: owned by the host, never touched by users. */
    const char *name;
    uint64_t deadline_ns;       /* timers: monotonic deadline */
    uint64_t seq;               /* insertion order, ties between deadlines */
    uint32_t kind;
    uint32_t slot;              /* position in the host's timer heap */
    struct tavo_thread *arg_prev; /* chain of armed events sharing `arg` */
    struct tavo_thread *arg_next;
    struct tavo_thread *fd_prev;  /* write events waiting on the same fd */
    struct tavo_thread *fd_next;
};

/* Doubly linked list with a head; nodes carry one data pointer. */
struct tavo_listnode {
    struct tavo_listnode *next;
    struct tavo_listnode *prev;
    void *data;
};

struct tavo_list {
    struct tavo_listnode *head;
    struct tavo_listnode *tail;
    uint32_t count;
};

/* Vector of pointers.  `active` is one past the highest filled slot. */
struct tavo_vector {
    uint32_t active;
    uint32_t alloced;
    void **slot;
};

/* Visible parts of the transport objects. */
struct message_client {
    int fd;     /* connected socket, -1 when not connected */
    void *user; /* user slot: the owner's record */
};

struct message_entry {
    int fd;     /* accepted socket */
    void *user; /* user slot: the owner's per-connection record */
};

struct message_server {
    void *user; /* user slot: the application's server object */
};

/* Transport callback slots. */
enum {
    MESSAGE_CB_CONNECTED = 0,    /* client: connected; server: accepted */
    MESSAGE_CB_DISCONNECTED = 1, /* the connection is gone */
    MESSAGE_CB_READABLE = 3      /* a frame (or end of stream) is waiting */
};

/* Callbacks are stored under one generic type and called with the shape of
 * their slot:
 *   client slots 0 and 1: int fn(struct message_client *mc)
 *   client slot 3:        int fn(struct message_client *mc, void *unused, int fd)
 *   server slot 0 and 3:  int fn(struct message_server *ms, struct message_entry *me, int fd)
 *   server slot 1:        int fn(struct message_server *ms, struct message_entry *me) */
typedef void (*message_callback)(void);

#ifdef __cplusplus
}
#endif

#endif /* TAVO_TYPES_H */
