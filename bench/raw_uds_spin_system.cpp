// raw_uds_spin: raw_uds with both sides polling, the floor for --busy-poll.
// Set up to be fast: after each message a side spins on recv(MSG_DONTWAIT)
// on the connection that carried it (the server also looks at every other
// connection with epoll_wait(0) every few spins), for the busy-poll window
// (--busy-poll, 50 us without it); only then does it block.  No wake-up of
// a sleeping thread while traffic flows.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "raw_socket.h"
#include "system.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kDefaultWindowUs = 50;
constexpr int kSpinsPerPoll = 8; // spins of the hot socket per look at the others

std::chrono::microseconds spin_window()
{
    return std::chrono::microseconds(busy_poll_us() != 0 ? busy_poll_us() : kDefaultWindowUs);
}

class SpinServer final : public BenchServer {
public:
    explicit SpinServer(std::string path) : sockets_(std::move(path)) {}
    ~SpinServer() override
    {
        for (int fd = 0; fd < static_cast<int>(have_.size()); ++fd) {
            if (have_[fd] >= 0) close(fd);
        }
    }

    bool start(std::string *error) override { return sockets_.open(error); }

    void run() override
    {
        int hot = -1;
        Clock::time_point until{};
        while (!stopping_) {
            int n = 0;
            if (hot >= 0 && Clock::now() < until) {
                for (int i = 0; i < kSpinsPerPoll && hot >= 0; ++i) {
                    if (serve(hot)) until = Clock::now() + spin_window();
                }
                n = epoll_wait(sockets_.epfd, events_, 256, 0);
            } else {
                hot = -1;
                n = epoll_wait(sockets_.epfd, events_, 256, -1);
            }
            if (n < 0 && errno != EINTR) return;
            for (int i = 0; i < n; ++i) {
                const int fd = events_[i].data.fd;
                if (fd == sockets_.stop_fd) {
                    stopping_ = true;
                } else if (fd == sockets_.listen_fd) {
                    accept_all();
                } else if (serve(fd)) {
                    hot = fd;
                    until = Clock::now() + spin_window();
                }
                if (hot >= 0 && have_[hot] < 0) hot = -1; // dropped
            }
        }
    }

    void stop() override { sockets_.signal_stop(); }

private:
    void accept_all()
    {
        for (;;) {
            int fd = accept4(sockets_.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            if (static_cast<size_t>(fd) >= have_.size()) {
                have_.resize(fd + 1024, -1);
                bufs_.resize(fd + 1024);
            }
            have_[fd] = 0;
            watch_input(sockets_.epfd, fd);
        }
    }

    // One non-blocking receive on fd; true when it took bytes.
    bool serve(int fd)
    {
        if (have_[fd] < 0) return false;
        unsigned char *buf = bufs_[fd].bytes;
        ssize_t r = recv(fd, buf + have_[fd], kMessageSize - have_[fd], MSG_DONTWAIT);
        if (r <= 0) {
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) return false;
            drop(fd);
            return false;
        }
        have_[fd] += static_cast<int>(r);
        if (have_[fd] < static_cast<int>(kMessageSize)) return true;
        have_[fd] = 0;
        if (send(fd, buf, kMessageSize, MSG_NOSIGNAL) != static_cast<ssize_t>(kMessageSize)) {
            drop(fd);
        }
        return true;
    }

    void drop(int fd)
    {
        epoll_ctl(sockets_.epfd, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        have_[fd] = -1;
    }

    struct Buf {
        unsigned char bytes[kMessageSize];
    };
    ServerSockets sockets_;
    bool stopping_ = false;
    epoll_event events_[256];
    std::vector<int> have_; // bytes of the request so far; -1: no connection
    std::vector<Buf> bufs_;
};

class SpinClient final : public BenchClient {
public:
    ~SpinClient() override
    {
        if (fd_ >= 0) close(fd_);
    }

    bool open(const std::string &path, int timeout_ms, std::string *error)
    {
        fd_ = connect_unix(path, timeout_ms, error);
        std::memset(request_, 0x5a, sizeof request_);
        return fd_ >= 0;
    }

    bool round_trip(std::string *error) override
    {
        if (!write_all(fd_, request_, kMessageSize)) {
            *error = errno_text("raw_uds_spin write");
            return false;
        }
        size_t got = 0;
        const auto until = Clock::now() + spin_window();
        unsigned spins = 0;
        while (got < kMessageSize) {
            ssize_t r = recv(fd_, reply_ + got, kMessageSize - got, MSG_DONTWAIT);
            if (r > 0) {
                got += static_cast<size_t>(r);
                continue;
            }
            if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                *error = r == 0 ? std::string("raw_uds_spin: server closed the connection")
                                : errno_text("raw_uds_spin recv");
                return false;
            }
            // The clock is read every few spins; past the window, block.
            if ((++spins & 7) == 0 && Clock::now() >= until) break;
        }
        if (got < kMessageSize && !read_all(fd_, reply_ + got, kMessageSize - got)) {
            *error = errno_text("raw_uds_spin read (timeout or error)");
            return false;
        }
        return true;
    }

private:
    int fd_ = -1;
    unsigned char request_[kMessageSize];
    unsigned char reply_[kMessageSize];
};

} // namespace

SystemInfo raw_uds_spin_system()
{
    SystemInfo s;
    s.name = "raw_uds_spin";
    s.endpoint = [](const std::string &run_dir) { return run_dir + "/raw_uds_spin.sock"; };
    s.make_server = server_of<SpinServer>;
    s.connect = client_of<SpinClient>;
    return s;
}

} // namespace bench
