// Who may be on the other end: the server's accept filter, and the client's
// check of the server's user and of the directories on the way to it.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "transport_fixture.h"

namespace {

using tavo_test::log_capture;
using tavo_test::ServerFixture;
using tavo_test::temp_dir;

// The number also appears as plain text, in the expected log lines and as "65534" in the
// environment cases below, so a change here must be made there too. It serves as a group id as
// well, in raw_listener and sub_dir.
constexpr uid_t kOtherUid = 65534; // nobody

// Counts lines, not occurrences: a line that holds the needle twice adds one. The match is by
// substring, so an expected text may be just the start of a longer line.
std::size_t count_lines(const log_capture &logs, const std::string &needle)
{
    std::size_t n = 0;
    for (const auto &line : logs.lines()) {
        n += line.find(needle) != std::string::npos ? 1 : 0;
    }
    return n;
}

// Whether the peer on fd sees the connection closed without a byte, within
// ms (0: has it already).
bool closed_without_a_byte(int fd, int ms = 2000)
{
    pollfd p{fd, POLLIN, 0};
    // A closed peer makes poll return even though POLLHUP is not asked for. A result of 0 means
    // nothing has happened within ms, which counts as "still open".
    if (poll(&p, 1, ms) <= 0) {
        return false;
    }
    char b[16];
    const ssize_t n = read(fd, b, sizeof b);
    // End of file gives 0. On a Unix socket a close with unread input can show up as ECONNRESET
    // instead, so both count as closed; a single byte received gives n > 0 and false.
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// ---- Server: the accept filter ----------------------------------------

struct seen_peer {
    // The order uid, gid, pid matters: the filter fills this by position, and a swapped uid and
    // gid would still compile.
    uint32_t uid, gid;
    int32_t pid;
};

// A fixture whose filter is scripted: a test lists the answers in verdicts, and seen records who
// was asked about, in order of arrival. The filter is a plain function, so it reaches the fixture
// through the ctx pointer given when it is installed.
class AcceptFilter : public ServerFixture {
protected:
    static int filter(void *ctx, uint32_t uid, uint32_t gid, int32_t pid)
    {
        auto *self = static_cast<AcceptFilter *>(ctx);
        self->seen.push_back({uid, gid, pid});
        // Once the scripted answers run out the peer is admitted, so a test need list no more
        // answers than it cares about.
        return self->verdicts.empty() ? 1 : self->next_verdict();
    }
    // Takes the oldest answer off the list. verdicts must not be empty, which filter checks before
    // it calls this.
    int next_verdict()
    {
        int v = verdicts.front();
        verdicts.erase(verdicts.begin());
        return v;
    }
    std::vector<int> verdicts;
    std::vector<seen_peer> seen;
};

// The first connection takes verdict 0 and is closed, the second takes 1 and raises accepted to 1.
// The refused peer never becomes an entry: gone_total stays 0 and the entry count is 1, while seen
// holds both.
TEST_F(AcceptFilter, RefusedPeerIsClosedUnseenAndTheNextOneIsAdmitted)
{
    log_capture logs;
    verdicts = {0, 1};
    message_server_set_accept_filter(ms, &AcceptFilter::filter, this);
    const int refused = connect_raw();
    ASSERT_GE(refused, 0);
    // The wait of 0 leaves all waiting to run_until; a blocking poll inside the predicate would
    // hold up the loop that has to close this connection.
    EXPECT_TRUE(run_until([&] { return closed_without_a_byte(refused, 0); }));
    ASSERT_GE(connect_raw(), 0);
    ASSERT_TRUE(run_until([&] { return accepted == 1; }));
    EXPECT_EQ(gone_total, 0);
    EXPECT_EQ(message_server_entry_count(ms), 1u);
    ASSERT_EQ(seen.size(), 2u);
    // The test connects to a server in its own process, so the peer's credentials are the test's
    // own.
    EXPECT_EQ(seen[0].uid, geteuid());
    EXPECT_EQ(seen[0].gid, getegid());
    EXPECT_EQ(seen[0].pid, getpid());
    const std::string line = "[TAVO] server " + path + ": refused a connection from uid " +
                             std::to_string(geteuid()) + " gid " + std::to_string(getegid()) +
                             " pid " + std::to_string(getpid());
    EXPECT_EQ(count_lines(logs, line), 1u);
    // The admitted entry carries the same credentials for its owner.
    uint32_t uid = 1;
    // Ids that are not wanted are passed as null. uid starts at 1 so that, when the test runs as
    // root, a call that left it alone would not pass for uid 0.
    ASSERT_EQ(message_entry_peer_cred(entries[0], &uid, nullptr, nullptr), 0);
    EXPECT_EQ(uid, geteuid());
}

TEST_F(AcceptFilter, ManyRefusalsWriteABoundedNumberOfLines)
{
    log_capture logs;
    verdicts.assign(60, 0);
    message_server_set_accept_filter(ms, &AcceptFilter::filter, this);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 60; ++i) {
        const int fd = connect_raw();
        ASSERT_GE(fd, 0);
        // Each refusal is complete before the next connection is made, so the 60 peers reach the
        // filter one by one.
        ASSERT_TRUE(run_until([&] { return closed_without_a_byte(fd, 0); }));
        close_raw(fd);
    }
    EXPECT_EQ(accepted, 0);
    // The filter is asked for all 60 connections; the limit applies to the log lines, not to the
    // refusals.
    EXPECT_EQ(seen.size(), 60u);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
    // The logger's bound for one kind of line: a burst of 10, then 2 a second.
    const std::size_t lines = count_lines(logs, "refused a connection");
    EXPECT_GE(lines, 10u);
    // duration_cast drops the fraction, and the + 1 makes up for it: a run of 0.4 s counts as 0
    // seconds and allows 10 + 2 * 1 = 12 lines.
    EXPECT_LE(lines, 10u + 2u * static_cast<std::size_t>(seconds + 1));
}

TEST_F(AcceptFilter, WithoutAFilterEveryPeerIsAdmitted)
{
    // A 0 is left waiting so that a filter still installed would refuse the peer. Admission
    // together with an empty seen shows that the null filter replaced the first one and was not
    // merely added.
    verdicts = {0};
    message_server_set_accept_filter(ms, &AcceptFilter::filter, this);
    message_server_set_accept_filter(ms, nullptr, this);
    ASSERT_GE(connect_raw(), 0);
    ASSERT_TRUE(run_until([&] { return accepted == 1; }));
    EXPECT_TRUE(seen.empty());
}

// ---- Client: the check of the server ----------------------------------

struct probe {
    int connected = 0;
    int gone = 0;
};

// Finds its counters through mc->user, which make_client points at the fixture's p.
int probe_connected(message_client *mc)
{
    ++static_cast<probe *>(mc->user)->connected;
    return 0;
}

int probe_gone(message_client *mc)
{
    ++static_cast<probe *>(mc->user)->gone;
    return 0;
}

// A raw listener, bound and listening with the effective ids of uid, as a
// server run by that user would be: SO_PEERCRED reports the listener's ids.
class raw_listener {
public:
    raw_listener(const std::string &path, uid_t uid)
    {
        const uid_t euid = geteuid();
        const gid_t egid = getegid();
        // The group is switched first, while the process still has root's rights; after seteuid it
        // could no longer change it. The uid doubles as the group id. If the switch is refused fd_
        // stays -1 and ok() is false.
        if (uid != euid && (setegid(uid) != 0 || seteuid(uid) != 0)) {
            return;
        }
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // addr is zeroed and one byte is held back, so the path stays terminated; a path too long
        // for sun_path would be cut.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(fd_, 8) != 0) {
            close(fd_);
            fd_ = -1;
        }
        // The reverse order of the switch: the user comes back first, because root's rights are
        // needed to set the group again.
        if (uid != euid) {
            EXPECT_EQ(seteuid(euid), 0);
            EXPECT_EQ(setegid(egid), 0);
        }
    }
    // Closes the descriptors but leaves the socket file in place; a test that needs the path free
    // has to unlink it.
    ~raw_listener()
    {
        if (accepted_ >= 0) {
            close(accepted_);
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    raw_listener(const raw_listener &) = delete;
    raw_listener &operator=(const raw_listener &) = delete;
    bool ok() const { return fd_ >= 0; }
    // The oldest waiting connection, or -1 when none is waiting.
    int accept_one()
    {
        // The listening socket is non-blocking, so this returns -1 at once when nobody has
        // connected. The descriptor stays owned by this object, and the caller must not close it.
        accepted_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        return accepted_;
    }

private:
    int fd_ = -1;
    int accepted_ = -1;
};

// Gives each test a master, a directory open to other users and counters for the two callbacks.
// make_client configures the client but does not start it, leaving room to set the server's uid
// first.
class ServerCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        m = tavo_master_create();
        ASSERT_NE(m, nullptr);
        // Others may pass through the test's directory to the open one.
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        open_dir = dir.sub("open");
        ASSERT_EQ(mkdir(open_dir.c_str(), 01777), 0);
        // mkdir's mode is cut by the umask, so it is set again here. A listener running as another
        // user needs the write permission to bind its socket in this directory.
        ASSERT_EQ(chmod(open_dir.c_str(), 01777), 0);
    }
    void TearDown() override
    {
        // The client goes before the master it was created on.
        if (mc != nullptr) {
            message_client_delete(mc);
        }
        // The environment belongs to the whole process; a value left behind would change which
        // servers later tests accept.
        unsetenv("PWD_POLICY_SERVER_UID");
        tavo_master_destroy(m);
    }
    void make_client(const std::string &path)
    {
        mc = message_client_create(m, 0, 0, 0);
        ASSERT_NE(mc, nullptr);
        mc->user = &p;
        message_client_set_style_domain(mc, path.c_str());
        message_client_set_callback(mc, MESSAGE_CB_CONNECTED,
                                    reinterpret_cast<message_callback>(&probe_connected));
        message_client_set_callback(mc, MESSAGE_CB_DISCONNECTED,
                                    reinterpret_cast<message_callback>(&probe_gone));
    }
    bool run_until(const std::function<bool()> &pred, int ms = 5000)
    {
        return tavo_test::run_until(m, pred, ms);
    }
    static void need_root()
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to run a listener or own a directory as another user";
        }
    }

    temp_dir dir;
    std::string open_dir;
    tavo_master *m = nullptr;
    message_client *mc = nullptr;
    probe p;
};

