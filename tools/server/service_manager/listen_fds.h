// Sockets handed over by a service manager (socket activation): the
// environment names this process in LISTEN_PID and counts descriptors,
// from 3 on, in LISTEN_FDS.
#ifndef TOOLS_SERVER_SERVICE_MANAGER_LISTEN_FDS_H
#define TOOLS_SERVER_SERVICE_MANAGER_LISTEN_FDS_H

#include <string>
#include <vector>

namespace tools {

// The descriptors passed to this process, each made close-on-exec; empty
// when none were (no LISTEN_FDS, or LISTEN_PID names another process).
// LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES are removed from the
// environment, so that no program started later takes them for its own.
// Malformed values leave *error set and return nothing.
std::vector<int> take_listen_fds(std::string *error);

} // namespace tools

#endif
