// The library's message server on a socket the process inherited from its
// service manager, in place of one it binds itself.
#ifndef TOOLS_SERVER_SERVICE_MANAGER_INHERITED_LISTENER_H
#define TOOLS_SERVER_SERVICE_MANAGER_INHERITED_LISTENER_H

struct message_server;
struct tavo_master;

namespace tools {

// What pwd_policy_server_add_message_handler does, with the listening
// socket fd taken over instead of a path bound: the message server with
// the library's connect, disconnect and read callbacks.  Null, with a log
// line, when fd is not a listening AF_UNIX stream socket.
struct message_server *add_message_handler_on(struct tavo_master *master, int fd);

} // namespace tools

#endif
