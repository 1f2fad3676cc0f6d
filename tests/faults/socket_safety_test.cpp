// Where the server puts its socket: it refuses directories another user
// could change, never removes a file that is not a socket, never takes a
// live server's socket, and gives the socket the configured mode.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fault_support.h"
#include "raw_peer.h"

namespace faults {
namespace {

namespace fs = std::filesystem;
// The expected log texts below spell this number out, so both must change together.
constexpr uid_t kOtherUid = 65534; // nobody

// One setup the server must refuse, with the text its error output must then contain.
struct UnsafeDir {
    const char *name;
    // Builds the unsafe setup under root; returns the socket path to use.
    std::string (*make)(const std::string &root);
    const char *logged;
};

// Test names and failure messages show the case by its name.
void PrintTo(const UnsafeDir &c, std::ostream *os) { *os << c.name; }

// Only root may give a directory away, so this setup and the two symlink ones are skipped for
// other users.
std::string foreign_dir(const std::string &root)
{
    const std::string d = root + "/foreign";
    fs::create_directory(d);
    EXPECT_EQ(chown(d.c_str(), kOtherUid, kOtherUid), 0);
    return d + "/sock";
}

std::string foreign_symlink(const std::string &root)
{
    fs::create_directory(root + "/real");
    const std::string link = root + "/link";
    fs::create_directory_symlink(root + "/real", link);
    // lchown changes the link itself; chown would follow it and give away the directory behind it,
    // which is the case of the next function.
    EXPECT_EQ(lchown(link.c_str(), kOtherUid, kOtherUid), 0);
    return link + "/sock";
}

// The reverse of foreign_symlink: the link belongs to the test's own user and only its target is
// foreign, so a check of the link's owner alone would let it pass.
std::string symlink_to_foreign_dir(const std::string &root)
{
    const std::string target = root + "/theirs";
    fs::create_directory(target);
    EXPECT_EQ(chown(target.c_str(), kOtherUid, kOtherUid), 0);
    fs::create_directory_symlink(target, root + "/mine");
    return root + "/mine/sock";
}

std::string writable_by_others(const std::string &root)
{
    const std::string d = root + "/open";
    fs::create_directory(d);
    // Set by chmod after creation because the umask would strip the write bits from the mode given
    // at creation, while chmod ignores it.
    chmod(d.c_str(), 0777);
    return d + "/sock";
}

class SocketSafety : public FaultTest {
protected:
    // Starts a server that is expected to fail, so nothing here waits for it to listen; the caller
    // judges it by exit status and error output.
    std::unique_ptr<e2e::ChildProcess> run_server(const std::string &path,
                                                  std::vector<std::string> args = {})
    {
        // Goes in front, so extra arguments follow the socket option.
        args.insert(args.begin(), {"--socket", path});
        return std::make_unique<e2e::ChildProcess>(kServerBin, args,
                                                   std::vector<std::string>{"TMPDIR=" + dir.path()});
    }
};

class UnsafeDirectory : public SocketSafety, public ::testing::WithParamInterface<UnsafeDir> {};

TEST_P(UnsafeDirectory, is_refused_and_nothing_is_created)
{
    // Compared by name, so renaming that row in the list below would make it skip without root.
    if (geteuid() != 0 && std::string(GetParam().name) != "writable_by_others") {
        GTEST_SKIP() << "needs root to give a directory to another user";
    }
    const std::string path = GetParam().make(dir.path());
    auto server = run_server(path);
    EXPECT_EQ(server->wait_exit(kBound), 1) << server->out();
    EXPECT_NE(server->err().find(GetParam().logged), std::string::npos) << server->err();
    // symlink_status does not follow a link at the path itself, so even a dangling one left there
    // would count as created.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    report(std::string("socket safety, ") + GetParam().name, "refused, exit 1");
}

// The row names become part of the test names, which is why they use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Setups, UnsafeDirectory,
    ::testing::Values(UnsafeDir{"foreign_owned_directory", foreign_dir, "belongs to uid 65534"},
                      UnsafeDir{"symlink_owned_by_another_user", foreign_symlink,
                                "is a symbolic link owned by uid 65534"},
                      UnsafeDir{"symlink_to_a_foreign_owned_directory", symlink_to_foreign_dir,
                                "belongs to uid 65534"},
                      UnsafeDir{"writable_by_others", writable_by_others,
                                "is writable by others"}),
    [](const auto &info) { return std::string(info.param.name); });

// One kind of file placed at the socket path before the server starts; the lambdas below capture
// nothing, so they convert to this plain function pointer.
struct NotASocket {
    const char *name;
    void (*make)(const std::string &path);
};

// Test names and failure messages show the case by its name.
void PrintTo(const NotASocket &c, std::ostream *os) { *os << c.name; }

class NonSocketFile : public SocketSafety, public ::testing::WithParamInterface<NotASocket> {};

TEST_P(NonSocketFile, at_the_path_is_never_removed)
{
    // No server has been started by this test yet, so the directory of the default path may still
    // have to be made.
    fs::create_directories(fs::path(socket_path()).parent_path());
    GetParam().make(socket_path());
    // Taken without following links, so the dangling symlink is recorded as a symlink and not as a
    // missing file.
    const auto type_before = fs::symlink_status(socket_path()).type();
    auto server = run_server(socket_path());
    EXPECT_EQ(server->wait_exit(kBound), 1) << server->out();
    EXPECT_NE(server->err().find("a file that is not a socket is there"), std::string::npos)
        << server->err();
    ASSERT_TRUE(fs::exists(fs::symlink_status(socket_path())));
    EXPECT_EQ(fs::symlink_status(socket_path()).type(), type_before);
    // Same type alone would not show that a regular file was left alone, as it could have been
    // emptied or replaced; its content settles that. getline drops the newline written with it.
    if (type_before == fs::file_type::regular) {
        std::ifstream in(socket_path());
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, "keep me");
    }
    report(std::string("socket safety, ") + GetParam().name + " at the path",
           "refused, exit 1, file kept");
}

