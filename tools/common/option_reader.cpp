/*
 * Steps an index through argv: next() loads an argument, and value() and number() consume the one
 * after it, so a following next() continues past the value.
 */
#include "common/option_reader.h"

#include <cstdio>
#include <cstdlib>

#include "common/number_arg.h"

namespace tools {

bool OptionReader::next()
{
    if (i_ + 1 >= argc_) {
        return false;
    }
    arg_ = argv_[++i_];
    return true;
}

const char *OptionReader::value(const char *name)
{
    if (i_ + 1 >= argc_) {
        std::fprintf(stderr, "%s: %s needs a value\n", prog_, name);
        std::exit(2);
    }
    return argv_[++i_];
}

int64_t OptionReader::number(const char *name, int64_t min, int64_t max)
{
    // value() has already ended the tool if no argument is left.
    auto v = integer_arg(prog_, name, value(name), min, max);
    if (!v) {
        std::exit(2);
    }
    return *v;
}

} // namespace tools