struct peer_case {
    const char *name;
    // Without a value the setter is not called at all, which differs from the UINT32_MAX of the
    // setting_removed case.
    std::optional<uint32_t> app_uid; // message_client_set_server_uid
    const char *env;                 // PWD_POLICY_SERVER_UID, or null
    bool trusted;
};

// Lets a failure show the case's name where gtest would otherwise print the raw bytes of the
// struct.
void PrintTo(const peer_case &c, std::ostream *os) { *os << c.name; }

class ServerUser : public ServerCheck, public ::testing::WithParamInterface<peer_case> {};

// The server's user is known only after connecting, so start returns 0 in every case and the
// verdict arrives as a callback: connected when trusted, gone when refused. The listener gets a
// connection either way.
TEST_P(ServerUser, IsTrustedOnlyWhenRootOwnOrConfigured)
{
    need_root();
    const peer_case &c = GetParam();
    const std::string path = open_dir + "/theirs.sock";
    raw_listener impostor(path, kOtherUid);
    ASSERT_TRUE(impostor.ok());
    if (c.env != nullptr) {
        setenv("PWD_POLICY_SERVER_UID", c.env, 1);
    }
    log_capture logs;
    make_client(path);
    if (c.app_uid) {
        ASSERT_EQ(message_client_set_server_uid(mc, *c.app_uid), 0);
    }
    ASSERT_EQ(message_client_start(mc), 0);
    // Waits for either callback, so a wrong verdict ends the wait at once and fails in the checks
    // below.
    ASSERT_TRUE(run_until([&] { return p.connected + p.gone > 0; }));
    const int server_end = impostor.accept_one();
    ASSERT_GE(server_end, 0);
    if (c.trusted) {
        EXPECT_EQ(p.connected, 1);
        EXPECT_EQ(message_client_last_error(mc), 0);
        EXPECT_EQ(count_lines(logs, "refusing the server"), 0u);
        return;
    }
    EXPECT_EQ(p.connected, 0);
    EXPECT_EQ(p.gone, 1);
    EXPECT_EQ(mc->fd, -1);
    EXPECT_EQ(message_client_last_error(mc), -EPERM);
    // The refusal comes before the client has sent anything, so the listener's end sees a close
    // and no data.
    EXPECT_TRUE(closed_without_a_byte(server_end));
    // Root and the client's own user are both uid 0 here, hence the expected uid 0. This is
    // matched as part of the line, so more text may follow it.
    const std::string line = "[TAVO] client " + path +
                             ": refusing the server: it runs as uid 65534, expected uid 0";
    EXPECT_EQ(count_lines(logs, line), 1u);
}

