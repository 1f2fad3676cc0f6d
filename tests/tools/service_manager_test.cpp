// The server under a service manager, by systemd's documented protocols:
// socket activation (systemd-socket-activate hands it its listener),
// readiness and status on a datagram socket standing in for NOTIFY_SOCKET,
// the watchdog, and journal log levels.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "child_process.h"
#include "e2e.h"

namespace {

using namespace std::chrono_literals;
using e2e::ChildProcess;

// References rather than copies, so no string is read while globals are still being initialised.
const std::string &kServer = e2e::kServerBin;
const std::string &kClient = e2e::kClientBin;
const std::string kSocketActivate = "/usr/bin/systemd-socket-activate";
using e2e::kBound;

class ServiceManager : public ::testing::Test {
protected:
    // Each test has its own directory, so its socket path is not shared with other tests.
    e2e::TempDir dir;
    std::string tmpdir_env() const { return "TMPDIR=" + dir.path(); }
    std::string socket_path() const { return dir.path() + "/libpub/pwd_policy/.pwd_policy_serv"; }
    std::unique_ptr<ChildProcess> client(std::vector<std::string> args)
    {
        return std::make_unique<ChildProcess>(kClient, args,
                                              std::vector<std::string>{tmpdir_env()});
    }
};

// The manager's end of NOTIFY_SOCKET: a datagram socket, bound to a path or
// to a name in the abstract namespace ("@name").
class NotifyListener {
public:
    explicit NotifyListener(const std::string &name) : name_(name)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // At most one byte less than the array is copied into a zeroed address, so a path stays
        // terminated; a longer name is cut.
        name.copy(addr.sun_path, sizeof addr.sun_path - 1);
        socklen_t len = sizeof addr;
        // In the abstract namespace each byte within the given length is part of the name, so the
        // length ends with the name: "@abc" becomes a zero byte and abc, 4 bytes. Passing sizeof
        // addr would append zeros and bind a different name.
        if (name[0] == '@') {
            addr.sun_path[0] = '\0';
            len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        }
        bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&addr), len) == 0;
    }
    ~NotifyListener() { close(fd_); }
    bool bound() const { return bound_; }
    const std::string &name() const { return name_; }

    // The next datagram that satisfies pred, skipping others (the watchdog's
    // keep-alives come in between); nullopt when none came in time.
    std::optional<std::string> wait_for(const std::function<bool(const std::string &)> &pred,
                                        std::chrono::milliseconds bound)
    {
        // One deadline covers the whole call, so skipped datagrams cannot prolong it: with a bound
        // of 300 ms and an unwanted message after 120, the next poll waits 180.
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            // The time left is tested before poll sees it, since a negative timeout would make
            // poll wait without limit.
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char buf[4096];
            // A datagram socket keeps message boundaries, so one recv yields one whole
            // notification, even one of several lines.
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n < 0) {
                return std::nullopt;
            }
            std::string message(buf, static_cast<size_t>(n));
            // Recorded whether it matches or not, because the tests later look at the first
            // message and for ones that must be absent.
            received_.push_back(message);
            if (pred(message)) {
                return message;
            }
        }
    }
    // The whole datagram must be equal, so "STATUS=0 clients connected" is not satisfied by the
    // READY=1 message that ends in the same line.
    std::optional<std::string> wait_for(const std::string &exact, std::chrono::milliseconds bound)
    {
        return wait_for([&](const std::string &m) { return m == exact; }, bound);
    }
    const std::vector<std::string> &received() const { return received_; }

private:
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
    std::vector<std::string> received_;
};

