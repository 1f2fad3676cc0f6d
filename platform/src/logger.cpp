// printk_syslog_ext: one formatted line to syslog(3), standard error or a
// sink.  Settings may change while other threads log, so they are guarded.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <syslog.h>

#include "logger_internal.h"
#include "tavo.h"
#include "tavo_host.h"

namespace {

constexpr std::size_t kMaxLine = 1024;

std::mutex g_log_mutex;
int g_target = TAVO_LOG_SYSLOG;
tavo_log_sink g_sink = nullptr;
void *g_sink_ctx = nullptr;

const char *level_for(int priority)
{
    switch (priority) {
    case 0: case 1: case 2: case 3: return "ERROR";
    case 4: return "WARNING";
    case 5: case 6: return "INFO";
    default: return "DEBUG";
    }
}

void emit(int priority, const char *module, const char *level, int value, const char *fmt,
          va_list ap)
{
    char line[kMaxLine];
    int n = std::vsnprintf(line, sizeof line, fmt, ap);
    if (n < 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (g_sink != nullptr) {
        g_sink(g_sink_ctx, priority, module, level, line);
        return;
    }
    // The formats carry their own newline; a line without one gets it here.
    std::size_t len = std::strlen(line);
    const char *nl = (len > 0 && line[len - 1] == '\n') ? "" : "\n";
    if (g_target == TAVO_LOG_STDERR) {
        std::fprintf(stderr, "%s %s(%d): %s%s", module, level, value, line, nl);
        return;
    }
    syslog(priority & LOG_PRIMASK, "%s %s: %s", module, level, line);
}

} // namespace

namespace tavo {

void log_line(int priority, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    emit(priority, "TAVO", level_for(priority), 0, fmt, ap);
    va_end(ap);
}

} // namespace tavo

extern "C" {

void tavo_log_set_target(int target)
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_target = target == TAVO_LOG_STDERR ? TAVO_LOG_STDERR : TAVO_LOG_SYSLOG;
}

void tavo_log_set_sink(tavo_log_sink sink, void *ctx)
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_sink = sink;
    g_sink_ctx = ctx;
}

void printk_syslog_ext(int priority, const char *module, const char *level, int value,
                       const char *fmt, ...)
{
    if (fmt == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    emit(priority, module ? module : "", level ? level : "", value, fmt, ap);
    va_end(ap);
}

} // extern "C"