// The server runs as 65534 in each case. In application_setting_wins the environment would accept
// it, but the application's 4242 takes precedence and it is refused. A value that is not a number,
// such as "nobody", admits nobody extra.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerUser,
    ::testing::Values(peer_case{"another_user", std::nullopt, nullptr, false},
                      peer_case{"configured_by_the_application", kOtherUid, nullptr, true},
                      peer_case{"configured_in_the_environment", std::nullopt, "65534", true},
                      peer_case{"application_setting_wins", 4242u, "65534", false},
                      peer_case{"setting_removed", UINT32_MAX, "4242", false},
                      peer_case{"environment_not_a_uid", std::nullopt, "nobody", false}),
    [](const auto &info) { return std::string(info.param.name); });

struct path_case {
    const char *name;
    // Builds the way to the socket under root; the socket path.
    std::string (*make)(const std::string &root);
    const char *logged; // part of the refusal line; null: the path is safe
    std::optional<uint32_t> app_uid;
};

void PrintTo(const path_case &c, std::ostream *os) { *os << c.name; }

std::string sub_dir(const std::string &root, const char *name, mode_t mode, uid_t owner)
{
    const std::string d = root + "/" + name;
    EXPECT_EQ(mkdir(d.c_str(), mode), 0);
    // Needed because mkdir applies the umask: with 022 a mode of 0777 would become 0755, and the
    // "wide" directory would no longer be writable by others.
    EXPECT_EQ(chmod(d.c_str(), mode), 0);
    EXPECT_EQ(chown(d.c_str(), owner, owner), 0);
    return d;
}

