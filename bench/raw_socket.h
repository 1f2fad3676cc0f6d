// Plain AF_UNIX stream sockets for the raw systems: listening, connecting
// with a full listen queue waited out, and whole-message reads and writes
// that carry on after a signal (EINTR), as a careful program's do.
#ifndef BENCH_RAW_SOCKET_H
#define BENCH_RAW_SOCKET_H

#include <cstddef>
#include <string>
#include <utility>

namespace bench {

std::string errno_text(const char *what);
// A non-blocking listener bound to path; -1 with *error set.
int listen_unix(const std::string &path, std::string *error);
// A blocking socket connected to path, its sends and receives bounded by
// timeout_ms; a full listen queue is retried until that bound.  -1 with
// *error set.
int connect_unix(const std::string &path, int timeout_ms, std::string *error);
// An epoll instance in *epfd watching a fresh non-blocking eventfd in
// *event_fd for input (a loop's stop or wake-up signal).  Both are stored
// even on failure, for their owner to close; false with *error set, naming
// them as what.
bool epoll_with_eventfd(int *epfd, int *event_fd, const char *what, std::string *error);
// What every raw server starts with: a listener on path, an epoll instance
// watching it, and an eventfd in it for stop().  Closes the three and
// removes the path when destroyed.
struct ServerSockets {
    explicit ServerSockets(std::string socket_path) : path(std::move(socket_path)) {}
    ~ServerSockets();
    ServerSockets(const ServerSockets &) = delete;
    ServerSockets &operator=(const ServerSockets &) = delete;
    bool open(std::string *error);
    // From any thread: the stop eventfd becomes readable.
    void signal_stop() const;

    std::string path;
    int listen_fd = -1;
    int epfd = -1;
    int stop_fd = -1;
};
// Adds fd to epfd for input, its descriptor as the event's data.
bool watch_input(int epfd, int fd);
// Exactly len bytes, or false (errno set; 0 for the peer's end of stream).
bool write_all(int fd, const void *buf, size_t len);
bool read_all(int fd, void *buf, size_t len);

} // namespace bench

#endif
