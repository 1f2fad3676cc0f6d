/*
 * What pwd_policy needs from its host: the operations of the host support
 * library it calls, and the debug switch.  A device links its own host
 * support library; ours lives in platform/.  The library includes only
 * this header (and tavo_types.h for the records), never an implementation.
 */
#ifndef PWD_POLICY_HOST_TAVO_HOST_H
#define PWD_POLICY_HOST_TAVO_HOST_H

#include <stddef.h>
#include <stdint.h>

#include "tavo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Message client: one connection to a local stream socket path.
 * opt3, opt4: passed through from pwd_policy_client_set_service; their
 * meaning is the host's.  start is negative when the connection cannot be
 * begun; slot 0 is reported later, from the loop. */
struct message_client *message_client_create(struct tavo_master *master, uint32_t transport_arg,
                                             int opt3, int opt4);
int message_client_set_style_domain(struct message_client *mc, const char *path);
int message_client_set_callback(struct message_client *mc, int slot, message_callback fn);
int message_client_start(struct message_client *mc);
void message_client_stop(struct message_client *mc);
void message_client_delete(struct message_client *mc);
/* Closes the connection and reports slot 1 once. */
void message_client_disconnect(struct message_client *mc, int fd);
/* Reads once, at once: ev->arg is the message client, ev->fd its socket. */
int message_client_read(struct tavo_thread *ev);

/* Message server: listens on a local stream socket path.  path is also
 * given to set_style_domain; opt3, opt4 are the host's pass-through values. */
struct message_server *message_server_create(struct tavo_master *master, const char *path,
                                             int opt3, int opt4);
int message_server_set_style_domain(struct message_server *ms, const char *path);
int message_server_set_callback(struct message_server *ms, int slot, message_callback fn);
int message_server_start(struct message_server *ms);
void message_server_delete(struct message_server *ms);
/* Closes and releases an entry without calling the disconnect callback. */
void message_entry_free(struct message_entry *me);

/* Scheduler.  Negative on failure. */
int tavo_thread_insert_timer(struct tavo_master *master, struct tavo_thread *ev,
                             tavo_thread_func fn, void *arg, uint32_t interval_s,
                             uint32_t msec);
int tavo_thread_insert_write(struct tavo_master *master, struct tavo_thread *ev,
                             tavo_thread_func fn, void *arg, int fd, const char *name);
void tavo_thread_cancel(struct tavo_thread *ev);
/* Cancels every event of the master that carries arg. */
void tavo_thread_cancel_arg_check(struct tavo_master *master, void *arg);

/* Vector: vector_set fills a free slot and returns its index, negative
 * when it cannot store the item. */
int vector_set(struct tavo_vector *v, void *item);
void *vector_lookup_index(struct tavo_vector *v, uint32_t index);
void vector_unset(struct tavo_vector *v, uint32_t index);

/* Unlinks and frees the node, not its data. */
void list_delete_node(struct tavo_list *list, struct tavo_listnode *node);

/* Move exactly nbytes, or return the short count (errno set on error). */
int readn(int fd, void *buf, int nbytes);
int writen(int fd, const void *buf, int nbytes);

void printk_syslog_ext(int priority, const char *module, const char *level, int value,
                       const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 5, 6)))
#endif
    ;

/* The debug switch, from another host module: non-zero enables logging. */
int pwd_policy_get_msg_debug_flag(void);

#ifdef __cplusplus
}
#endif

#endif /* PWD_POLICY_HOST_TAVO_HOST_H */
