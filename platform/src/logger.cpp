// printk_syslog_ext: one formatted line to syslog(3), standard error or a
// sink, each call site within its rate limit (log_limiter.h).  Settings may
// change while other threads log, so they are guarded.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <syslog.h>
#include <time.h>

#include "log_limiter.h"
#include "logger_internal.h"
#include "tavo.h"

namespace {

constexpr std::size_t kMaxLine = 1024;

std::mutex g_log_mutex;
int g_target = TAVO_LOG_SYSLOG;
tavo_log_sink g_sink = nullptr;
void *g_sink_ctx = nullptr;
tavo::log_limiter g_limiter;

const char *level_for(int priority)
{
    switch (priority) {
    case 0: case 1: case 2: case 3: return "ERROR";
    case 4: return "WARNING";
    case 5: case 6: return "INFO";
    default: return "DEBUG";
    }
}

uint64_t monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// One finished line to the sink or the target.  Called with the mutex held.
void write_line(int priority, const char *module, const char *level, int value, const char *line)
{
    if (g_sink != nullptr) {
        g_sink(g_sink_ctx, priority, module, level, line);
        return;
    }
    // The platform's own lines are tagged "[TAVO] " for sinks; written out,
    // the module in front says it already.
    if (std::strcmp(module, "TAVO") == 0 && std::strncmp(line, "[TAVO] ", 7) == 0) {
        line += 7;
    }
    // The formats carry their own newline; a line without one gets it here.
    std::size_t len = std::strlen(line);
    const char *nl = (len > 0 && line[len - 1] == '\n') ? "" : "\n";
    if (g_target == TAVO_LOG_STDERR) {
        std::fprintf(stderr, "%s %s(%d): %s%s", module, level, value, line, nl);
        return;
    }
    if (g_target == TAVO_LOG_JOURNAL) {
        std::fprintf(stderr, "<%d>%s %s(%d): %s%s", priority & LOG_PRIMASK, module, level, value,
                     line, nl);
        return;
    }
    syslog(priority & LOG_PRIMASK, "%s %s: %s", module, level, line);
}

// Many lines can be set off by a peer (one per bad connection, say): each
// call site is rate-limited, and a line it withheld is not even formatted.
void emit(int priority, const char *module, const char *level, int value, const char *fmt,
          va_list ap)
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    const tavo::log_admission admission =
        g_limiter.admit(fmt, monotonic_ms(), priority, module, level, value);
    if (!admission.write) {
        return;
    }
    char line[kMaxLine];
    if (std::vsnprintf(line, sizeof line, fmt, ap) < 0) {
        return;
    }
    if (admission.suppressed > 0) {
        char note[64];
        std::snprintf(note, sizeof note, "%llu similar lines suppressed\n",
                      static_cast<unsigned long long>(admission.suppressed));
        write_line(priority, module, level, value, note);
    }
    write_line(priority, module, level, value, line);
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

void tavo_log_set_target(int target) noexcept
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_target = (target == TAVO_LOG_STDERR || target == TAVO_LOG_JOURNAL) ? target
                                                                         : TAVO_LOG_SYSLOG;
    g_limiter.reset();
}

void tavo_log_flush(void) noexcept
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_limiter.take_withheld([](const tavo::log_origin &o, uint64_t count) {
        char note[64];
        std::snprintf(note, sizeof note, "%llu similar lines suppressed\n",
                      static_cast<unsigned long long>(count));
        write_line(o.priority, o.module, o.level, o.value, note);
    });
}

void tavo_log_set_sink(tavo_log_sink sink, void *ctx) noexcept
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_sink = sink;
    g_sink_ctx = ctx;
    g_limiter.reset();
}

void printk_syslog_ext(int priority, const char *module, const char *level, int value,
                       const char *fmt, ...) noexcept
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
