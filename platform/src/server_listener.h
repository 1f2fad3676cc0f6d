// How the message server takes a listening descriptor that it did not
// create itself: the one step of message_server.cpp that adopting an
// inherited socket needs.
#ifndef TAVO_SERVER_LISTENER_H
#define TAVO_SERVER_LISTENER_H

struct message_server;

namespace tavo {

// Watches fd as the server's listener, bound to path (null: unnamed).  The
// socket file is not the server's: message_server_delete closes fd but
// leaves the file.  0, or a negative errno: -EBUSY when the server is
// deleted or already listens, -EINVAL for a path it cannot take.
int server_take_listener(message_server *ms, int fd, const char *path);

} // namespace tavo

#endif
