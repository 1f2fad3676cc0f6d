/*
 * The library's one logging gate.  Nothing is formatted, and no argument is
 * evaluated, unless the host's debug switch is on; then exactly one
 * printk_syslog_ext call at debug priority.  The texts passed to it are
 * part of the library's contract (see docs/api.md): keep them byte for byte.
 */
#ifndef PWD_POLICY_COMMON_LOG_GATE_H
#define PWD_POLICY_COMMON_LOG_GATE_H

#include "pwd_policy_host.h"

#define PWD_POLICY_LOG_PRIORITY 7
#define PWD_POLICY_LOG_MODULE "UNKNOW_MODULE"
#define PWD_POLICY_LOG_LEVEL "DEBUG"
#define PWD_POLICY_LOG_VALUE 2

/* On a hot path the switch is read once (into `enabled`) for the lines of one
 * call: a switch turned on or off takes effect from the next call. */
#define PWD_POLICY_LOG_IF(enabled, ...)                                                  \
    do {                                                                                 \
        if (enabled) {                                                                   \
            printk_syslog_ext(PWD_POLICY_LOG_PRIORITY, PWD_POLICY_LOG_MODULE,            \
                              PWD_POLICY_LOG_LEVEL, PWD_POLICY_LOG_VALUE, __VA_ARGS__);  \
        }                                                                                \
    } while (0)

#define PWD_POLICY_LOG(...) PWD_POLICY_LOG_IF(pwd_policy_get_msg_debug_flag() != 0, __VA_ARGS__)

/* For the few lines an operator must see whatever the debug switch says: a
 * peer closed for what it made the server hold.  Each is written at most
 * once per connection. */
#define PWD_POLICY_WARN_PRIORITY 4
#define PWD_POLICY_WARN_LEVEL "WARNING"
#define PWD_POLICY_WARN(...)                                                             \
    printk_syslog_ext(PWD_POLICY_WARN_PRIORITY, PWD_POLICY_LOG_MODULE,                   \
                      PWD_POLICY_WARN_LEVEL, PWD_POLICY_LOG_VALUE, __VA_ARGS__)

#endif /* PWD_POLICY_COMMON_LOG_GATE_H */
