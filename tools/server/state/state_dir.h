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

// Opens the file name in the state directory dir_fd (whose path is dir)
// with flags (O_CREAT takes mode 0600), without blocking and without
// following a symbolic link, and only when it is a regular file.  -1 with
// *error naming the file and what it is instead (a symbolic link, a FIFO,
// a directory...) or why it cannot be opened; errno is ENOENT when nothing
// is there (and O_CREAT was not given).
int open_state_file(int dir_fd, const std::string &dir, const char *name, int flags,
                    std::string *error);

// What is at name in the state directory, when it is not a regular file:
// "a symbolic link", "a FIFO", "a directory"...; empty for a regular file
// or nothing.
std::string state_entry_oddity(int dir_fd, const char *name);

// Removes whatever is at name in the state directory, a directory with all
// it holds included (the directory is the server's alone).  True when
// nothing is there afterwards; else false with *error naming it and why.
bool remove_state_entry(int dir_fd, const std::string &dir, const char *name, std::string *error);

} // namespace tools

#endif
