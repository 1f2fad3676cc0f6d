/*
 * Checks readn and writen on a connected pair of Unix stream sockets: full transfers, short counts
 * at end of stream, and failures reported as -1 with errno. The fixture opens a fresh pair for
 * each test, and a test that closes one end marks it -1 so that TearDown does not close that
 * number again. The SIGPIPE action and the write timeout outlast a test, so the tests that change
 * them set them again at their end.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

#include "tavo.h"

namespace {

struct StreamIo : ::testing::Test {
    int sv[2] = {-1, -1};
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0); }
    void TearDown() override
    {
        for (int fd : sv) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
};

TEST_F(StreamIo, MovesEveryByteOnAPlainSocket)
{
    const char msg[] = "0123456789abcdef";
    EXPECT_EQ(writen(sv[0], msg, 16), 16);
    char buf[16];
    EXPECT_EQ(readn(sv[1], buf, 8), 8);
    EXPECT_EQ(readn(sv[1], buf + 8, 8), 8);
    EXPECT_EQ(std::memcmp(buf, msg, 16), 0);
}

TEST_F(StreamIo, ReadReportsTheShortCountWhenThePeerCloses)
{
    ASSERT_EQ(write(sv[0], "abc", 3), 3);
    close(sv[0]);
    sv[0] = -1;
    char buf[8];
    // Bytes sent before the close stay readable, so the first call gets 3 of 8 and the next one
    // gets 0.
    EXPECT_EQ(readn(sv[1], buf, 8), 3);
    EXPECT_EQ(readn(sv[1], buf, 8), 0);
}

TEST_F(StreamIo, WritingToAVanishedPeerFailsWithoutSigpipe)
{
    close(sv[1]);
    sv[1] = -1;
    // With SIGPIPE at its default the process would die here.
    struct sigaction sa{}, old{};
    sa.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &sa, &old);
    errno = 0;
    EXPECT_EQ(writen(sv[0], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(StreamIo, WriteOnAFullNonBlockingSocketGivesUpAfterTheTimeout)
{
    int fl = SOCK_NONBLOCK;
    (void)fl;
    close(sv[0]);
    close(sv[1]);
    // On the blocking pair from SetUp the fill loop below would hang; this pair answers EAGAIN
    // once its buffer is full.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    char junk[4096] = {};
    while (write(sv[0], junk, sizeof junk) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    tavo_set_write_timeout_ms(20);
    errno = 0;
    EXPECT_EQ(writen(sv[0], junk, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    tavo_set_write_timeout_ms(1000);
}

TEST_F(StreamIo, RefusesNegativeCounts)
{
    char b;
    EXPECT_EQ(readn(sv[0], &b, -1), -1);
    EXPECT_EQ(writen(sv[0], &b, -1), -1);
    EXPECT_EQ(errno, EINVAL);
}

} // namespace
