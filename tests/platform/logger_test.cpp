/*
 * Sends lines through the logger's sink, standard error and journal outputs and compares the text
 * that comes out, then checks the debug switch, both as set directly and as derived from
 * PWD_POLICY_DEBUG. Sink, target, switch and environment variable outlive a single test, so each
 * test puts back what it changed: a null sink, the syslog target, or a switch at 0 with the
 * variable unset. The logger tests do so before their first check, so a failed check cannot leave
 * a redirected logger to the next test.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform_test_support.h"
#include "tavo.h"

namespace {

// LOG_DAEMON | LOG_WARNING: only the level goes in front of a journal line.
constexpr int LOG_PRIORITY_WITH_FACILITY = (3 << 3) | 4;

struct captured {
    int priority = -1;
    std::string module, level, line;
};

// Copies the texts into strings during the call, so the checks need nothing from the logger's own
// buffers afterwards. A second line would overwrite the first.
void sink(void *ctx, int priority, const char *module, const char *level, const char *line)
{
    auto *c = static_cast<captured *>(ctx);
    *c = captured{priority, module, level, line};
}

TEST(Logger, SinkReceivesTheFormattedLineWithItsFields)
{
    captured c;
    tavo_log_set_sink(sink, &c);
    printk_syslog_ext(7, "UNKNOW_MODULE", "DEBUG", 2, "[PWD_POLICY_SERVER_MSG]: protocol(%u) pse disconnet\n", 5u);
    // The sink holds a pointer to the local c, so it has to be detached before c goes out of
    // scope.
    tavo_log_set_sink(nullptr, nullptr);
    EXPECT_EQ(c.priority, 7);
    EXPECT_EQ(c.module, "UNKNOW_MODULE");
    EXPECT_EQ(c.level, "DEBUG");
    EXPECT_EQ(c.line, "[PWD_POLICY_SERVER_MSG]: protocol(5) pse disconnet\n");
}

TEST(Logger, StandardErrorTargetWritesTheLine)
{
    tavo_log_set_target(TAVO_LOG_STDERR);
    testing::internal::CaptureStderr();
    printk_syslog_ext(7, "UNKNOW_MODULE", "DEBUG", 2, "hello %d\n", 42);
    std::string out = testing::internal::GetCapturedStderr();
    tavo_log_set_target(TAVO_LOG_SYSLOG);
    EXPECT_NE(out.find("hello 42\n"), std::string::npos);
    EXPECT_NE(out.find("UNKNOW_MODULE"), std::string::npos);
}

TEST(Logger, JournalTargetLeadsEachLineWithItsPriority)
{
    tavo_log_set_target(TAVO_LOG_JOURNAL);
    testing::internal::CaptureStderr();
    printk_syslog_ext(7, "UNKNOW_MODULE", "DEBUG", 2, "hello %d\n", 42);
    // The text has no newline, yet the expected output has one: this target ends the line itself,
    // so the next record starts with its own priority.
    printk_syslog_ext(3, "TAVO", "ERROR", 0, "no newline");
    // The priority is 3 * 8 + 4 = 28; its low three bits are 4, hence the expected <4> and not
    // <28>.
    printk_syslog_ext(LOG_PRIORITY_WITH_FACILITY, "TAVO", "WARNING", 0, "with facility\n");
    std::string out = testing::internal::GetCapturedStderr();
    tavo_log_set_target(TAVO_LOG_SYSLOG);
    EXPECT_EQ(out, "<7>UNKNOW_MODULE DEBUG(2): hello 42\n<3>TAVO ERROR(0): no newline\n"
                   "<4>TAVO WARNING(0): with facility\n");
}

struct env_case {
    const char *value; // nullptr: unset
    int expected;
};

class DebugFlagFromEnv : public ::testing::TestWithParam<env_case> {};

TEST_P(DebugFlagFromEnv, SetsTheSwitchFromPwdPolicyDebug)
{
    const env_case &c = GetParam();
    if (c.value == nullptr) {
        unsetenv("PWD_POLICY_DEBUG");
    } else {
        setenv("PWD_POLICY_DEBUG", c.value, 1);
    }
    // Starts from the opposite value, so a call that leaves the switch alone fails: for "yes" the
    // switch is 0 beforehand and must become 1.
    pwd_policy_set_msg_debug_flag(1 - c.expected);
    EXPECT_EQ(tavo_debug_flag_from_env(), c.expected);
    EXPECT_EQ(pwd_policy_get_msg_debug_flag(), c.expected);
    unsetenv("PWD_POLICY_DEBUG");
    pwd_policy_set_msg_debug_flag(0);
}

INSTANTIATE_TEST_SUITE_P(Values, DebugFlagFromEnv,
                         ::testing::Values(env_case{nullptr, 0}, env_case{"", 0},
                                           env_case{"0", 0}, env_case{"1", 1},
                                           env_case{"yes", 1}));

TEST(DebugFlag, SetterTurnsTheSwitchOnAndOff)
{
    pwd_policy_set_msg_debug_flag(5);
    // Asks only for non-zero, so the setter may keep the 5 or reduce it to 1.
    EXPECT_NE(pwd_policy_get_msg_debug_flag(), 0);
    pwd_policy_set_msg_debug_flag(0);
    EXPECT_EQ(pwd_policy_get_msg_debug_flag(), 0);
}

} // namespace
