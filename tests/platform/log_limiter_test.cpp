// The per-call-site rate limit of log lines, on its own with a given clock,
// and through printk_syslog_ext.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "log_limiter.h"
#include "platform_test_support.h"
#include "tavo.h"

namespace {

using tavo::log_limiter;

constexpr uint32_t kBurst = log_limiter::kBurst;
constexpr uint32_t kPerSecond = log_limiter::kPerSecond;

// Calls admit `count` times for one kind at one time; returns how many were
// written and the largest suppressed count reported with them.
struct tally {
    uint32_t written = 0;
    uint64_t reported = 0;
};
tally offer(log_limiter &limiter, const void *kind, uint64_t now_ms, uint32_t count)
{
    tally t;
    for (uint32_t i = 0; i < count; ++i) {
        const tavo::log_admission a = limiter.admit(kind, now_ms);
        t.written += a.write ? 1 : 0;
        t.reported += a.suppressed;
        EXPECT_TRUE(a.write || a.suppressed == 0) << "a withheld line reports nothing";
    }
    return t;
}

const char kKindA[] = "a %d\n";
const char kKindB[] = "b %d\n";

TEST(LogLimiter, AKindWritesItsBurstThenNothingUntilTimePasses)
{
    log_limiter limiter;
    EXPECT_EQ(offer(limiter, kKindA, 1000, 1000).written, kBurst);
    EXPECT_EQ(offer(limiter, kKindA, 1000, 5).written, 0u);
}

TEST(LogLimiter, AfterTheBurstAFewLinesASecondEachReportingWhatWasWithheld)
{
    log_limiter limiter;
    offer(limiter, kKindA, 0, kBurst + 37); // 37 withheld
    // The next line is written as soon as one line's credit is earned.
    const uint64_t step_ms = 1000 / kPerSecond;
    EXPECT_EQ(offer(limiter, kKindA, step_ms - 1, 1).written, 0u); // the 38th withheld
    const tally next = offer(limiter, kKindA, step_ms, 1);
    EXPECT_EQ(next.written, 1u);
    EXPECT_EQ(next.reported, 38u);
    // A steady flood for 60 s: about kPerSecond lines a second.
    uint32_t written = 0;
    for (uint64_t t = step_ms + 1; t <= step_ms + 60000; t += 7) {
        written += offer(limiter, kKindA, t, 3).written;
    }
    EXPECT_GE(written, 60 * kPerSecond - 1);
    EXPECT_LE(written, 60 * kPerSecond + 1);
}

TEST(LogLimiter, KindsAreCountedApart)
{
    log_limiter limiter;
    offer(limiter, kKindA, 0, 500);
    EXPECT_EQ(offer(limiter, kKindB, 0, 500).written, kBurst);
}

TEST(LogLimiter, AQuietSpellRestoresOnlyTheBurst)
{
    log_limiter limiter;
    offer(limiter, kKindA, 0, kBurst);
    // Years later: still one burst, no more, and no overflow of the credit.
    EXPECT_EQ(offer(limiter, kKindA, UINT64_MAX / 2, 1000).written, kBurst);
}

TEST(LogLimiter, KindsBeyondTheTableShareOneLimit)
{
    log_limiter limiter;
    std::vector<char> kinds(log_limiter::kKinds + 500);
    for (std::size_t i = 0; i < log_limiter::kKinds; ++i) {
        ASSERT_EQ(offer(limiter, &kinds[i], 0, 1).written, 1u);
    }
    uint32_t written = 0;
    for (std::size_t i = log_limiter::kKinds; i < kinds.size(); ++i) {
        written += offer(limiter, &kinds[i], 0, 1).written;
    }
    EXPECT_EQ(written, kBurst) << "kinds past the table must still be bounded";
    // The kinds in the table keep their own rows.
    EXPECT_EQ(offer(limiter, &kinds[0], 0, 100).written, kBurst - 1);
}

TEST(LogLimiter, ResetForgetsEveryKind)
{
    log_limiter limiter;
    offer(limiter, kKindA, 0, 100);
    limiter.reset();
    const tally t = offer(limiter, kKindA, 0, 100);
    EXPECT_EQ(t.written, kBurst);
    EXPECT_EQ(t.reported, 0u);
}

// However many lines a kind withheld, one of them or many, the report goes
// where the kind's lines go.
class LogLimiterWithheld : public ::testing::TestWithParam<int> {};

TEST_P(LogLimiterWithheld, AreHandedOverOnceWithWhereTheirLinesGo)
{
    const int withheld = GetParam();
    log_limiter limiter;
    for (int i = 0; i < static_cast<int>(kBurst) + withheld; ++i) {
        limiter.admit(kKindA, 0, 4, "A_MODULE_NAME_LONGER_THAN_ITS_ROOM_OF_32", "WARNING", 3);
    }
    limiter.admit(kKindB, 0, 7, "B", "DEBUG", 2); // within its burst: nothing withheld
    std::vector<std::string> reports;
    auto report = [&](const tavo::log_origin &o, uint64_t count) {
        reports.push_back(std::to_string(o.priority) + " " + o.module + " " + o.level + " " +
                          std::to_string(o.value) + " " + std::to_string(count));
    };
    limiter.take_withheld(report);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "4 A_MODULE_NAME_LONGER_THAN_ITS_R WARNING 3 " + std::to_string(withheld));
    reports.clear();
    limiter.take_withheld(report);
    EXPECT_TRUE(reports.empty()) << "reported twice";
}
INSTANTIATE_TEST_SUITE_P(Counts, LogLimiterWithheld, ::testing::Values(1, 2, 90));

