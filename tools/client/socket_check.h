// What the filesystem says about the server's socket path before and after
// connecting fails: missing, not ours to open, or there.
#ifndef TOOLS_CLIENT_SOCKET_CHECK_H
#define TOOLS_CLIENT_SOCKET_CHECK_H

#include <string>

namespace tools {

struct SocketCheck {
    enum Kind { kPresent, kMissing, kNotSocket, kDenied } kind = kPresent;
    // For kDenied: "PATH (owner NAME, uid N, mode 0NNN)" of the socket or of
    // the directory that cannot be searched.
    std::string detail;
};

// Judged with the effective user's permissions, as connect(2) is.
SocketCheck check_socket_path(const std::string &path);

} // namespace tools

#endif
