// The path checks the platform lends its users: a socket's bound path, and
// the judge of a directory that must be as safe as those on a socket path.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "tavo.h"

namespace {

// One mode and owner handed to the judge as plain numbers; no directory is created for it. The
// mode holds the file type as well as the permission bits, as st_mode does.
struct DirCase {
    const char *name;
    uint32_t mode;
    bool root_owned; // else owned by the effective user
    int verdict;
};

void PrintTo(const DirCase &c, std::ostream *os) { *os << c.name; }

class DirectoryJudge : public ::testing::TestWithParam<DirCase> {};

TEST_P(DirectoryJudge, gives_the_verdict_of_a_socket_paths_directories)
{
    const DirCase &c = GetParam();
    // When the tests run as root both branches give uid 0, so root_owned then makes no difference.
    EXPECT_EQ(tavo_judge_directory(c.mode, c.root_owned ? 0 : geteuid()), c.verdict);
}

// The sticky bit excuses a world-writable directory only when root owns it. That is why
// own_sticky_open expects two verdicts: as root, the effective user's directory is root's and
// passes; as anyone else, 01777 counts as open to others.
INSTANTIATE_TEST_SUITE_P(
    Dirs, DirectoryJudge,
    ::testing::Values(DirCase{"own_owner_only", S_IFDIR | 0700, false, TAVO_DIR_SAFE},
                      DirCase{"root_readable", S_IFDIR | 0755, true, TAVO_DIR_SAFE},
                      DirCase{"root_sticky_tmp", S_IFDIR | 01777, true, TAVO_DIR_SAFE},
                      DirCase{"own_sticky_open", S_IFDIR | 01777, false,
                              geteuid() == 0 ? TAVO_DIR_SAFE : TAVO_DIR_OPEN_TO_OTHERS},
                      DirCase{"group_writable", S_IFDIR | 0770, false, TAVO_DIR_OPEN_TO_OTHERS},
                      DirCase{"a_file", S_IFREG | 0600, false, TAVO_DIR_NOT_A_DIRECTORY}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DirectoryJudge, a_foreign_owner_is_refused)
{
    // The uid must be neither root's nor the caller's own, so a run as 4242 switches to 4243.
    const uint32_t other = geteuid() == 4242 ? 4243 : 4242;
    EXPECT_EQ(tavo_judge_directory(S_IFDIR | 0700, other), TAVO_DIR_FOREIGN_OWNER);
}

TEST(SocketBoundPath, names_the_path_or_says_why_not)
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/tavo-bound.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/s";
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    char got[128];
    EXPECT_EQ(tavo_socket_bound_path(fd, got, sizeof got), -ENOENT) << "not bound yet";
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(tavo_socket_bound_path(fd, got, sizeof got), 0);
    EXPECT_EQ(std::string(got), path);
    // The path has 24 characters and needs 25 bytes with its terminator; a buffer of 4 gives an
    // error, not a shortened path.
    EXPECT_EQ(tavo_socket_bound_path(fd, got, 4), -ENAMETOOLONG);
    EXPECT_EQ(tavo_socket_bound_path(fd, nullptr, 4), -EINVAL);
    EXPECT_EQ(tavo_socket_bound_path(-1, got, sizeof got), -EBADF);
    close(fd);
    // Closing a bound socket leaves its file behind, and rmdir removes only an empty directory, so
    // the file goes first.
    unlink(path.c_str());
    rmdir(dir);
}

} // namespace
