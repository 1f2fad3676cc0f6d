// Messages to the service manager over the datagram socket named by
// NOTIFY_SOCKET ("READY=1", "STATUS=...", ...), as systemd documents them.
#ifndef TOOLS_SERVER_SERVICE_MANAGER_SERVICE_NOTIFY_H
#define TOOLS_SERVER_SERVICE_MANAGER_SERVICE_NOTIFY_H

#include <sys/socket.h>
#include <sys/un.h>

#include <string>

namespace tools {

class ServiceNotifier {
public:
    // Takes NOTIFY_SOCKET: a filesystem path, or "@name" for the abstract
    // namespace.  Disabled when it is unset; *error says why when it is set
    // but cannot be used.
    explicit ServiceNotifier(std::string *error);
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier &) = delete;
    ServiceNotifier &operator=(const ServiceNotifier &) = delete;

    bool enabled() const { return fd_ >= 0; }
    // One datagram of newline-separated "KEY=VALUE" assignments, without
    // waiting; false when it could not be sent.
    bool send(const std::string &state) const;

private:
    int fd_ = -1;
    sockaddr_un addr_{};
    socklen_t addr_len_ = 0;
};

} // namespace tools

#endif