// Through the logger: one call site flooding is cut to its burst, another
// call site still gets through, and a new sink starts afresh.
void log_flood(int n)
{
    for (int i = 0; i < n; ++i) {
        printk_syslog_ext(7, "UNKNOW_MODULE", "DEBUG", 2, "[PWD_POLICY_SERVER_ERROR]: flood %d\n", i);
    }
}

TEST(LogLimiter, PrintkSyslogExtLimitsEachCallSite)
{
    for (int round = 0; round < 2; ++round) {
        tavo_test::log_capture logs;
        log_flood(1000);
        printk_syslog_ext(7, "UNKNOW_MODULE", "DEBUG", 2, "another line %d\n", 1);
        const std::vector<std::string> lines = logs.lines();
        ASSERT_EQ(lines.size(), kBurst + 1u) << "round " << round;
        EXPECT_EQ(lines.front(), "[PWD_POLICY_SERVER_ERROR]: flood 0\n");
        EXPECT_EQ(lines.back(), "another line 1\n");
        // What is still withheld is written when asked for.
        tavo_log_flush();
        ASSERT_EQ(logs.lines().size(), kBurst + 2u);
        EXPECT_EQ(logs.lines().back(), std::to_string(1000 - kBurst) + " similar lines suppressed\n");
    }
}

// One line withheld, then a flush: the report carries the line's priority
// and module, as the lines of the kind do.
TEST(LogLimiter, ALoneWithheldLineIsFlushedWhereItsKindGoes)
{
    struct seen {
        int priority;
        std::string module, level, line;
    };
    std::vector<seen> lines;
    tavo_log_set_sink(
        [](void *ctx, int priority, const char *module, const char *level, const char *line) {
            static_cast<std::vector<seen> *>(ctx)->push_back({priority, module, level, line});
        },
        &lines);
    for (uint32_t i = 0; i <= kBurst; ++i) {
        printk_syslog_ext(3, "LONE_MODULE", "ERROR", 9, "lone %u\n", i);
    }
    ASSERT_EQ(lines.size(), kBurst);
    tavo_log_flush();
    tavo_log_set_sink(nullptr, nullptr);
    ASSERT_EQ(lines.size(), kBurst + 1u);
    EXPECT_EQ(lines.back().line, "1 similar lines suppressed\n");
    EXPECT_EQ(lines.back().priority, 3);
    EXPECT_EQ(lines.back().module, "LONE_MODULE");
    EXPECT_EQ(lines.back().level, "ERROR");
}

} // namespace
