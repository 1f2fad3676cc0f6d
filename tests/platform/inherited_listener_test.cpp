// A message server serving on a listening socket it was handed, as under
// socket activation: only a listening AF_UNIX stream socket is taken, it is
// served like one the server bound, and its file is left to its maker.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform_test_support.h"
#include "tavo.h"

namespace {

using tavo_test::temp_dir;

sockaddr_un address_of(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path longer than sun_path is cut and still terminated.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    return addr;
}

// Binds a socket of the given type at path, which creates the socket file, and listens only when
// asked. The caller owns the descriptor returned; on failure it is closed and -1 comes back.
int bound_unix_socket(int type, const std::string &path, bool listening)
{
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address_of(path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        (listening && listen(fd, 8) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

struct accepted {
    int connections = 0;
};

// The server's user pointer leads back to the test's counter, so user must be set before the loop
// first accepts.
int on_accept(struct message_server *ms, struct message_entry *, int)
{
    ++static_cast<accepted *>(ms->user)->connections;
    return 0;
}

TEST(InheritedListener, IsServedAndItsSocketFileIsLeftInPlace)
{
    temp_dir dir;
    const std::string path = dir.sub("activated.sock");
    const int fd = bound_unix_socket(SOCK_STREAM, path, true);
    ASSERT_GE(fd, 0);
    tavo_master *m = tavo_master_create();
    message_server *ms = message_server_create(m, nullptr, 0, 0);
    accepted seen;
    ms->user = &seen;
    message_server_set_callback(ms, MESSAGE_CB_CONNECTED, reinterpret_cast<message_callback>(on_accept));
    ASSERT_EQ(message_server_adopt_listener(ms, fd), 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    // A second listener is refused: the server has one.
    const int other = bound_unix_socket(SOCK_STREAM, dir.sub("other.sock"), true);
    EXPECT_EQ(message_server_adopt_listener(ms, other), -EBUSY);
    close(other);

    int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address_of(path);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_TRUE(tavo_test::run_until(m, [&] { return seen.connections == 1; }));
    EXPECT_EQ(message_server_entry_count(ms), 1u);

    message_server_delete(ms);
    EXPECT_TRUE(std::filesystem::exists(path)); // its maker's to remove
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);          // but the descriptor is closed
    close(client);
    tavo_master_destroy(m);
}

TEST(InheritedListener, OnlyAListeningUnixStreamSocketIsTaken)
{
    temp_dir dir;
    struct Case {
        const char *what;
        int (*make)(const temp_dir &);
    };
    const Case cases[] = {
        {"a datagram socket",
         [](const temp_dir &d) { return bound_unix_socket(SOCK_DGRAM, d.sub("dgram"), false); }},
        {"a stream socket that does not listen",
         [](const temp_dir &d) { return bound_unix_socket(SOCK_STREAM, d.sub("quiet"), false); }},
        {"an AF_INET listener",
         [](const temp_dir &) {
             int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_in a{};
             a.sin_family = AF_INET;
             a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
                 close(fd);
                 return -1;
             }
             return fd;
         }},
        {"a file", [](const temp_dir &) { return open("/dev/null", O_RDONLY | O_CLOEXEC); }},
    };
    tavo_master *m = tavo_master_create();
    for (const Case &c : cases) {
        const int fd = c.make(dir);
        ASSERT_GE(fd, 0) << c.what;
        message_server *ms = message_server_create(m, nullptr, 0, 0);
        tavo_test::log_capture log;
        EXPECT_EQ(message_server_adopt_listener(ms, fd), -ENOTSOCK) << c.what;
        EXPECT_TRUE(log.contains("inherited descriptor " + std::to_string(fd) + " is not"))
            << c.what;
        EXPECT_NE(fcntl(fd, F_GETFD), -1) << c.what << ": a refused descriptor stays open";
        message_server_delete(ms);
        close(fd);
    }
    EXPECT_EQ(message_server_adopt_listener(nullptr, 3), -EINVAL);
    tavo_master_destroy(m);
}

} // namespace
