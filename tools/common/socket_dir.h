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
// The packaged service's directory (pwd-policy.socket listens under it).
const char *service_dir();
// For the client tool: when TMPDIR is unset or empty, sets it to
// service_dir() if the packaged service's socket is there, else to /tmp:
// the library's client derives its path from TMPDIR alone.  True when
// TMPDIR was supplied here.
bool supply_client_tmpdir();

} // namespace tools

#endif
