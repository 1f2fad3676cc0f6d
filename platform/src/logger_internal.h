// The platform's own log lines: always written (not gated by the debug
// switch), through the same logger as the library's.
#ifndef TAVO_LOGGER_INTERNAL_H
#define TAVO_LOGGER_INTERNAL_H

namespace tavo {

enum : int { LOG_PRIORITY_ERR = 3, LOG_PRIORITY_WARNING = 4, LOG_PRIORITY_INFO = 6 };

void log_line(int priority, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

} // namespace tavo

#endif