// The sticky bit excuses a directory writable by everyone when root owns it, but not when another
// user does. That case configures the owner's uid, so the refusal can come only from the mode and
// not from the ownership.
const path_case kPaths[] = {
    {"another_users_directory",
     [](const std::string &r) { return sub_dir(r, "theirs", 0755, kOtherUid) + "/s"; },
     "/theirs is owned by uid 65534, expected uid 0", std::nullopt},
    {"writable_by_everyone",
     [](const std::string &r) { return sub_dir(r, "wide", 0777, 0) + "/s"; },
     "/wide (uid 0, mode 0777) is writable by others", std::nullopt},
    {"sticky_but_not_roots",
     [](const std::string &r) { return sub_dir(r, "sticky", 01777, kOtherUid) + "/s"; },
     "/sticky (uid 65534, mode 1777) is writable by others", kOtherUid},
    {"another_users_symlink",
     [](const std::string &r) {
         // The target is root's and not writable by others, so the owner of the link itself is the
         // sole ground for refusal.
         sub_dir(r, "real", 0755, 0);
         const std::string link = r + "/link";
         EXPECT_EQ(symlink((r + "/real").c_str(), link.c_str()), 0);
         // lchown changes the link; chown would follow it and change the directory behind it.
         EXPECT_EQ(lchown(link.c_str(), kOtherUid, kOtherUid), 0);
         return link + "/s";
     },
     "symbolic link", std::nullopt},
    {"deep_below_another_users_directory",
     [](const std::string &r) {
         // The last directory is root's, yet the one above it is not: whoever owns a parent can
         // rename or replace what lies below, so the whole way counts.
         return sub_dir(sub_dir(r, "theirs", 0755, kOtherUid), "mine", 0755, 0) + "/s";
     },
     "/theirs is owned by uid 65534", std::nullopt},
    {"roots_sticky_directory",
     [](const std::string &r) { return sub_dir(r, "tmp", 01777, 0) + "/s"; }, nullptr,
     std::nullopt},
    {"the_configured_users_directory",
     [](const std::string &r) { return sub_dir(r, "svc", 0755, kOtherUid) + "/s"; }, nullptr,
     kOtherUid},
};

class ServerPath : public ServerCheck, public ::testing::WithParamInterface<path_case> {};

TEST_P(ServerPath, IsRefusedBeforeConnectingWhenADirectoryIsUnsafe)
{
    need_root();
    const path_case &c = GetParam();
    const std::string path = c.make(dir.path());
    // Run by root, so the check of the server's user would pass and only the directories can lead
    // to a refusal.
    raw_listener listener(path, 0);
    ASSERT_TRUE(listener.ok());
    log_capture logs;
    make_client(path);
    if (c.app_uid) {
        message_client_set_server_uid(mc, *c.app_uid);
    }
    if (c.logged == nullptr) {
        ASSERT_EQ(message_client_start(mc), 0);
        // The kernel completes a connection as soon as it is in the listener's queue, so no accept
        // is needed for the callback to come.
        ASSERT_TRUE(run_until([&] { return p.connected == 1; }));
        EXPECT_EQ(message_client_last_error(mc), 0);
        return;
    }
    // Unlike a refusal over the server's user, this one is returned by start itself, and neither
    // callback follows it; the 20 ms run below gives a stray one time to appear.
    EXPECT_EQ(message_client_start(mc), -EPERM);
    EXPECT_EQ(message_client_last_error(mc), -EPERM);
    EXPECT_LT(listener.accept_one(), 0); // nothing reached the listener
    EXPECT_FALSE(run_until([&] { return p.connected + p.gone > 0; }, 20));
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[TAVO] client " + path + ": refusing the server: "),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerPath, ::testing::ValuesIn(kPaths),
                         [](const auto &info) { return std::string(info.param.name); });

