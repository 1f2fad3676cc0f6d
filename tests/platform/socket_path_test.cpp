/*
 * Exercises how a message server claims a path in the file system: what it creates, what it
 * replaces and what it refuses. Each test lays out a temporary directory, calls start() and then
 * checks the result code, the state left on disk and, in several cases, the log text. Servers made
 * by start() collect in the fixture, whose destructor deletes them before the master they were
 * created with.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform_test_support.h"
#include "tavo.h"

namespace {

using tavo_test::log_capture;
using tavo_test::temp_dir;

struct SocketPath : ::testing::Test {
    temp_dir dir;
    tavo_master *m = tavo_master_create();
    std::vector<message_server *> servers;

    ~SocketPath() override
    {
        // The servers go before their master. The member dir is destroyed only after this body, so
        // the directory still exists while they shut down.
        for (auto *s : servers) {
            message_server_delete(s);
        }
        tavo_master_destroy(m);
    }

    int start(const std::string &path, int mode = 0)
    {
        message_server *s = message_server_create(m, path.c_str(), 0, mode);
        if (s == nullptr) {
            return -100;
        }
        // Recorded before the start, so that a server whose start fails is deleted by the
        // destructor too. The -100 above marks a server that could not even be created.
        servers.push_back(s);
        message_server_set_style_domain(s, path.c_str());
        return message_server_start(s);
    }

    static mode_t mode_of(const std::string &p)
    {
        // lstat describes a symbolic link itself, not its target. If it fails, st stays zeroed,
        // and a mode of 0 is neither a socket nor a regular file.
        struct stat st{};
        lstat(p.c_str(), &st);
        return st.st_mode;
    }
};

TEST_F(SocketPath, CreatesMissingDirectoriesWithOwnerOnlyWriteAndAnOwnerOnlySocket)
{
    std::string path = dir.sub("libpub/pwd_policy/.pwd_policy_serv");
    ASSERT_EQ(start(path), 0);
    EXPECT_EQ(mode_of(dir.sub("libpub")) & 0777, 0755u);
    EXPECT_EQ(mode_of(dir.sub("libpub/pwd_policy")) & 0777, 0755u);
    EXPECT_TRUE(S_ISSOCK(mode_of(path)));
    EXPECT_EQ(mode_of(path) & 0777, 0600u);
}

TEST_F(SocketPath, SocketModeIsTheOneTheServerAsksFor)
{
    std::string path = dir.sub(".group_sock");
    ASSERT_EQ(start(path, 0660), 0);
    EXPECT_EQ(mode_of(path) & 0777, 0660u);
}

TEST_F(SocketPath, RefusesADirectoryWritableByOthers)
{
    log_capture logs;
    ASSERT_EQ(mkdir(dir.sub("open").c_str(), 0700), 0);
    // The umask can strip bits from the mode given to mkdir (022 turns 0777 into 0755), so chmod
    // sets it exactly.
    ASSERT_EQ(chmod(dir.sub("open").c_str(), 0777), 0);
    EXPECT_LT(start(dir.sub("open/sub/.sock")), 0);
    EXPECT_TRUE(logs.contains("writable by others"));
    struct stat st;
    EXPECT_NE(lstat(dir.sub("open/sub").c_str(), &st), 0) << "nothing created below it";
}

TEST_F(SocketPath, AcceptsOurOwnSymlinkToASafeDirectory)
{
    ASSERT_EQ(mkdir(dir.sub("real").c_str(), 0755), 0);
    ASSERT_EQ(symlink(dir.sub("real").c_str(), dir.sub("link").c_str()), 0);
    EXPECT_EQ(start(dir.sub("link/.sock")), 0);
    EXPECT_TRUE(S_ISSOCK(mode_of(dir.sub("real/.sock"))));
}

TEST_F(SocketPath, RefusesASymlinkPlacedByAnotherUser)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the link another owner";
    }
    log_capture logs;
    ASSERT_EQ(mkdir(dir.sub("real").c_str(), 0755), 0);
    ASSERT_EQ(symlink(dir.sub("real").c_str(), dir.sub("link").c_str()), 0);
    ASSERT_EQ(lchown(dir.sub("link").c_str(), 4242, 4242), 0);
    EXPECT_LT(start(dir.sub("link/.sock")), 0);
    EXPECT_TRUE(logs.contains("symbolic link owned by uid 4242"));
}

TEST_F(SocketPath, NeverRemovesAFileThatIsNotASocket)
{
    log_capture logs;
    std::string path = dir.sub("precious");
    // The temporary stream closes at the end of this statement, so the file has its content before
    // the server looks at it.
    std::ofstream(path) << "data";
    EXPECT_LT(start(path), 0);
    EXPECT_TRUE(S_ISREG(mode_of(path)));
    EXPECT_TRUE(logs.contains("not a socket"));
}

TEST_F(SocketPath, ReplacesAStaleSocketNobodyListensOn)
{
    std::string path = dir.sub(".stale");
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // bind alone creates the socket file. As listen is never called, a connection attempt to it is
    // refused.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    close(fd); // leaves the file behind
    EXPECT_EQ(start(path), 0);
}

TEST_F(SocketPath, NeverTakesThePathOfALiveServer)
{
    log_capture logs;
    std::string path = dir.sub(".live");
    ASSERT_EQ(start(path), 0);
    struct stat before{};
    lstat(path.c_str(), &before);
    EXPECT_LT(start(path), 0);
    EXPECT_TRUE(logs.contains("a server listens there"));
    struct stat after{};
    lstat(path.c_str(), &after);
    // The same inode shows that the second start neither removed nor recreated the file.
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(SocketPath, DeleteLeavesASocketFileThatIsNoLongerOurs)
{
    std::string path = dir.sub(".moved");
    ASSERT_EQ(start(path), 0);
    ASSERT_EQ(unlink(path.c_str()), 0);
    std::ofstream(path) << "someone else's";
    message_server_delete(servers.back());
    // Taken off the list, or the destructor would delete the same server again.
    servers.pop_back();
    EXPECT_TRUE(S_ISREG(mode_of(path)));
}

// A TMPDIR of 92 characters gives the client a 127-byte socket path, longer
// than a socket address holds; both ends still reach it.
TEST_F(SocketPath, PathsLongerThanASocketAddressListenAndConnect)
{
    std::string tmpdir = dir.path() + "/";
    // If tmpdir has 21 characters so far, 71 are appended. The subtraction is unsigned, so a
    // tmpdir already longer than 92 would wrap to a huge count.
    tmpdir += std::string(92 - tmpdir.size(), 'd');
    ASSERT_EQ(tmpdir.size(), 92u);
    ASSERT_EQ(mkdir(tmpdir.c_str(), 0700), 0);
    const std::string path = tmpdir + "/libpub/pwd_policy/.pwd_policy_serv";
    ASSERT_GT(path.size(), sizeof(sockaddr_un{}.sun_path));
    ASSERT_EQ(start(path), 0);
    EXPECT_TRUE(S_ISSOCK(mode_of(path)));
    EXPECT_LT(start(path), 0) << "the live server behind a long path is recognised";

    struct Seen {
        bool connected = false;
    } seen;
    message_client *mc = message_client_create(m, 0, 0, 0);
    ASSERT_NE(mc, nullptr);
    mc->user = &seen;
    ASSERT_EQ(message_client_set_style_domain(mc, path.c_str()), 0);
    // The lambda captures nothing, which lets the plus sign turn it into a plain function pointer;
    // it finds its state through c->user instead.
    message_client_set_callback(mc, MESSAGE_CB_CONNECTED,
                                reinterpret_cast<message_callback>(+[](message_client *c) {
                                    static_cast<Seen *>(c->user)->connected = true;
                                    return 0;
                                }));
    ASSERT_EQ(message_client_start(mc), 0);
    EXPECT_TRUE(tavo_test::run_until(m, [&] { return seen.connected; }));
    message_client_delete(mc);
}

} // namespace
