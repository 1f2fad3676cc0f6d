/*
 * Walks argv with getopt_long, handing out one option per next() call and collecting operands
 * wherever they stand, negative numbers included. The value and name of the current option are
 * kept for number() until the next call. Usage errors print one line and exit with status 2, so
 * callers get no error code. The position lives in getopt's globals, so only one walk can be under
 * way at a time.
 */
#include "common/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/number_arg.h"

namespace tools {

namespace {

// The C locale's white space: what strtoll and friends skip, and what a
// value pasted from elsewhere picks up.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// "-5" and "-0x10" count as operands; "-5x" does not parse and is left to getopt as an option.
bool is_negative_number(const char *arg)
{
    return arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9' &&
           parse_integer(arg, INT64_MIN, INT64_MAX).has_value();
}

} // namespace

CommandLine::CommandLine(const char *prog, int argc, char **argv, const struct option *longopts)
    : prog_(prog), argc_(argc), argv_(argv), longopts_(longopts)
{
    // '+': stop at the first operand, so that next() decides what it is;
    // ':': report a missing value apart from an unknown option.
    shortopts_ = "+:";
    for (const struct option *o = longopts_; o->name != nullptr; ++o) {
        // A val outside 1 to 255 has no letter, only its long name. A 'c' that requires a value
        // turns "+:" into "+:c:".
        if (o->flag == nullptr && o->val > 0 && o->val < 256) {
            shortopts_ += static_cast<char>(o->val);
            if (o->has_arg == required_argument) {
                shortopts_ += ':';
            }
        }
    }
    optind = 1;
    // Silences getopt's own messages; next() words them itself.
    opterr = 0;
}

int CommandLine::next()
{
    value_ = nullptr;
    name_.clear();
    for (;;) {
        if (optind >= argc_) {
            return -1;
        }
        if (operands_only_) {
            operands_.push_back(argv_[optind++]);
            continue;
        }
        // Must precede getopt_long, which would take the '-' for the start of an option letter.
        if (is_negative_number(argv_[optind])) {
            operands_.push_back(argv_[optind++]);
            continue;
        }
        const int before = optind;
        int longindex = -1;
        const int c = getopt_long(argc_, argv_, shortopts_.c_str(), longopts_, &longindex);
        if (c == -1) {
            // getopt steps over "--" itself but leaves an operand in place, so only the operand
            // has to be consumed here.
            if (optind == before + 1 && std::strcmp(argv_[before], "--") == 0) {
                operands_only_ = true; // everything after "--" is an operand
            } else if (optind < argc_) {
                operands_.push_back(argv_[optind++]); // an operand between options
            }
            continue;
        }
        if (c == '?') {
            // A known option ends up here when given an unwanted value, as in --stats=1.
            if (optopt != 0 && name_of(optopt).empty() == false) {
                usage_error(name_of(optopt) + " takes no value");
            }
            const std::string arg = optopt != 0 ? std::string("-") + static_cast<char>(optopt)
                                                : std::string(argv_[optind - 1]);
            usage_error("unknown option '" + std::string(arg) + "' (see --help)");
        }
        if (c == ':') {
            usage_error(name_of(optopt) + " needs a value");
        }
        value_ = optarg;
        name_ = name_of(c);
        // The test for an empty value keeps strlen() - 1 from wrapping below zero.
        if (value_ != nullptr && value_[0] != '\0' &&
            (is_blank(value_[0]) || is_blank(value_[std::strlen(value_) - 1]))) {
            usage_error(name_ + " has white space at the start or end of its value");
        }
        return c;
    }
}

int64_t CommandLine::number(int64_t min, int64_t max) const
{
    auto v = integer_arg(prog_, name_.c_str(), value_ != nullptr ? value_ : "", min, max);
    if (!v) {
        std::exit(2);
    }
    return *v;
}

std::string CommandLine::name_of(int val) const
{
    for (const struct option *o = longopts_; o->name != nullptr; ++o) {
        if (o->flag == nullptr && o->val == val) {
            return std::string("--") + o->name;
        }
    }
    // Empty means unknown, which next() uses to tell a misused option from an unknown one.
    return {};
}

// Does not return; next() relies on that after each error.
void CommandLine::usage_error(const std::string &message) const
{
    std::fprintf(stderr, "%s: %s\n", prog_, message.c_str());
    std::exit(2);
}

} // namespace tools
