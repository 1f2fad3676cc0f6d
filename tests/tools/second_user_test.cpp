// A second local user sets up a listener where a root client looks for its
// server, in a directory that stands for /tmp (root's, sticky, writable by
// all).  The client refuses it, says why and shows nothing it sent; servers
// of root and of the client's own user still serve.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

using namespace std::chrono_literals;
using e2e::ChildProcess;

const std::string kServer = PWD_POLICY_SERVER_BIN;
const std::string kClient = PWD_POLICY_CLIENT_BIN;
const std::string kSetpriv = "/usr/bin/setpriv";
constexpr auto kBound = 10s;
const char kUserName[] = "pwdpolicy-peer";

// Runs a command to its end; its exit status, or -1.
int run(const std::vector<std::string> &argv)
{
    ChildProcess child(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), {});
    return child.wait_exit(kBound);
}

// The second user: an existing account of that name, or one created here
// and removed again at the end.
class second_user {
public:
    second_user()
    {
        if (lookup()) {
            return;
        }
        for (const char *useradd : {"/usr/sbin/useradd", "/sbin/useradd"}) {
            if (access(useradd, X_OK) == 0 &&
                run({useradd, "--system", "--no-create-home", "--home-dir", "/nonexistent",
                     "--shell", "/usr/sbin/nologin", kUserName}) == 0) {
                created_ = lookup();
                return;
            }
        }
    }
    ~second_user()
    {
        if (created_) {
            for (const char *userdel : {"/usr/sbin/userdel", "/sbin/userdel"}) {
                if (access(userdel, X_OK) == 0 && run({userdel, kUserName}) == 0) {
                    break;
                }
            }
        }
    }
    second_user(const second_user &) = delete;
    second_user &operator=(const second_user &) = delete;
    bool ok() const { return uid_ != 0; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    // setpriv's arguments that run what follows as this user.
    std::vector<std::string> as_user() const
    {
        return {"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                "--clear-groups"};
    }

private:
    bool lookup()
    {
        if (const passwd *pw = getpwnam(kUserName)) {
            uid_ = pw->pw_uid;
            gid_ = pw->pw_gid;
            return uid_ != 0;
        }
        return false;
    }
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool created_ = false;
};

class SecondUser : public ::testing::Test {
protected:
    std::string path_in(const e2e::TempDir &d) const
    {
        return d.path() + "/libpub/pwd_policy/.pwd_policy_serv";
    }
    std::unique_ptr<ChildProcess> server_as(const std::vector<std::string> &who,
                                            const e2e::TempDir &d)
    {
        std::unique_ptr<ChildProcess> server;
        if (who.empty()) {
            server = std::make_unique<ChildProcess>(kServer, std::vector<std::string>{},
                                                    std::vector<std::string>{"TMPDIR=" + d.path()});
        } else {
            std::vector<std::string> args(who);
            args.push_back(kServer);
            server = std::make_unique<ChildProcess>(kSetpriv, args,
                                                    std::vector<std::string>{"TMPDIR=" + d.path()});
        }
        EXPECT_TRUE(server->wait_for_output("listening on " + path_in(d), kBound))
            << server->out() << server->err();
        return server;
    }
    std::unique_ptr<ChildProcess> client_as(const std::vector<std::string> &who,
                                            const e2e::TempDir &d, std::vector<std::string> args)
    {
        if (!who.empty()) {
            std::vector<std::string> all(who);
            all.push_back(kClient);
            all.insert(all.end(), args.begin(), args.end());
            return std::make_unique<ChildProcess>(kSetpriv, all,
                                                  std::vector<std::string>{"TMPDIR=" + d.path()});
        }
        return std::make_unique<ChildProcess>(kClient, args,
                                              std::vector<std::string>{"TMPDIR=" + d.path()});
    }
};

TEST_F(SecondUser, owns_a_listener_at_the_derived_path_and_a_root_client_refuses_it)
{
    if (geteuid() != 0 || access(kSetpriv.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "needs root (to create and switch to a second user) and setpriv";
    }
    second_user peer;
    if (!peer.ok()) {
        GTEST_SKIP() << "no second local user: " << kUserName << " is absent and useradd failed";
    }
    e2e::TempDir tmp; // stands for /tmp
    ASSERT_EQ(chmod(tmp.path().c_str(), 01777), 0);
    auto impostor = server_as(peer.as_user(), tmp);
    struct stat st {};
    ASSERT_EQ(stat((tmp.path() + "/libpub").c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, peer.uid()) << "the second user made the directories";

    const auto started = std::chrono::steady_clock::now();
    auto root_client = client_as({}, tmp, {"--timeout", "2000", "7", "1"});
    const int status = root_client->wait_exit(kBound);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1) << "still running after " << kBound.count() << " s";
    EXPECT_LT(took, 3s);
    EXPECT_NE(root_client->err().find("refused"), std::string::npos) << root_client->err();
    EXPECT_NE(root_client->err().find(tmp.path() + "/libpub"), std::string::npos)
        << "names the path: " << root_client->err();
    EXPECT_EQ(root_client->out().find("client_id="), std::string::npos) << root_client->out();
    EXPECT_EQ(root_client->out().find("reply"), std::string::npos) << root_client->out();

    // The second user's own client is served by its server.
    auto own = client_as(peer.as_user(), tmp, {"--timeout", "5000", "7", "1"});
    EXPECT_EQ(own->wait_exit(kBound), 0) << own->err();
    EXPECT_NE(own->out().find("reply 1/1"), std::string::npos) << own->out();
    impostor->signal(SIGTERM);
    EXPECT_EQ(impostor->wait_exit(kBound), 0) << impostor->err();

    // And root's client is served by root's server.
    e2e::TempDir other;
    ASSERT_EQ(chmod(other.path().c_str(), 01777), 0);
    auto root_server = server_as({}, other);
    auto served = client_as({}, other, {"--timeout", "5000", "7", "1"});
    EXPECT_EQ(served->wait_exit(kBound), 0) << served->err();
    EXPECT_NE(served->out().find("reply 1/1"), std::string::npos) << served->out();
}

} // namespace