// Enters a directory for the test's length.
class working_directory {
public:
    explicit working_directory(const std::string &to)
    {
        // The old directory must be read before the change, since the destructor goes back to it.
        // The working directory is shared by the whole process.
        EXPECT_NE(getcwd(before_, sizeof before_), nullptr);
        EXPECT_EQ(chdir(to.c_str()), 0) << to;
    }
    ~working_directory() { EXPECT_EQ(chdir(before_), 0); }
    working_directory(const working_directory &) = delete;
    working_directory &operator=(const working_directory &) = delete;

private:
    char before_[4096] = {};
};

// A relative path starts at the working directory: a directory above it
// that others may change is on the way as much as one named in the path.
TEST_F(ServerCheck, ARelativePathIsJudgedWithTheWorkingDirectoryAndAllAboveIt)
{
    const std::string wide = dir.sub("wide"); // ours, but anyone may write to it
    ASSERT_EQ(mkdir(wide.c_str(), 0777), 0);
    ASSERT_EQ(chmod(wide.c_str(), 0777), 0);
    // inner and rel are closed to others, so wide, which the relative path does not name, is the
    // only directory at fault.
    const std::string inner = wide + "/inner";
    ASSERT_EQ(mkdir(inner.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((inner + "/rel").c_str(), 0700), 0);
    // The listener is bound by its absolute path, before the working directory changes. Using the
    // test's own uid means no switch of user, so this test needs no root.
    raw_listener listener(inner + "/rel/s", geteuid());
    ASSERT_TRUE(listener.ok());
    log_capture logs;
    {
        const working_directory in(inner);
        make_client("rel/s");
        EXPECT_EQ(message_client_start(mc), -EPERM);
        EXPECT_EQ(message_client_last_error(mc), -EPERM);
        EXPECT_LT(listener.accept_one(), 0); // nothing reached the listener
    }
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[TAVO] client rel/s: refusing the server: directory " + wide +
                            " (uid " + std::to_string(geteuid()) + ", mode 0777) is writable"),
              std::string::npos)
        << lines[0];

    // The same relative path from a directory nobody else can change.
    ASSERT_EQ(chmod(wide.c_str(), 0755), 0);
    const working_directory in(inner);
    // The same client is started again: an earlier refusal does not stick, and the directories are
    // judged anew at each start.
    ASSERT_EQ(message_client_start(mc), 0);
    ASSERT_TRUE(run_until([&] { return p.connected == 1; }));
    EXPECT_EQ(message_client_last_error(mc), 0);
}

TEST_F(ServerCheck, ATrustedServerThatComesLaterIsFoundByTheNextStart)
{
    need_root();
    const std::string path = open_dir + "/later.sock";
    log_capture logs;
    make_client(path);
    {
        raw_listener impostor(path, kOtherUid);
        ASSERT_TRUE(impostor.ok());
        // The listener accepts none of these connections; all five fit in its queue of 8. Each
        // round must be refused before the next start, which is why gone has to equal round.
        for (int round = 1; round <= 5; ++round) {
            ASSERT_EQ(message_client_start(mc), 0);
            ASSERT_TRUE(run_until([&] { return p.gone == round; }));
        }
        EXPECT_EQ(message_client_last_error(mc), -EPERM);
        // Closing the listener does not remove its file, and with the file still there the next
        // start would not fail with -ENOENT.
        ASSERT_EQ(unlink(path.c_str()), 0);
    }
    // Five lines stay below the logger's burst of 10, so none of them is withheld.
    EXPECT_EQ(count_lines(logs, "refusing the server"), 5u) << "one line per refusal";
    EXPECT_EQ(message_client_start(mc), -ENOENT);
    EXPECT_EQ(message_client_last_error(mc), -ENOENT);

    message_server *ms = message_server_create(m, path.c_str(), 0, 0);
    ASSERT_NE(ms, nullptr);
    ASSERT_EQ(message_server_start(ms), 0);
    ASSERT_EQ(message_client_start(mc), 0);
    ASSERT_TRUE(run_until([&] { return p.connected == 1; }));
    EXPECT_EQ(message_client_last_error(mc), 0);
    // The client is deleted while its server still exists, and mc is cleared so that TearDown does
    // not delete it a second time. The server in turn goes before the master.
    message_client_delete(mc);
    mc = nullptr;
    message_server_delete(ms);
}

} // namespace
