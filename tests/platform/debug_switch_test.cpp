// The debug switch follows PWD_POLICY_DEBUG without any call of the
// program's.  Each test runs in a process of its own (ctest runs one test
// per process), so the switch's first use is the test's.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tavo.h"

namespace {

TEST(DebugSwitch, is_on_from_pwd_policy_debug_at_its_first_use_without_a_call)
{
    ::setenv("PWD_POLICY_DEBUG", "1", 1);
    EXPECT_NE(pwd_policy_get_msg_debug_flag(), 0);
    ::unsetenv("PWD_POLICY_DEBUG");
}

TEST(DebugSwitch, a_setting_by_the_program_wins_over_the_environment)
{
    ::setenv("PWD_POLICY_DEBUG", "1", 1);
    pwd_policy_set_msg_debug_flag(0);
    EXPECT_EQ(pwd_policy_get_msg_debug_flag(), 0);
    ::unsetenv("PWD_POLICY_DEBUG");
}

TEST(DebugSwitch, stays_off_when_pwd_policy_debug_is_0)
{
    ::setenv("PWD_POLICY_DEBUG", "0", 1);
    EXPECT_EQ(pwd_policy_get_msg_debug_flag(), 0);
    ::unsetenv("PWD_POLICY_DEBUG");
}

} // namespace
