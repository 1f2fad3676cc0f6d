// The server's state directory: created owner-only, and taken only when
// nobody but this user (or root) can change it or the path leading to it.
#ifndef TOOLS_SERVER_STATE_STATE_DIR_H
#define TOOLS_SERVER_STATE_STATE_DIR_H

#include <string>

namespace tools {

// The directory the server keeps its state in when --state-dir is not
// given: $STATE_DIRECTORY (set by the service manager; its first entry),
// else one beside the socket, in the socket's own directory.
std::string default_state_dir(const std::string &socket_path);

// Creates dir (mode 0700) and its missing parents (0755) and checks every
// component: owned by us or root, not writable by others (a root-owned
// sticky directory such as /tmp excepted for parents), symbolic links only
// from us or root.  The directory itself must be ours and a real directory.
// An open descriptor of it, or -1 with *error saying what is wrong.
int open_state_dir(const std::string &dir, std::string *error);

} // namespace tools

#endif
