// sdbus_p2p and sdbus_bus: D-Bus method calls with systemd's sd-bus, what a
// device's services often use for this.  The request is a method call
// Echo(ay) with the 16 bytes, the reply its return with the same bytes.
// Set up to be fast: sdbus_p2p talks to the server directly over its
// socket (no bus, no Hello, no policy), one sd_bus per accepted
// connection, all attached to one sd-event loop; sdbus_bus goes through a
// private dbus-daemon the server starts for its run (and stops), with the
// server owning a well-known name, as services on a system bus do.  The
// clients make blocking sd_bus_call()s, each on a bus of its own.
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
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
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
        // Buses go first: each holds a reference to the event loop, and flushing needs the daemon,
        // if there is one, still running.
        for (sd_bus *b : buses_) sd_bus_flush_close_unref(b);
        if (event_ != nullptr) sd_event_unref(event_);
        if (listen_fd_ >= 0) close(listen_fd_);
        if (stop_fd_ >= 0) close(stop_fd_);
        // The guard matters: kill(-1) would signal every process this one may signal. The wait
        // reaps the daemon so that no zombie stays behind.
        if (daemon_ > 0) {
            kill(daemon_, SIGTERM);
            waitpid(daemon_, nullptr, 0);
        }
        unlink(path_.c_str());
    }

    // The loop and its stop source come first because both ways of serving attach to the loop. A
    // stop() that arrives before run() stays in the eventfd's counter and ends the loop as soon as
    // it starts.
    bool start(std::string *error) override
    {
        int r = sd_event_new(&event_);
        if (r < 0) {
            *error = sd_error("sd_event_new", r);
            return false;
        }
        stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        // No source pointer is asked for, so the event loop owns the source and frees it with
        // itself.
        if (stop_fd_ < 0 || sd_event_add_io(event_, nullptr, stop_fd_, EPOLLIN, on_stop, this) < 0) {
            *error = errno_text("eventfd");
            return false;
        }
        return through_daemon_ ? start_on_bus(error) : start_listening(error);
    }

    void run() override { sd_event_loop(event_); }

    void stop() override
    {
        // An eventfd takes writes of exactly eight bytes. Writing to it is fine from any thread,
        // while an sd-event loop may only be used from its own.
        uint64_t one = 1;
        ssize_t r = write(stop_fd_, &one, sizeof one);
        (void)r;
    }

private:
    static int on_stop(sd_event_source *, int, uint32_t, void *arg)
    {
        // The counter is left unread; the loop is ending, so the descriptor staying readable does
        // no harm.
        return sd_event_exit(static_cast<SdbusServer *>(arg)->event_, 0);
    }

    bool serve_on(sd_bus *bus, std::string *error)
    {
        int r = sd_bus_add_object_vtable(bus, nullptr, kObjectPath, kInterface, kVtable, this);
        // Without this the loop would never read the bus, and calls on it would go unanswered.
        if (r >= 0) r = sd_bus_attach_event(bus, event_, SD_EVENT_PRIORITY_NORMAL);
        if (r < 0) {
            *error = sd_error("sd-bus object", r);
            return false;
        }
        return true;
    }

    bool start_listening(std::string *error)
    {
        listen_fd_ = listen_unix(path_, error);
        if (listen_fd_ < 0) return false;
        // The server side of a D-Bus connection presents a 128-bit id while authenticating; one id
        // is drawn here and shared by all connections.
        if (sd_id128_randomize(&server_id_) < 0 ||
            sd_event_add_io(event_, nullptr, listen_fd_, EPOLLIN, on_accept, this) < 0) {
            *error = "sd-event: cannot watch the listening socket";
            return false;
        }
        return true;
    }

    static int on_accept(sd_event_source *, int, uint32_t, void *arg)
    {
        auto *self = static_cast<SdbusServer *>(arg);
        for (;;) {
            const int fd = accept4(self->listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            // The listener is non-blocking, so an empty queue ends the loop with EAGAIN. Returning
            // 0 keeps the source enabled; sd-event disables one whose handler returns a negative
            // value.
            if (fd < 0) return 0;
            sd_bus *bus = nullptr;
            std::string error;
            // The descriptor and the server role have to be set before sd_bus_start(), which fixes
            // the bus's configuration. The socket carries both directions, so it is given as input
            // and output.
            if (sd_bus_new(&bus) < 0 || sd_bus_set_fd(bus, fd, fd) < 0 ||
                sd_bus_set_server(bus, 1, self->server_id_) < 0 ||
                !self->serve_on(bus, &error) || sd_bus_start(bus) < 0) {
                sd_bus_unref(bus);
                close(fd);
                continue;
            }
            self->buses_.push_back(bus);
        }
    }

    bool start_on_bus(std::string *error)
    {
        // Returns only once the daemon accepts connections; connecting earlier could find no
        // socket.
        if (!spawn_daemon(error)) return false;
        sd_bus *bus = nullptr;
        int r = sd_bus_new(&bus);
        if (r >= 0) buses_.push_back(bus); // released with the server from here
        const std::string address = "unix:path=" + path_;
        if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
        // Makes the start send Hello, without which a daemon gives the connection no unique name
        // and refuses its other calls.
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd_bus_start(bus);
        // Blocks until the daemon has answered, so the name is owned before start() returns and
        // clients can address it. Flags of 0 mean failure if another connection already owns it.
        if (r >= 0) r = sd_bus_request_name(bus, kBusName, 0);
        if (r < 0) {
            *error = sd_error(("sd-bus on the daemon at " + path_).c_str(), r);
            return false;
        }
        return serve_on(bus, error);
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
    sd_event *event_ = nullptr;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    // Positive only while there is a child still to be reaped.
    pid_t daemon_ = -1;
    sd_id128_t server_id_{};
    std::vector<sd_bus *> buses_;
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
