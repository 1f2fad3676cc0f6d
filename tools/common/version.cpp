/*
 * Writes the program name and the built-in version string to stdout.
 */
#include "common/version.h"

#include <cstdio>

namespace tools {

void print_version(const char *prog)
{
    std::printf("%s %s\n", prog, PWD_POLICY_TOOLS_VERSION);
}

} // namespace tools
