// A live connection's descriptor: teardown stops watching before it closes,
// and a watch that fails is undone, so the master never holds a handler
// for a number it does not own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "connection_fd.h"
#include "master_internal.h"
#include "rx_buffer.h"

namespace {

struct Calls {
    int n = 0;
};

void count_call(void *ctx, uint32_t) { ++static_cast<Calls *>(ctx)->n; }

// Whether the epoll instance epfd still has fd registered ("tfd: N" in its
// fdinfo): registrations outlive a close while the file stays open.
bool epoll_lists(int epfd, int fd)
{
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(epfd));
    std::string word;
    while (info >> word) {
        if (word == "tfd:") {
            int target = -1;
            info >> target;
            if (target == fd) {
                return true;
            }
        }
    }
    return false;
}

class ConnectionFd : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(master, nullptr); }
    void TearDown() override { tavo_master_destroy(master); }
    tavo_master *master = tavo_master_create();
    Calls calls;
};

TEST_F(ConnectionFd, teardown_stops_watching_before_it_closes)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // A second descriptor of the same socket keeps it open past the close,
    // as a descriptor a child inherited would: the registration must still go.
    const int other = dup(pair[0]);
    ASSERT_GE(other, 0);
    tavo::rx_buffer rx;
    const int fd = pair[0];
    tavo::connection_fd conn(master, tavo::unique_fd(fd), &rx, count_call, &calls, true, false);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(epoll_lists(master->epfd, fd));
    conn.reset();
    EXPECT_FALSE(epoll_lists(master->epfd, fd)) << "closed while still watched";
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "not closed";
    EXPECT_EQ(tavo::rx_lookup(fd), nullptr);

    // Nothing the socket still receives reaches the old handler.
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    tavo_master_run_once(master, 0);
    EXPECT_EQ(calls.n, 0);
    close(other);
    close(pair[1]);
}

TEST_F(ConnectionFd, a_failed_watch_leaves_nothing_behind)
{
    // epoll refuses a regular file (EPERM): the watch fails.
    const int file = memfd_create("not-pollable", MFD_CLOEXEC);
    ASSERT_GE(file, 0);
    tavo::rx_buffer rx;
    errno = 0;
    tavo::connection_fd conn(master, tavo::unique_fd(file), &rx, count_call, &calls, true, false);
    EXPECT_FALSE(conn);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(fcntl(file, F_GETFD), -1) << "the descriptor is closed";
    EXPECT_EQ(tavo::rx_lookup(file), nullptr) << "the buffer is withdrawn";
    if (const tavo::fd_slot *slot = tavo::slot_of(master, file, false)) {
        EXPECT_EQ(slot->handler, nullptr) << "the master keeps the handler of a failed watch";
    }
}

TEST_F(ConnectionFd, a_number_reused_after_a_failed_watch_does_not_reach_the_old_handler)
{
    const int file = memfd_create("not-pollable", MFD_CLOEXEC);
    ASSERT_GE(file, 0);
    ASSERT_NE(tavo::io_watch(master, file, count_call, &calls, true, false), 0);
    close(file);
    // The lowest free number goes to the next descriptor: the socket gets it.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(pair[0], file);
    tavo::io_want(master, pair[0], true, false); // what the old owner would do next
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    tavo_master_run_once(master, 0);
    EXPECT_EQ(calls.n, 0) << "the failed watch's handler ran for a socket it never had";
    tavo::io_unwatch(master, pair[0]);
    close(pair[0]);
    close(pair[1]);
}

} // namespace
