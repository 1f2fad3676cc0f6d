// The logging gate: nothing formatted or evaluated while the switch is off;
// one call with the fixed priority, module, level and value while it is on.
#include <gtest/gtest.h>

#include "common/log_gate.h"
#include "support/log_capture.h"

namespace {

int g_evaluated = 0;
int counted(int v)
{
    ++g_evaluated;
    return v;
}

TEST(LogGate, switch_off_formats_and_evaluates_nothing)
{
    test_log::clear();
    test_log::set_debug(false);
    g_evaluated = 0;
    PWD_POLICY_LOG("[PWD_POLICY_CLIENT_MSG]: value %d\n", counted(1));
    EXPECT_EQ(g_evaluated, 0);
    EXPECT_TRUE(test_log::lines().empty());
}

TEST(LogGate, switch_on_makes_exactly_one_debug_call)
{
    test_log::clear();
    test_log::set_debug(true);
    g_evaluated = 0;
    PWD_POLICY_LOG("[PWD_POLICY_SERVER_MSG]: value %d\n", counted(42));
    test_log::set_debug(false);
    ASSERT_EQ(test_log::lines().size(), 1u);
    const auto &line = test_log::lines()[0];
    EXPECT_EQ(line.priority, 7);
    EXPECT_EQ(line.module, "UNKNOW_MODULE");
    EXPECT_EQ(line.level, "DEBUG");
    EXPECT_EQ(line.value, 2);
    EXPECT_EQ(line.text, "[PWD_POLICY_SERVER_MSG]: value 42\n");
    EXPECT_EQ(g_evaluated, 1);
}

} // namespace
