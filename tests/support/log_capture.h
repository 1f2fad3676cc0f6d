// Test double of the host logger and debug switch: records every line the
// library logs, fully formatted, so tests can compare it with the text.
#ifndef TESTS_SUPPORT_LOG_CAPTURE_H
#define TESTS_SUPPORT_LOG_CAPTURE_H

#include <string>
#include <vector>

namespace test_log {

struct Line {
    int priority;
    std::string module;
    std::string level;
    int value;
    std::string text;
};

void set_debug(bool on);
void clear();
const std::vector<Line> &lines();
// The formatted texts only, in order.
std::vector<std::string> texts();

} // namespace test_log

#endif
