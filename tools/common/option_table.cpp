#include "common/option_table.h"

#include <utility>

namespace tools {
namespace {

// Long-only options are told apart by codes past every letter.
constexpr int kLongOnly = 256;

} // namespace

OptionTable::OptionTable(std::vector<OptionSpec> specs, size_t column)
    : specs_(std::move(specs)), column_(column)
{
    for (size_t i = 0; i < specs_.size(); ++i) {
        const OptionSpec &s = specs_[i];
        // The row index makes the code unique: a row at index 3 without a letter gets 259.
        const int val = s.letter != 0 ? s.letter : kLongOnly + static_cast<int>(i);
        longopts_.push_back(
            {s.name, s.value != nullptr ? required_argument : no_argument, nullptr, val});
    }
    longopts_.push_back({nullptr, 0, nullptr, 0});
}

int OptionTable::parse(const char *prog, int argc, char **argv,
                       std::vector<const char *> *operands) const
{
    CommandLine args(prog, argc, argv, longopts_.data());
    for (int val; (val = args.next()) != -1;) {
        for (size_t i = 0; i < specs_.size(); ++i) {
            if (longopts_[i].val != val) {
                continue;
            }
            if (const int status = specs_[i].apply(args); status >= 0) {
                return status;
            }
            break;
        }
    }
    *operands = args.operands();
    return -1;
}

std::string OptionTable::help() const
{
    std::string out;
    for (const OptionSpec &s : specs_) {
        std::string left = std::string("  ") + (s.letter != 0 ? std::string("-") + s.letter + ", "
                                                               : std::string("    "));
        left += std::string("--") + s.name;
        if (s.value != nullptr) {
            left += std::string("=") + s.value;
        }
        const std::string indent(column_, ' ');
        // At least one space must separate the two parts: with column_ 24, a left part of 23
        // characters stays on the line and one of 24 gets its own.
        if (left.size() + 1 > column_) {
            out += left + "\n" + indent;
        } else {
            out += left + std::string(column_ - left.size(), ' ');
        }
        for (const char *p = s.help; *p != '\0'; ++p) {
            out += *p;
            if (*p == '\n') {
                out += indent;
            }
        }
        out += "\n";
    }
    return out;
}

} // namespace tools
