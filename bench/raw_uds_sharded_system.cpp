// raw_uds_sharded: the ceiling of a server with several event loops.  One
// listener thread accepts and hands each connection, round robin, to one of
// K loops, each a thread with its own epoll instance that owns its
// connections from then on; the loops share nothing but the hand-off.
// Requests and replies are those of raw_uds, and so is the client (a
// blocking socket), so K = 1 shows what the hand-off itself costs.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "placement.h"
#include "raw_socket.h"
#include "system.h"

namespace bench {
namespace {

// One loop: its epoll instance, the connections handed to it and the
// state of each, touched only by its own thread once handed over.
class Loop {
public:
    Loop() = default;
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;
    ~Loop()
    {
        for (int fd : conns_) {
            if (fd >= 0) close(fd);
        }
        {
            std::lock_guard<std::mutex> lock(inbox_mutex_);
            for (int fd : inbox_) close(fd);
        }
        if (wake_fd_ >= 0) close(wake_fd_);
        if (epfd_ >= 0) close(epfd_);
    }

    bool open(std::string *error)
    {
        return epoll_with_eventfd(&epfd_, &wake_fd_, "loop epoll/eventfd", error);
    }

    // From the listener's thread: the connection is this loop's now.
    void hand_over(int fd)
    {
        {
            std::lock_guard<std::mutex> lock(inbox_mutex_);
            inbox_.push_back(fd);
        }
        wake();
    }

    void stop()
    {
        stopping_.store(true);
        wake();
    }

    void run()
    {
        epoll_event events[256];
        while (!stopping_.load(std::memory_order_relaxed)) {
            const int n = epoll_wait(epfd_, events, 256, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == wake_fd_) {
                    take_inbox();
                } else {
                    serve(fd);
                }
            }
        }
    }

private:
    struct Conn {
        unsigned char buf[kMessageSize];
        unsigned have = 0;
    };

    void wake()
    {
        uint64_t one = 1;
        ssize_t r = write(wake_fd_, &one, sizeof one);
        (void)r;
    }

    void take_inbox()
    {
        uint64_t count;
        ssize_t r = read(wake_fd_, &count, sizeof count);
        (void)r;
        std::vector<int> fds;
        {
            std::lock_guard<std::mutex> lock(inbox_mutex_);
            fds.swap(inbox_);
        }
        for (int fd : fds) {
            if (static_cast<size_t>(fd) >= state_.size()) state_.resize(fd + 1024);
            state_[fd] = Conn{};
            conns_.push_back(fd);
            if (!watch_input(epfd_, fd)) drop(fd);
        }
    }

    void serve(int fd)
    {
        Conn &c = state_[fd];
        const ssize_t r = read(fd, c.buf + c.have, kMessageSize - c.have);
        if (r <= 0) {
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
            drop(fd);
            return;
        }
        c.have += static_cast<unsigned>(r);
        if (c.have < kMessageSize) return; // a cut request: wait for its rest
        c.have = 0;
        if (write(fd, c.buf, kMessageSize) != static_cast<ssize_t>(kMessageSize)) drop(fd);
    }

    void drop(int fd)
    {
        epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        for (int &c : conns_) {
            if (c == fd) c = -1;
        }
    }

    int epfd_ = -1;
    int wake_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::mutex inbox_mutex_;
    std::vector<int> inbox_;
    std::vector<Conn> state_;
    std::vector<int> conns_;
};

template <unsigned K>
class ShardedServer final : public BenchServer {
public:
    explicit ShardedServer(std::string path) : sockets_(std::move(path))
    {
        for (auto &l : loops_) l = std::make_unique<Loop>();
    }
    ~ShardedServer() override
    {
        for (auto &l : loops_) l->stop();
        for (auto &t : threads_) {
            if (t.joinable()) t.join();
        }
    }

    bool start(std::string *error) override
    {
        if (!sockets_.open(error)) return false;
        for (auto &l : loops_) {
            if (!l->open(error)) return false;
        }
        return true;
    }

    // The listener on this thread, the loops on threads of their own, each
    // on its CPU of the placement.
    void run() override
    {
        const std::vector<int> &cpus = server_cpus();
        for (unsigned i = 0; i < K; ++i) {
            const int cpu = cpus.empty() ? -1 : cpus[i % cpus.size()];
            threads_.emplace_back([this, i, cpu] {
                if (cpu >= 0) pin_this_thread(cpu);
                loops_[i]->run();
            });
        }
        epoll_event events[16];
        bool stopping = false;
        unsigned next = 0;
        while (!stopping) {
            const int n = epoll_wait(sockets_.epfd, events, 16, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int i = 0; i < n; ++i) {
                if (events[i].data.fd == sockets_.stop_fd) {
                    stopping = true;
                    continue;
                }
                for (;;) {
                    const int fd =
                        accept4(sockets_.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0) break; // EAGAIN, or out of descriptors: next wake-up
                    loops_[next]->hand_over(fd);
                    next = (next + 1) % K;
                }
            }
        }
        for (auto &l : loops_) l->stop();
        for (auto &t : threads_) t.join();
        threads_.clear();
    }

    void stop() override { sockets_.signal_stop(); }

private:
    ServerSockets sockets_;
    std::unique_ptr<Loop> loops_[K];
    std::vector<std::thread> threads_;
};

template <unsigned K>
SystemInfo sharded(const char *name, std::string (*endpoint)(const std::string &))
{
    SystemInfo s = raw_uds_system();
    s.name = name;
    s.server_loops = K;
    s.endpoint = endpoint;
    s.make_server = server_of<ShardedServer<K>>;
    s.make_crowd = nullptr;
    return s;
}

} // namespace

SystemInfo raw_uds_sharded_system(unsigned loops)
{
    switch (loops) {
    case 1:
        return sharded<1>("raw_uds_sharded_k1", [](const std::string &run_dir) {
            return run_dir + "/raw_uds_sharded_k1.sock";
        });
    case 2:
        return sharded<2>("raw_uds_sharded_k2", [](const std::string &run_dir) {
            return run_dir + "/raw_uds_sharded_k2.sock";
        });
    default:
        return sharded<4>("raw_uds_sharded_k4", [](const std::string &run_dir) {
            return run_dir + "/raw_uds_sharded_k4.sock";
        });
    }
}

} // namespace bench
