/*
 * Takes the place of the host's logging in tests: each message is formatted and kept in one shared
 * list, which a test can clear and read back, and the debug flag reported is whatever the test
 * last set.
 */
#include "support/log_capture.h"

#include <cstdarg>
#include <cstdio>

#include "pwd_policy_host.h"

namespace {
bool g_debug = false;
std::vector<test_log::Line> g_lines;
} // namespace

namespace test_log {
void set_debug(bool on) { g_debug = on; }
void clear() { g_lines.clear(); }
const std::vector<Line> &lines() { return g_lines; }
std::vector<std::string> texts()
{
    std::vector<std::string> out;
    for (const auto &l : g_lines) {
        out.push_back(l.text);
    }
    return out;
}
} // namespace test_log

extern "C" int pwd_policy_get_msg_debug_flag(void) noexcept { return g_debug ? 1 : 0; }

extern "C" void printk_syslog_ext(int priority, const char *module, const char *level, int value,
                                  const char *fmt, ...) noexcept
{
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 2047 characters is cut off here, still null-terminated.
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    g_lines.push_back({priority, module, level, value, text});
}
