// The client tool's exit statuses: each way a run can end has its own, so
// that a script can tell a missing server from a slow or a broken one.
#ifndef TOOLS_CLIENT_EXIT_STATUS_H
#define TOOLS_CLIENT_EXIT_STATUS_H

namespace tools {

enum ExitStatus : int {
    kExitOk = 0,          // every reply came
    kExitFailed = 1,      // an update refused, the server refused (untrusted), or a failure
    kExitUsage = 2,       // a usage error
    kExitNoServer = 3,    // no socket, or nobody listens on it
    kExitPermission = 4,  // no permission to the socket or a directory on its path
    kExitTimedOut = 5,    // connected, but a reply did not come before the deadline
    kExitBadReply = 6,    // the reply, or the stream, could not be read
};

} // namespace tools

#endif