INSTANTIATE_TEST_SUITE_P(
    Files, NonSocketFile,
    ::testing::Values(NotASocket{"regular_file",
                                 [](const std::string &p) { std::ofstream(p) << "keep me\n"; }},
                      NotASocket{"fifo", [](const std::string &p) { mkfifo(p.c_str(), 0600); }},
                      NotASocket{"directory",
                                 [](const std::string &p) { fs::create_directory(p); }},
                      NotASocket{"dangling_symlink",
                                 [](const std::string &p) {
                                     // The target is never created, so a check that follows the
                                     // link would find nothing at the path although the link is
                                     // there.
                                     fs::create_symlink(p + ".nowhere", p);
                                 }}),
    [](const auto &info) { return std::string(info.param.name); });

// The second server must exit while the first keeps its socket. The inode is compared because
// removing and binding again would put a new file at the same path, and registering a peer
// afterwards shows that the path still leads to a server that answers.
TEST_F(SocketSafety, a_live_servers_socket_is_never_taken)
{
    auto first = start_server();
    struct stat before {};
    ASSERT_EQ(lstat(socket_path().c_str(), &before), 0);
    auto second = run_server(socket_path());
    EXPECT_EQ(second->wait_exit(kBound), 1) << second->out();
    EXPECT_NE(second->err().find("a server listens there"), std::string::npos) << second->err();
    struct stat after {};
    ASSERT_EQ(lstat(socket_path().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    RawPeer peer(socket_path());
    EXPECT_NE(peer.register_as(1, kBound), 0u) << "the first server no longer answers";
    EXPECT_EQ(first->stop(), 0);
    report("socket safety, live server's socket", "second server refused, exit 1; inode kept");
}

// Server arguments and the permission bits the socket must then have.
struct ModeCase {
    const char *name;
    std::vector<std::string> args;
    mode_t expected;
};

// Test names and failure messages show the case by its name.
void PrintTo(const ModeCase &c, std::ostream *os) { *os << c.name; }

class SocketMode : public SocketSafety, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(SocketMode, is_the_configured_one_whatever_the_umask)
{
    // The umask belongs to the whole process and passes to children, so it is set just around the
    // start and put back at once. It gives the test its force: a mode filtered through it would
    // lose the group and other bits, 0660 & ~0077 being 0600, and the group and everyone rows
    // would fail.
    const mode_t old_mask = umask(0077); // the server inherits a strict umask
    auto server = start_server(GetParam().args);
    umask(old_mask);
    struct stat st {};
    ASSERT_EQ(lstat(socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // st_mode also holds the file type, which the mask removes before comparing.
    EXPECT_EQ(st.st_mode & 0777, GetParam().expected);
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 0777));
    report(std::string("socket mode, ") + GetParam().name, text);
    EXPECT_EQ(server->stop(), 0);
    // After a normal stop the server must have removed its own socket file.
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));
}

// The default row passes no mode option, so it pins the server's built-in 0600.
INSTANTIATE_TEST_SUITE_P(Modes, SocketMode,
                         ::testing::Values(ModeCase{"default", {}, 0600},
                                           ModeCase{"group", {"--mode", "0660"}, 0660},
                                           ModeCase{"everyone", {"--mode", "0666"}, 0666}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace faults
