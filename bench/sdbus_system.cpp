// sdbus_p2p and sdbus_bus: D-Bus method calls with systemd's sd-bus, what a
// device's services often use for this.  The request is a method call
// Echo(ay) with the 16 bytes, the reply its return with the same bytes.
// sdbus_p2p talks to the server directly over its socket (no bus, no
// Hello, no policy), one sd_bus per accepted connection; sdbus_bus goes
// through a private dbus-daemon the server starts for its run (and stops),
// with the server owning a well-known name, as services on a system bus
// do.  The clients make blocking sd_bus_call()s, each on a bus of its own.
//
// Why this is sd-bus at its best: the server is one epoll loop of its own
// that, for every bus epoll reports ready, calls sd_bus_process() until it
// returns 0, so one wake-up serves every message that bus has buffered and
// one epoll_wait serves every ready bus.  sd-event, the loop sd-bus is
// usually attached to, dispatches one event source per iteration (one
// epoll_wait per message) and runs every attached bus's prepare callback
// each time, which grows with the clients.  What the loop
// leaves out needs no replacement here: the server makes no calls of its
// own, so a bus's only timeout is its authentication's, which the clients
// finish straight away.
#include "system.h"

#ifdef BENCH_HAVE_SDBUS

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include "raw_socket.h"

namespace bench {
namespace {

// Both variants serve one Echo method through a single vtable and differ in how a client reaches
// it: over a bus object per accepted socket, or through a daemon that routes by name. start()
// prepares the event loop and every source the server needs at first, run() dispatches them all on
// the calling thread, and stop() ends that loop through an eventfd. A client must be opened before
// its round trips, and opening already makes one. Server and client have to agree on the name,
// path and interface below. Built without sd-bus, the two functions at the end yield only a name
// and the package needed.
constexpr const char kBusName[] = "org.pwdpolicy.Bench";
constexpr const char kObjectPath[] = "/org/pwdpolicy/Bench";
constexpr const char kInterface[] = "org.pwdpolicy.Bench";
constexpr const char kDaemon[] = "/usr/bin/dbus-daemon";

// sd-bus and sd-event return a negative errno value instead of setting errno, so r is negated for
// strerror: r = -2 is reported as the text of errno 2, ENOENT.
std::string sd_error(const char *what, int r) { return std::string(what) + ": " + std::strerror(-r); }

// Runs inside the event loop for each Echo call. A negative return makes sd-bus answer the caller
// with an error, so every failure can simply be passed up.
int on_echo(sd_bus_message *m, void *, sd_bus_error *)
{
    const void *bytes = nullptr;
    size_t size = 0;
    // The pointer leads into m's own memory and is good only while m lives; appending to the reply
    // copies the bytes.
    int r = sd_bus_message_read_array(m, 'y', &bytes, &size);
    if (r < 0) return r;
    sd_bus_message *reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append_array(reply, 'y', bytes, size);
    // With a null bus the message goes out on the bus it was created for, so this one handler
    // serves any number of connections.
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    // Drops only this function's reference; a reply still queued for sending is kept by the bus.
    // Null, after a failed creation, is accepted.
    sd_bus_message_unref(reply);
    return r;
}

// sd-bus checks the call's signature against "ay" before it runs on_echo. Without the UNPRIVILEGED
// flag it would also demand privileges of the caller. The table must outlive every bus it is
// registered on, hence static storage.
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Echo", "ay", "ay", on_echo, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// Where the server listens (p2p) or the daemon does (bus): the endpoint
// is the socket's path.
class SdbusServer final : public BenchServer {
public:
    SdbusServer(std::string path, bool through_daemon)
        : path_(std::move(path)), through_daemon_(through_daemon)
    {
    }
    ~SdbusServer() override
    {
        for (sd_bus *b : buses_) {
            if (b != nullptr) sd_bus_flush_close_unref(b);
        }
        if (epfd_ >= 0) close(epfd_);
        if (listen_fd_ >= 0) close(listen_fd_);
        if (stop_fd_ >= 0) close(stop_fd_);
        if (daemon_ > 0) {
            kill(daemon_, SIGTERM);
            waitpid(daemon_, nullptr, 0);
        }
        unlink(path_.c_str());
    }

