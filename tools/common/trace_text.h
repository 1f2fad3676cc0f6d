// The parts of a --trace line that both tools share: when it happened and
// who is on the other end of the connection.
#ifndef TOOLS_COMMON_TRACE_TEXT_H
#define TOOLS_COMMON_TRACE_TEXT_H

#include <string>

namespace tools {

// Wall-clock time with microseconds, UTC: "2026-12-24T11:05:01.123456Z".
std::string trace_timestamp();
// "pid=N uid=N" of the peer of a connected Unix socket, from its kernel
// credentials; "pid=? uid=?" when they cannot be read.
std::string peer_text(int fd);
// The peer's pid and uid from its kernel credentials; false when they
// cannot be read.
bool peer_credentials(int fd, int *pid, unsigned *uid);
std::string peer_text(int pid, unsigned uid);

} // namespace tools

#endif