TEST_F(ServiceManager, a_socket_activated_server_serves_the_client_on_the_inherited_socket)
{
    if (access(kSocketActivate.c_str(), X_OK) != 0) {
        GTEST_SKIP() << kSocketActivate << " (Debian package systemd) is not installed";
    }
    // The socket is bound before any server runs, so the test makes the directories itself.
    std::filesystem::create_directories(dir.path() + "/libpub/pwd_policy");
    struct Case {
        const char *what;
        std::vector<std::string> server_args;
    };
    const Case cases[] = {
        {"the server takes the inherited socket's path", {}},
        {"the same path given with --socket", {"--socket", socket_path()}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args{"-l", socket_path(), kServer};
        args.insert(args.end(), c.server_args.begin(), c.server_args.end());
        // systemd-socket-activate listens, and on the first connection
        // execs the server in its own place with LISTEN_FDS=1.
        ChildProcess manager(kSocketActivate, args, {tmpdir_env()});
        // The server starts only on a first connection, so this client has to run before the wait
        // for "listening on" below.
        auto first = client({"--wait", "--count", "2", "--timeout", "8000", "7", "1"});
        ASSERT_EQ(first->wait_exit(kBound), 0) << c.what << ": " << first->err() << manager.err();
        EXPECT_NE(first->out().find("reply 2/2"), std::string::npos) << first->out();
        ASSERT_TRUE(manager.wait_for_output("listening on " + socket_path() + "\n", kBound))
            << c.what << ": " << manager.out() << manager.err();
        auto second = client({"8", "2"});
        EXPECT_EQ(second->wait_exit(kBound), 0) << c.what << ": " << second->err();

        // exec kept the process id, so the signal reaches the server, and the exit status and
        // summary are the server's own.
        manager.signal(SIGTERM);
        EXPECT_EQ(manager.wait_exit(kBound), 0) << c.what << ": " << manager.err();
        // Type 7 from the first client, whose two updates share one entry, and type 8 from the
        // second.
        EXPECT_NE(manager.out().find("policy table: 2 entries"), std::string::npos)
            << manager.out();
        // The socket file is the manager's: the server leaves it.
        EXPECT_TRUE(std::filesystem::exists(socket_path())) << c.what;
        // The next case listens at the same path and must not find the old file there.
        std::filesystem::remove(socket_path());
    }
}

// A connection to a name in the abstract namespace ("@name"); -1 when
// nothing listens there.
int connect_abstract(const std::string &name)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    name.copy(addr.sun_path, sizeof addr.sun_path - 1);
    addr.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// No file mode keeps anyone from a socket in the abstract namespace: one
// handed over is refused unless the option asks for it.
TEST_F(ServiceManager, an_inherited_socket_in_the_abstract_namespace_is_served_only_when_allowed)
{
    if (access(kSocketActivate.c_str(), X_OK) != 0) {
        GTEST_SKIP() << kSocketActivate << " (Debian package systemd) is not installed";
    }
    const std::string name = "@pwd-policy-test-" + std::to_string(getpid());
    for (const bool allowed : {false, true}) {
        // Without a socket path there is no default state directory.
        std::vector<std::string> args{"-l", name, kServer, "--state-dir", "none"};
        if (allowed) {
            args.push_back("--allow-abstract-socket");
        }
        ChildProcess manager(kSocketActivate, args, {tmpdir_env()});
        // The manager execs the server on the first connection.
        int fd = -1;
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
            fd = connect_abstract(name);
        }
        ASSERT_GE(fd, 0) << manager.err();
        if (allowed) {
            EXPECT_TRUE(manager.wait_for_output("listening on", kBound)) << manager.err();
            manager.signal(SIGTERM);
            EXPECT_EQ(manager.wait_exit(kBound), 0) << manager.err();
        } else {
            EXPECT_EQ(manager.wait_exit(kBound), 1) << manager.err();
            EXPECT_NE(manager.err().find("the inherited socket is in the abstract namespace"),
                      std::string::npos)
                << manager.err();
            EXPECT_EQ(manager.out().find("listening on"), std::string::npos) << manager.out();
        }
        close(fd);
    }
}

TEST_F(ServiceManager, an_inherited_descriptor_the_server_cannot_serve_is_refused)
{
    // Inherited descriptors are counted from 3, so the scripts put /dev/null on 3 and 4, or close
    // 3 with 3<&-, to contradict what LISTEN_FDS announces.
    struct Case {
        const char *what;
        std::string script; // run by sh with the server as $0
        std::string message;
    };
    // LISTEN_PID must be the server's own pid: sh exports its own and execs.
    const Case cases[] = {
        {"a file, not a socket", "export LISTEN_PID=$$ LISTEN_FDS=1; exec \"$0\" 3</dev/null",
         "inherited descriptor 3 is not a socket"},
        {"two sockets", "export LISTEN_PID=$$ LISTEN_FDS=2; exec \"$0\" 3</dev/null 4</dev/null",
         "expected one inherited socket, got 2"},
        {"a count that is not one", "export LISTEN_PID=$$ LISTEN_FDS=x; exec \"$0\"",
         "LISTEN_FDS must be a count from 0 to 64, not 'x'"},
        {"a descriptor that is not open", "export LISTEN_PID=$$ LISTEN_FDS=1; exec \"$0\" 3<&-",
         "LISTEN_FDS names descriptor 3, which is not open"},
    };
    for (const Case &c : cases) {
        ChildProcess server("/bin/sh", {"-c", c.script, kServer}, {tmpdir_env()});
        EXPECT_EQ(server.wait_exit(kBound), 1) << c.what << ": " << server.err();
        EXPECT_NE(server.err().find(c.message), std::string::npos) << c.what << ": "
                                                                    << server.err();
        // A refused descriptor must end the start, not make the server fall back to binding its
        // own socket.
        EXPECT_FALSE(std::filesystem::exists(socket_path())) << c.what;
    }
    // Variables meant for another process are not the server's: it binds.
    ChildProcess other(kServer, {}, {tmpdir_env(), "LISTEN_PID=1", "LISTEN_FDS=1"});
    EXPECT_TRUE(other.wait_for_output("listening on " + socket_path(), kBound)) << other.err();
}

