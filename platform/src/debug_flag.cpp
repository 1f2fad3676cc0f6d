// The debug switch that gates the library's log lines.  Until a program
// sets it, it follows PWD_POLICY_DEBUG, read at its first use: a program
// that never touches the switch is switched on from its environment.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "tavo.h"

namespace {

constexpr int kUnread = -1;
std::atomic<int> g_debug{kUnread};

int from_environment()
{
    const char *v = std::getenv("PWD_POLICY_DEBUG");
    return (v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0) ? 1 : 0;
}

} // namespace

extern "C" {

int pwd_policy_get_msg_debug_flag(void) noexcept
{
    int on = g_debug.load(std::memory_order_relaxed);
    if (on == kUnread) {
        // A set on another thread meanwhile wins over the environment.
        int expected = kUnread;
        on = from_environment();
        if (!g_debug.compare_exchange_strong(expected, on, std::memory_order_relaxed)) {
            on = expected;
        }
    }
    return on;
}

// Any nonzero value, negatives included, is stored as 1, so the getter returns 0 or 1.
void pwd_policy_set_msg_debug_flag(int on) noexcept { g_debug.store(on != 0 ? 1 : 0); }

int tavo_debug_flag_from_env(void) noexcept
{
    const int on = from_environment();
    pwd_policy_set_msg_debug_flag(on);
    return on;
}

} // extern "C"
