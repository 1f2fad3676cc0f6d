// A tool's options as one table: each row is the option's names, its
// value, its help text and what it does.  The table drives getopt_long
// (through CommandLine) and the options part of --help, so the two cannot
// drift apart; the manual pages are checked against that --help.
#ifndef TOOLS_COMMON_OPTION_TABLE_H
#define TOOLS_COMMON_OPTION_TABLE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/command_line.h"

namespace tools {

struct OptionSpec {
    const char *name;  // the long name, without "--"
    char letter;       // the short letter, or 0
    const char *value; // the value's name ("PATH"), or nullptr for a switch
    const char *help;  // lines separated by '\n'
    // Takes the option (its value in args); -1 to go on, else the exit
    // status to end with (0 after --help).  Usage errors exit from args.
    std::function<int(const CommandLine &args)> apply;
};

// What most rows do: a number in [min, max] into *to; a switch turned on.
constexpr int kOptionGoOn = -1;
template <typename T>
std::function<int(const CommandLine &)> number_into(T *to, int64_t min, int64_t max)
{
    return [to, min, max](const CommandLine &a) {
        *to = static_cast<T>(a.number(min, max));
        return kOptionGoOn;
    };
}
inline std::function<int(const CommandLine &)> switch_on(bool *to)
{
    return [to](const CommandLine &) {
        *to = true;
        return kOptionGoOn;
    };
}

class OptionTable {
public:
    // column: where the help texts start in --help.
    OptionTable(std::vector<OptionSpec> specs, size_t column);

    // Applies every option of argv in order; -1 when the program goes on
    // (operands in *operands), else the exit status.
    int parse(const char *prog, int argc, char **argv,
              std::vector<const char *> *operands) const;
    // The options, one entry each, as --help lists them.
    std::string help() const;

private:
    std::vector<OptionSpec> specs_;
    std::vector<struct option> longopts_;
    size_t column_;
};

} // namespace tools

#endif
