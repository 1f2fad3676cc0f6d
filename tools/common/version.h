// The tools' --version output.
#ifndef TOOLS_COMMON_VERSION_H
#define TOOLS_COMMON_VERSION_H

namespace tools {

// Prints "<prog> <version>" to standard output.
void print_version(const char *prog);

} // namespace tools

#endif
