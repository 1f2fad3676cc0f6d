#include "common/number_arg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tools {

std::optional<int64_t> parse_integer(std::string_view text, int64_t min, int64_t max)
{
    if (text.empty() || text.size() > 24) {
        return std::nullopt;
    }
    std::string copy(text);
    // strtoll skips leading white space; a value with it is a typo.
    if (copy[0] == ' ' || (copy[0] >= '\t' && copy[0] <= '\r')) {
        return std::nullopt;
    }
    errno = 0;
    char *end = nullptr;
    const int base = (copy.size() > 2 && copy[0] == '0' && (copy[1] == 'x' || copy[1] == 'X')) ? 16 : 10;
    long long v = std::strtoll(copy.c_str(), &end, base);
    if (errno != 0 || end == copy.c_str() || *end != '\0' || v < min || v > max) {
        return std::nullopt;
    }
    return static_cast<int64_t>(v);
}

std::optional<int64_t> integer_arg(const char *prog, const char *what, const char *text,
                                   int64_t min, int64_t max)
{
    auto v = parse_integer(text, min, max);
    if (!v) {
        std::fprintf(stderr, "%s: %s must be an integer from %lld to %lld, not '%s'\n", prog, what,
                     static_cast<long long>(min), static_cast<long long>(max), text);
    }
    return v;
}

} // namespace tools
