// The server's one log route: the platform's logger, which writes to the
// journal with the line's priority under systemd (to standard error
// otherwise) and rate-limits every call site, counting what it holds back.
// Plain standard error is left for usage errors and start-up failures.
#ifndef TOOLS_SERVER_SERVER_LOG_H
#define TOOLS_SERVER_SERVER_LOG_H

#include <syslog.h>

#include "tavo.h"

namespace tools {

constexpr const char *log_level_name(int priority)
{
    return priority <= LOG_ERR ? "ERROR" : priority == LOG_WARNING ? "WARNING"
                                       : priority <= LOG_INFO     ? "INFO"
                                                                  : "DEBUG";
}

} // namespace tools

// A macro, so that each call site keeps its own format string: the logger
// tells the kinds of lines apart by it.
#define SERVER_LOG(priority, ...)                                                                 \
    printk_syslog_ext((priority), "pwd-policy-server", ::tools::log_level_name(priority), 0,      \
                      __VA_ARGS__)

#endif