    bool start(std::string *error) override
    {
        if (!epoll_with_eventfd(&epfd_, &stop_fd_, "sd-bus server loop", error)) return false;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kStopKey;
        if (epoll_ctl(epfd_, EPOLL_CTL_MOD, stop_fd_, &ev) != 0) {
            *error = errno_text("epoll_ctl for the stop signal");
            return false;
        }
        return through_daemon_ ? start_on_bus(error) : start_listening(error);
    }

    void run() override
    {
        epoll_event events[256];
        for (;;) {
            const int n = epoll_wait(epfd_, events, 256, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            for (int i = 0; i < n; ++i) {
                const uint64_t key = events[i].data.u64;
                if (key == kStopKey) return;
                if (key == kListenKey) {
                    accept_all();
                } else {
                    drain(static_cast<size_t>(key));
                }
            }
        }
    }

    void stop() override
    {
        // An eventfd takes writes of exactly eight bytes. Writing to it is fine from any thread,
        // while an sd-event loop may only be used from its own.
        uint64_t one = 1;
        ssize_t r = write(stop_fd_, &one, sizeof one);
        (void)r;
    }

private:
    // epoll keys: a bus's index in buses_, or one of these.
    static constexpr uint64_t kStopKey = ~0ull;
    static constexpr uint64_t kListenKey = ~0ull - 1;

    // Every message the bus has, then the wait it asks for next; a bus
    // that fails (its peer gone) is closed.
    void drain(size_t index)
    {
        sd_bus *bus = buses_[index];
        if (bus == nullptr) return;
        int r = 0;
        do {
            r = sd_bus_process(bus, nullptr);
        } while (r > 0);
        if (r < 0 || !watch(bus, index, EPOLL_CTL_MOD)) {
            epoll_ctl(epfd_, EPOLL_CTL_DEL, sd_bus_get_fd(bus), nullptr);
            sd_bus_flush_close_unref(bus);
            buses_[index] = nullptr;
        }
    }

    // Sets the bus's descriptor in the epoll set to what it waits for
    // (output only while a reply is queued, which the epoll set would
    // otherwise report at every turn).
    bool watch(sd_bus *bus, size_t index, int op)
    {
        const int fd = sd_bus_get_fd(bus);
        const int wanted = sd_bus_get_events(bus);
        if (fd < 0 || wanted < 0) return false;
        const uint32_t events = EPOLLIN | ((wanted & POLLOUT) != 0 ? EPOLLOUT : 0u);
        if (op == EPOLL_CTL_MOD && events == watched_[index]) return true;
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = index;
        if (epoll_ctl(epfd_, op, fd, &ev) != 0) return false;
        watched_[index] = events;
        return true;
    }

    bool serve_on(sd_bus *bus, std::string *error)
    {
        int r = sd_bus_add_object_vtable(bus, nullptr, kObjectPath, kInterface, kVtable, this);
        if (r < 0) {
            *error = sd_error("sd-bus object", r);
            return false;
        }
        return true;
    }

    // Takes a started bus into the loop; false (the bus left to the
    // caller) when epoll refuses it.
    bool adopt(sd_bus *bus)
    {
        buses_.push_back(bus);
        watched_.push_back(0);
        if (watch(bus, buses_.size() - 1, EPOLL_CTL_ADD)) return true;
        buses_.pop_back();
        watched_.pop_back();
        return false;
    }

    bool start_listening(std::string *error)
    {
        listen_fd_ = listen_unix(path_, error);
        if (listen_fd_ < 0) return false;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kListenKey;
        if (sd_id128_randomize(&server_id_) < 0 ||
            epoll_ctl(epfd_, EPOLL_CTL_ADD, listen_fd_, &ev) != 0) {
            *error = "sd-bus server loop: cannot watch the listening socket";
            return false;
        }
        return true;
    }

    void accept_all()
    {
        for (;;) {
            const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            sd_bus *bus = nullptr;
            std::string error;
            if (sd_bus_new(&bus) < 0 || sd_bus_set_fd(bus, fd, fd) < 0 ||
                sd_bus_set_server(bus, 1, server_id_) < 0 || !serve_on(bus, &error) ||
                sd_bus_start(bus) < 0 || !adopt(bus)) {
                // The bus owns fd once set_fd took it.
                if (bus == nullptr || sd_bus_get_fd(bus) != fd) close(fd);
                sd_bus_close_unref(bus);
            }
        }
    }

    bool start_on_bus(std::string *error)
    {
        if (!spawn_daemon(error)) return false;
        sd_bus *bus = nullptr;
        int r = sd_bus_new(&bus);
        const std::string address = "unix:path=" + path_;
        if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd_bus_start(bus);
        if (r >= 0) r = sd_bus_request_name(bus, kBusName, 0);
        if (r < 0) {
            sd_bus_flush_close_unref(bus);
            *error = sd_error(("sd-bus on the daemon at " + path_).c_str(), r);
            return false;
        }
        if (!serve_on(bus, error)) {
            sd_bus_flush_close_unref(bus);
            return false;
        }
        if (!adopt(bus)) {
            sd_bus_flush_close_unref(bus);
            *error = errno_text("epoll_ctl for the bus");
            return false;
        }
        return true;
    }

    // A dbus-daemon of our own on path_, for this run only.
    bool spawn_daemon(std::string *error)
    {
        const std::string config = path_ + ".conf";
        {
            // The stream lives in a block of its own, so the file is flushed and closed before the
            // daemon reads it.
            std::ofstream out(config);
            out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                   "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig>\n  <type>session</type>\n  <listen>unix:path="
                << path_
                << "</listen>\n  <auth>EXTERNAL</auth>\n"
                   "  <policy context=\"default\">\n    <allow user=\"*\"/>\n"
                   "    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n"
                   "    <allow own=\"*\"/>\n  </policy>\n"
                   "  <limit name=\"max_completed_connections\">100000</limit>\n"
                   "  <limit name=\"max_connections_per_user\">100000</limit>\n"
                   "</busconfig>\n";
            if (!out) {
                *error = "cannot write " + config;
                return false;
            }
        }
        // Built before the fork, since the child may not allocate, and kept in a named string
        // because argv only points into it.
        const std::string config_arg = "--config-file=" + config;
        char *const argv[] = {const_cast<char *>(kDaemon), const_cast<char *>(config_arg.c_str()),
                              const_cast<char *>("--nofork"), const_cast<char *>("--nopidfile"),
                              nullptr};
        const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        daemon_ = fork();
        if (daemon_ == 0) {
            // Only async-signal-safe calls here.  The daemon ends with this
            // process, however that ends, and holds none of its pipes.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // Copies made by dup2 do not inherit close-on-exec, so they survive execv while
            // devnull itself is closed by it.
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execv(kDaemon, argv);
            // _exit skips the exit handlers and stdio buffers inherited from the parent. The
            // parent notices a failed exec as an early exit in the loop below.
            _exit(127);
        }
        if (devnull >= 0) close(devnull);
        if (daemon_ < 0) {
            *error = errno_text("fork for dbus-daemon");
            return false;
        }
        // Ready once its socket takes connections.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            std::string ignored;
            const int fd = connect_unix(path_, 100, &ignored);
            if (fd >= 0) {
                close(fd);
                return true;
            }
            // WNOHANG gives 0 while the daemon runs and its pid once it has exited. That call also
            // reaps it, so the pid must be forgotten, or the destructor could signal an unrelated
            // process that reuses it. After a timeout the pid is kept, and the destructor ends the
            // daemon.
            if (waitpid(daemon_, nullptr, WNOHANG) == daemon_) {
                daemon_ = -1;
                *error = std::string(kDaemon) + " exited at start";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        *error = std::string(kDaemon) + " did not listen on " + path_ + " within 10 s";
        return false;
    }

    std::string path_;
    bool through_daemon_;
    int epfd_ = -1;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    pid_t daemon_ = -1;
    sd_id128_t server_id_{};
    // Closed buses leave a null slot: indices are the epoll keys.
    std::vector<sd_bus *> buses_;
    std::vector<uint32_t> watched_;
};

class SdbusClient final : public BenchClient {
public:
    explicit SdbusClient(bool through_daemon) : through_daemon_(through_daemon) {}
    ~SdbusClient() override
    {
        if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
    }

    bool open(const std::string &path, int timeout_ms, std::string *error)
    {
        // Widened before multiplying: 3000000 ms becomes 3000000000 us, which an int could not
        // hold.
        timeout_us_ = static_cast<uint64_t>(timeout_ms) * 1000;
        std::memset(request_, 0x5a, sizeof request_);
        const std::string address = "unix:path=" + path;
        int r = sd_bus_new(&bus_);
        if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
        // A direct peer is no bus and has nobody to answer Hello, so it is sent only through the
        // daemon.
        if (r >= 0) r = sd_bus_set_bus_client(bus_, through_daemon_ ? 1 : 0);
        // Only begins the connection; a failed authentication shows up in the first call.
        if (r >= 0) r = sd_bus_start(bus_);
        if (r < 0) {
            *error = sd_error(("sd-bus connect " + address).c_str(), r);
            return false;
        }
        // One call first: the connection is set up (authenticated) by then.
        return round_trip(error);
    }

    bool round_trip(std::string *error) override
    {
        sd_bus_message *call = nullptr;
        sd_bus_message *reply = nullptr;
        sd_bus_error err = SD_BUS_ERROR_NULL;
        // Only a daemon needs a destination to route by; on a direct connection it stays null.
        int r = sd_bus_message_new_method_call(bus_, &call, through_daemon_ ? kBusName : nullptr,
                                               kObjectPath, kInterface, "Echo");
        if (r >= 0) r = sd_bus_message_append_array(call, 'y', request_, kMessageSize);
        // Sends the call and processes the bus itself until the reply or the timeout, so the
        // client needs no event loop. An error reply also gives a negative r, with its text in
        // err.
        if (r >= 0) r = sd_bus_call(bus_, call, timeout_us_, &err, &reply);
        const void *bytes = nullptr;
        size_t size = 0;
        if (r >= 0) r = sd_bus_message_read_array(reply, 'y', &bytes, &size);
        // Only the length is checked, not the content; a reply of 15 bytes fails with EBADMSG.
        if (r >= 0 && size != kMessageSize) r = -EBADMSG;
        if (r < 0) {
            *error = sd_error("sd-bus Echo", r) + (err.message ? std::string(" (") + err.message + ")" : "");
        }
        // Freed after the error text was built, since err.message belongs to err. All three
        // releases accept values that were never filled in.
        sd_bus_error_free(&err);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(call);
        return r >= 0;
    }

private:
    bool through_daemon_;
    sd_bus *bus_ = nullptr;
    uint64_t timeout_us_ = 5000000;
    unsigned char request_[kMessageSize];
};

// The mode is a template argument so that both instantiations keep the one-argument signature
// make_server is given.
template <bool ThroughDaemon>
std::unique_ptr<BenchServer> make_sdbus_server(const std::string &endpoint)
{
    return std::make_unique<SdbusServer>(endpoint, ThroughDaemon);
}

} // namespace

SystemInfo sdbus_p2p_system()
{
    SystemInfo s;
    s.name = "sdbus_p2p";
    s.endpoint = [](const std::string &run_dir) { return run_dir + "/sdbus_p2p.sock"; };
    s.make_server = make_sdbus_server<false>;
    s.connect = client_of<SdbusClient, false>;
    return s;
}

SystemInfo sdbus_bus_system()
{
    SystemInfo s = sdbus_p2p_system();
    s.name = "sdbus_bus";
    // Building with sd-bus does not imply that the daemon's program is installed, so this is
    // looked up at run time.
    if (access(kDaemon, X_OK) != 0) s.missing_package = "dbus-daemon";
    s.endpoint = [](const std::string &run_dir) { return run_dir + "/sdbus_bus.sock"; };
    s.make_server = make_sdbus_server<true>;
    s.connect = client_of<SdbusClient, true>;
    return s;
}

} // namespace bench

#else

namespace bench {

// No endpoint, server or client is set here, so missing_package has to be looked at before any of
// them is used.
SystemInfo sdbus_p2p_system()
{
    SystemInfo s{};
    s.name = "sdbus_p2p";
    s.missing_package = "libsystemd-dev";
    return s;
}

SystemInfo sdbus_bus_system()
{
    SystemInfo s{};
    s.name = "sdbus_bus";
    s.missing_package = "libsystemd-dev";
    return s;
}

} // namespace bench

#endif
