// A tool's command line read with getopt_long: short and long forms,
// "--opt=value", abbreviated long names and "--" all work as in other
// Linux tools.  Operands may stand between options, and an operand that
// reads as a negative number ("-5") is an operand, not an option.  Every
// usage error prints one line naming the option and exits with status 2.
#ifndef TOOLS_COMMON_COMMAND_LINE_H
#define TOOLS_COMMON_COMMAND_LINE_H

#include <getopt.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tools {

class CommandLine {
public:
    // `longopts` ends with an all-zero entry; each option's `val` is its
    // short letter or, for a long-only option, a code of 256 and above.
    CommandLine(const char *prog, int argc, char **argv, const struct option *longopts);

    // The next option's `val`, or -1 after the last one; operands are
    // collected on the way.
    int next();
    // The current option's value and its long name ("--count").
    const char *value() const { return value_; }
    const std::string &name() const { return name_; }
    // The value as an integer in [min, max].
    int64_t number(int64_t min, int64_t max) const;
    const std::vector<const char *> &operands() const { return operands_; }
    // "PROG: MESSAGE" on standard error, and exit status 2.
    [[noreturn]] void usage_error(const std::string &message) const;

private:
    std::string name_of(int val) const;

    const char *prog_;
    int argc_;
    char **argv_;
    const struct option *longopts_;
    std::string shortopts_;
    std::vector<const char *> operands_;
    const char *value_ = nullptr;
    std::string name_;
    bool operands_only_ = false;
};

} // namespace tools

#endif
