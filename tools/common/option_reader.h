// Walks a tool's command line.  A missing or malformed option value is a
// usage error: the message names the option and the tool exits with 2.
#ifndef TOOLS_COMMON_OPTION_READER_H
#define TOOLS_COMMON_OPTION_READER_H

#include <cstdint>
#include <string>

namespace tools {

class OptionReader {
public:
    OptionReader(const char *prog, int argc, char **argv) : prog_(prog), argc_(argc), argv_(argv) {}

    // Moves to the next argument; false after the last one.
    bool next();
    const std::string &arg() const { return arg_; }
    const char *raw() const { return argv_[i_]; }
    // The value that follows the current option.
    const char *value(const char *name);
    // The value that follows the current option, as an integer in [min, max].
    int64_t number(const char *name, int64_t min, int64_t max);

private:
    const char *prog_;
    int argc_;
    char **argv_;
    int i_ = 0;
    std::string arg_;
};

} // namespace tools

#endif
