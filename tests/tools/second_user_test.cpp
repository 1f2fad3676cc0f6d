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
#include "e2e.h"
#include "second_user.h"

namespace {

using namespace std::chrono_literals;
using e2e::ChildProcess;
using e2e::kBound;

class SecondUserTest : public ::testing::Test {
protected:
    std::string path_in(const e2e::TempDir &d) const
    {
        return d.path() + "/libpub/pwd_policy/.pwd_policy_serv";
    }
    // Root runs the build's programs; another user runs the copies it can reach.
    std::unique_ptr<ChildProcess> run_as(const std::vector<std::string> &who,
                                         const std::string &program, const e2e::TempDir &d,
                                         const std::vector<std::string> &args)
    {
        std::vector<std::string> env{"TMPDIR=" + d.path()};
        if (who.empty()) {
            return std::make_unique<ChildProcess>(program, args, env);
        }
        std::vector<std::string> all(who);
        all.push_back(program == e2e::kServerBin ? programs.server() : programs.client());
        all.insert(all.end(), args.begin(), args.end());
        for (const auto &e : programs.env()) {
            env.push_back(e);
        }
        return std::make_unique<ChildProcess>(e2e::kSetpriv, all, env);
    }
    std::unique_ptr<ChildProcess> server_as(const std::vector<std::string> &who,
                                            const e2e::TempDir &d)
    {
        auto server = run_as(who, e2e::kServerBin, d, {});
        EXPECT_TRUE(server->wait_for_output("listening on " + path_in(d), kBound))
            << server->out() << server->err();
        return server;
    }
    std::unique_ptr<ChildProcess> client_as(const std::vector<std::string> &who,
                                            const e2e::TempDir &d, std::vector<std::string> args)
    {
        return run_as(who, e2e::kClientBin, d, args);
    }
    e2e::ReachablePrograms programs;
};

TEST_F(SecondUserTest, owns_a_listener_at_the_derived_path_and_a_root_client_refuses_it)
{
    if (!e2e::can_switch_users()) {
        GTEST_SKIP() << "needs root (to create and switch to a second user) and setpriv";
    }
    ASSERT_TRUE(programs.ok()) << programs.error();
    e2e::TestUser peer("pwdpolicy-peer");
    ASSERT_TRUE(peer.ok()) << "no second local user: " << peer.name() << " could not be created";
    e2e::TempDir tmp("/tmp"); // stands for /tmp, which every user reaches
    ASSERT_EQ(chmod(tmp.path().c_str(), 01777), 0);
    auto impostor = server_as(peer.as_user(), tmp);
    struct stat st {};
    ASSERT_EQ(stat((tmp.path() + "/libpub").c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, peer.uid()) << "the second user made the directories";

    // Refused at once, not timed out (exit status 5) waiting for a reply.
    auto root_client = client_as({}, tmp, {"--timeout", "10000", "7", "1"});
    const int status = root_client->wait_exit(kBound + 5s);
    EXPECT_EQ(status, 1) << "refused the server, not timed out (5) nor still running (-1): "
                         << root_client->err();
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
    e2e::TempDir other("/tmp");
    ASSERT_EQ(chmod(other.path().c_str(), 01777), 0);
    auto root_server = server_as({}, other);
    auto served = client_as({}, other, {"--timeout", "5000", "7", "1"});
    EXPECT_EQ(served->wait_exit(kBound), 0) << served->err();
    EXPECT_NE(served->out().find("reply 1/1"), std::string::npos) << served->out();
}

} // namespace
