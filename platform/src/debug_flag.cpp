// The debug switch that gates the library's log lines.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "tavo.h"

namespace {
std::atomic<int> g_debug{0};
}

extern "C" {

int pwd_policy_get_msg_debug_flag(void) noexcept { return g_debug.load(std::memory_order_relaxed); }

// Any nonzero value, negatives included, is stored as 1, so the getter returns 0 or 1.
void pwd_policy_set_msg_debug_flag(int on) noexcept { g_debug.store(on != 0 ? 1 : 0); }

int tavo_debug_flag_from_env(void) noexcept
{
    const char *v = std::getenv("PWD_POLICY_DEBUG");
    // Off when unset, empty or exactly "0"; other text, even "00" or "no", gives 1.
    int on = (v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0) ? 1 : 0;
    pwd_policy_set_msg_debug_flag(on);
    return on;
}

} // extern "C"
