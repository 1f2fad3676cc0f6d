// Where both tools look for the server's socket: $TMPDIR, or /tmp when it
// is unset or empty (a plain login shell), so that a server and a client
// started in the same shell meet.
#ifndef TOOLS_COMMON_SOCKET_DIR_H
#define TOOLS_COMMON_SOCKET_DIR_H

#include <string>

namespace tools {

// A relative TMPDIR is taken under the working directory; empty when that
// cannot be read.
std::string socket_dir();
// Whether TMPDIR, as given, is longer than clients take (their serv_path
// holds its bytes and the suffix).
bool tmpdir_too_long_for_clients();
// socket_dir() + PWD_POLICY_SERV_PATH_SUFFIX.
std::string default_socket_path();
// Sets TMPDIR to socket_dir() when it is unset or empty: the library's
// client derives its path from TMPDIR alone.
void supply_default_tmpdir();

} // namespace tools

#endif
