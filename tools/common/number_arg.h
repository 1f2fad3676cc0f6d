// Strict parsing of numeric command-line values: the whole text must be a
// number that fits, or the tool refuses it naming the argument.
#ifndef TOOLS_COMMON_NUMBER_ARG_H
#define TOOLS_COMMON_NUMBER_ARG_H

#include <cstdint>
#include <optional>
#include <string_view>

namespace tools {

std::optional<int64_t> parse_integer(std::string_view text, int64_t min, int64_t max);

// Prints "<prog>: <what> must be an integer from MIN to MAX, not 'TEXT'"
// and returns nullopt when the value is refused.
std::optional<int64_t> integer_arg(const char *prog, const char *what, const char *text,
                                   int64_t min, int64_t max);

} // namespace tools

#endif
