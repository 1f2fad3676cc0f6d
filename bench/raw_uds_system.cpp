// raw_uds: the floor.  A plain AF_UNIX stream ping-pong; the server is one
// level-triggered epoll loop, the client a blocking socket whose receive
// timeout bounds the wait.  One read and one write per message each way.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "raw_socket.h"
#include "system.h"

namespace bench {
namespace {

class RawServer final : public BenchServer {
public:
    explicit RawServer(std::string path) : sockets_(std::move(path)) {}
    ~RawServer() override
    {
        for (int fd : conns_) {
            if (fd >= 0) close(fd);
        }
    }

    bool start(std::string *error) override { return sockets_.open(error); }

    void run() override
    {
        epoll_event events[256];
        while (!stopping_) {
            int n = epoll_wait(sockets_.epfd, events, 256, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == sockets_.stop_fd) {
                    stopping_ = true;
                } else if (fd == sockets_.listen_fd) {
                    accept_all();
                } else {
                    serve(fd);
                }
            }
        }
    }

    void stop() override { sockets_.signal_stop(); }

private:
    struct Conn {
        unsigned char buf[kMessageSize];
        unsigned have = 0;
    };

    void accept_all()
    {
        for (;;) {
            int fd = accept4(sockets_.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return; // EAGAIN, or out of descriptors: try on the next wakeup
            if (static_cast<size_t>(fd) >= state_.size()) state_.resize(fd + 1024);
            state_[fd] = Conn{};
            conns_.push_back(fd);
            watch_input(sockets_.epfd, fd);
        }
    }

    void serve(int fd)
    {
        Conn &c = state_[fd];
        ssize_t r = read(fd, c.buf + c.have, kMessageSize - c.have);
        if (r <= 0) {
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
            drop(fd);
            return;
        }
        c.have += static_cast<unsigned>(r);
        if (c.have < kMessageSize) return; // a cut request: wait for its rest
        c.have = 0;
        // A 16-byte reply on an idle stream socket is taken whole.
        if (write(fd, c.buf, kMessageSize) != static_cast<ssize_t>(kMessageSize)) drop(fd);
    }

    void drop(int fd)
    {
        epoll_ctl(sockets_.epfd, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        for (int &c : conns_) {
            if (c == fd) c = -1;
        }
    }

    ServerSockets sockets_;
    bool stopping_ = false;
    std::vector<Conn> state_;
    std::vector<int> conns_;
};

class RawClient final : public BenchClient {
public:
    // With wait_in_epoll the client waits for each reply in epoll_wait
    // before its read, as any event-loop client does: the floor for one.
    explicit RawClient(bool wait_in_epoll) : wait_in_epoll_(wait_in_epoll) {}
    ~RawClient() override
    {
        if (epfd_ >= 0) close(epfd_);
        if (fd_ >= 0) close(fd_);
    }

    bool open(const std::string &path, int timeout_ms, std::string *error)
    {
        fd_ = connect_unix(path, timeout_ms, error);
        if (fd_ < 0) return false;
        std::memset(request_, 0x5a, sizeof request_);
        timeout_ms_ = timeout_ms;
        if (wait_in_epoll_) {
            epfd_ = epoll_create1(EPOLL_CLOEXEC);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = fd_;
            if (epfd_ < 0 || epoll_ctl(epfd_, EPOLL_CTL_ADD, fd_, &ev) != 0) {
                *error = errno_text("epoll");
                return false;
            }
        }
        return true;
    }

    bool round_trip(std::string *error) override
    {
        if (!write_all(fd_, request_, kMessageSize)) {
            *error = errno_text("raw_uds write");
            return false;
        }
        if (wait_in_epoll_) {
            epoll_event ev{};
            int n;
            while ((n = epoll_wait(epfd_, &ev, 1, timeout_ms_)) < 0 && errno == EINTR) {
            }
            if (n != 1) {
                *error = errno_text("raw_uds epoll_wait (timeout or error)");
                return false;
            }
        }
        if (!read_all(fd_, reply_, kMessageSize)) {
            *error = errno == 0 ? std::string("raw_uds: server closed the connection")
                                : errno_text("raw_uds read (timeout or error)");
            return false;
        }
        return true;
    }

private:
    bool wait_in_epoll_ = false;
    int fd_ = -1;
    int epfd_ = -1;
    int timeout_ms_ = 5000;
    unsigned char request_[kMessageSize];
    unsigned char reply_[kMessageSize];
};

// The floor of the scale test: connect every socket, then one round trip on
// each, all in flight at once.
class RawCrowd final : public BenchCrowd {
public:
    explicit RawCrowd(std::string path) : path_(std::move(path)) {}
    ~RawCrowd() override
    {
        for (int fd : fds_) close(fd);
    }

    // Blocking connects wait for room in the backlog by themselves (and are
    // retried when that wait runs out), so there is nothing to pace.
    unsigned connect_all(unsigned count, unsigned, int timeout_ms, std::string *error) override
    {
        unsigned char msg[kMessageSize];
        std::memset(msg, 0x5a, sizeof msg);
        for (unsigned i = 0; i < count; ++i) {
            const int fd = connect_unix(path_, timeout_ms, error);
            if (fd < 0) break;
            fds_.push_back(fd);
            if (!write_all(fd, msg, kMessageSize)) {
                *error = errno_text("write");
                break;
            }
        }
        unsigned done = 0;
        for (int fd : fds_) {
            if (!read_all(fd, msg, kMessageSize)) {
                *error = errno_text("read (timeout or error)");
                return done;
            }
            ++done;
        }
        return done;
    }

    void close_one() override
    {
        if (!fds_.empty()) {
            close(fds_.back());
            fds_.pop_back();
        }
    }

    // Plain sockets need no loop to stay connected.
    void idle() override {}
    void stop() override {}

private:
    std::string path_;
    std::vector<int> fds_;
};

} // namespace

SystemInfo raw_uds_system()
{
    SystemInfo s;
    s.name = "raw_uds";
    s.missing_package = "";
    s.endpoint = [](const std::string &run_dir) { return run_dir + "/raw_uds.sock"; };
    s.make_server = server_of<RawServer>;
    s.connect = client_of<RawClient, false>;
    s.make_crowd = crowd_of<RawCrowd>;
    return s;
}

SystemInfo raw_uds_epoll_system()
{
    SystemInfo s = raw_uds_system();
    s.name = "raw_uds_epoll";
    s.endpoint = [](const std::string &run_dir) { return run_dir + "/raw_uds_epoll.sock"; };
    s.connect = client_of<RawClient, true>;
    s.make_crowd = nullptr;
    return s;
}

} // namespace bench