TEST_F(ServiceManager, the_server_notifies_ready_status_watchdog_and_stopping)
{
    // The abstract name lies outside the test's directory, so the process id keeps simultaneous
    // runs apart.
    const std::string names[] = {dir.path() + "/notify",
                                 "@pwd-policy-notify-" + std::to_string(getpid())};
    for (const std::string &name : names) {
        NotifyListener manager(name);
        ASSERT_TRUE(manager.bound()) << name;
        ChildProcess server(kServer, {},
                            {tmpdir_env(), "NOTIFY_SOCKET=" + name, "WATCHDOG_USEC=200000"});
        // wait_for() consumes the messages it skips, so the waits in this test must follow the
        // order in which the server sends.
        ASSERT_TRUE(manager.wait_for("READY=1\nSTATUS=0 clients connected", kBound)) << name;
        // Ready means connections are accepted: the socket is there.
        EXPECT_TRUE(std::filesystem::exists(socket_path())) << name;
        // WATCHDOG_USEC counts microseconds: 200000 asks for a sign of life within every 200 ms.
        EXPECT_TRUE(manager.wait_for("WATCHDOG=1", kBound)) << name;

        // So many updates that the client is still connected when the status is checked.
        auto keeper = client({"--count", "1000000", "--interval", "20", "--timeout", "60000", "1",
                              "1"});
        ASSERT_TRUE(keeper->wait_for_output("client_id=", kBound)) << keeper->err();
        EXPECT_TRUE(manager.wait_for("STATUS=1 client connected", kBound)) << name;
        // Destroying the handle ends the client in the middle of its run, and the server has to
        // notice the lost connection by itself.
        keeper.reset();
        EXPECT_TRUE(manager.wait_for("STATUS=0 clients connected", kBound)) << name;

        server.signal(SIGTERM);
        EXPECT_TRUE(manager.wait_for("STOPPING=1\nSTATUS=shutting down", kBound)) << name;
        EXPECT_EQ(server.wait_exit(kBound), 0) << server.err();
        // Nothing before READY=1 but READY=1 itself.
        ASSERT_FALSE(manager.received().empty());
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(manager.received().front().rfind("READY=1", 0), 0u) << name;
    }
}

TEST_F(ServiceManager, a_watchdog_meant_for_another_process_is_not_kept)
{
    NotifyListener manager(dir.path() + "/notify");
    ASSERT_TRUE(manager.bound());
    // Were it taken, a 2 ms interval would send hundreds of keep-alives
    // while a client connects and the status follows.
    ChildProcess server(kServer, {},
                        {tmpdir_env(), "NOTIFY_SOCKET=" + manager.name(), "WATCHDOG_USEC=2000",
                         "WATCHDOG_PID=1"});
    ASSERT_TRUE(manager.wait_for("READY=1\nSTATUS=0 clients connected", kBound));
    auto keeper = client({"--count", "1000000", "--interval", "20", "--timeout", "60000", "1", "1"});
    // Seeing the client registered first tells a client that failed from a server that did not
    // report it.
    ASSERT_TRUE(keeper->wait_for_output("client_id=", kBound)) << keeper->err();
    ASSERT_TRUE(manager.wait_for("STATUS=1 client connected", kBound));
    // The list includes what the waits skipped, so a keep-alive sent at any time up to the last
    // status is caught.
    for (const std::string &m : manager.received()) {
        EXPECT_EQ(m.find("WATCHDOG=1"), std::string::npos) << m;
    }
}

TEST_F(ServiceManager, under_the_journal_log_lines_carry_their_priority)
{
    // JOURNAL_STREAM names standard error's device and inode, as the
    // journal sets it for the streams it connects.
    ChildProcess server("/bin/sh",
                        {"-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$0\" "
                               "--debug", kServer},
                        {tmpdir_env()});
    ASSERT_TRUE(server.wait_for_output("listening on " + socket_path(), kBound)) << server.err();
    auto c = client({"3", "4"});
    ASSERT_EQ(c->wait_exit(kBound), 0) << c->err();
    server.signal(SIGTERM);
    // The first server must be gone before the second one binds the same path.
    ASSERT_EQ(server.wait_exit(kBound), 0) << server.err();
    // <7> is the syslog priority for debug, which the journal takes from the front of a line.
    EXPECT_NE(server.err().find("<7>UNKNOW_MODULE DEBUG(2): [PWD_POLICY_SERVER_MSG]"),
              std::string::npos)
        << server.err();
    // A JOURNAL_STREAM of some other stream is not ours: plain lines.
    ChildProcess plain(kServer, {"--debug"}, {tmpdir_env(), "JOURNAL_STREAM=1:1"});
    ASSERT_TRUE(plain.wait_for_output("listening on " + socket_path(), kBound)) << plain.err();
    auto d = client({"3", "4"});
    ASSERT_EQ(d->wait_exit(kBound), 0) << d->err();
    plain.signal(SIGTERM);
    ASSERT_EQ(plain.wait_exit(kBound), 0);
    // This shows that a debug line was logged at all; without it the missing <7> below would prove
    // nothing.
    EXPECT_NE(plain.err().find("UNKNOW_MODULE DEBUG(2): "), std::string::npos) << plain.err();
    EXPECT_EQ(plain.err().find("<7>"), std::string::npos) << plain.err();
}

} // namespace
