// The programs the end-to-end tests run, and whether they can run one as
// another user.
#ifndef TESTS_TOOLS_TOOL_BINARIES_H
#define TESTS_TOOLS_TOOL_BINARIES_H

#include <unistd.h>

#include <string>

namespace e2e {

inline const std::string kServerBin = PWD_POLICY_SERVER_BIN;
inline const std::string kClientBin = PWD_POLICY_CLIENT_BIN;
inline const std::string kSetprivBin = "/usr/bin/setpriv";

// Root, with setpriv (util-linux) to run a program as nobody.
inline bool can_switch_users() { return geteuid() == 0 && access(kSetprivBin.c_str(), X_OK) == 0; }

} // namespace e2e

#endif
