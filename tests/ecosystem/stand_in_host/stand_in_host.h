/*
 * A stand-in host support library: the smallest host that keeps the
 * contract of pwd_policy_host.h, written against that installed header
 * alone, with exactly its required operations and none of the optional
 * ones (the library falls back: it reads the peer's user itself, pauses
 * no reading and serves no inherited listener).  It shows that a device's own host library needs nothing
 * else from us.  Besides the seam it offers only what an application needs
 * around it: a master with a poll(2) loop and a vector for the registry.
 *
 * Deliberately small: fixed tables, one event handled per loop step, peers
 * that write whole frames (a partial frame would keep poll reporting the
 * socket readable).  Plain C99.
 */
#ifndef STAND_IN_HOST_H
#define STAND_IN_HOST_H

#include "pwd_policy_host.h"

struct tavo_master *stand_in_master_create(void);
/* Message servers and clients must have been deleted first. */
void stand_in_master_destroy(struct tavo_master *m);
/* Handles at most one ready thing (an event, a connection, a frame),
 * waiting at most timeout_ms for it.  1 when something was handled, 0 when
 * nothing was ready, -1 when poll fails. */
int stand_in_run_once(struct tavo_master *m, int timeout_ms);

struct tavo_vector *stand_in_vector_create(void);
void stand_in_vector_free(struct tavo_vector *v);

#endif /* STAND_IN_HOST_H */
