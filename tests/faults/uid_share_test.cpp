// One local user keeps 70 connections' worth of replies waiting, each just
// under the soft limit, which together would hold the server's whole total:
// the user is held to its share, and another user's bulk client gets every
// one of its 20,000 replies.  The other user is a forked child running
// under an unused numeric uid (no account needed); root only.
#include <pwd.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "fault_support.h"
#include "loop_server.h"
#include "raw_peer.h"

namespace faults {
namespace {

constexpr uint32_t kSoft = 1024 * 1024;
constexpr uint32_t kTotal = 8 * 1024 * 1024; // a quarter: 2 MiB per user
constexpr int kHoggerConnections = 70;
// Replies that keep one connection's queue just under the soft limit
// (48 bytes each with their node; a few hundred wait in the socket).
constexpr uint32_t kHoggerRequests = 19000;
constexpr uint32_t kBurst = 20000;

// A uid with no account, for a process of "another user".
uid_t unused_uid(uid_t from)
{
    for (uid_t uid = from; uid < from + 1000; ++uid) {
        if (getpwuid(uid) == nullptr) {
            return uid;
        }
    }
    return 0;
}

// The hogging user: a child forked before the server's thread exists, so it
// runs nothing but its own code.  It waits for the go byte, floods its
// connections without reading, reports once nothing more is taken, and
// holds on until the parent closes its pipe.
class Hogger {
public:
    Hogger(uid_t uid, const std::string &path)
    {
        int go[2], ready[2];
        if (pipe(go) != 0 || pipe(ready) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(go[1]);
            close(ready[0]);
            _exit(run(uid, path, go[0], ready[1]));
        }
        close(go[0]);
        close(ready[1]);
        go_ = go[1];
        ready_ = ready[0];
    }
    ~Hogger()
    {
        if (go_ >= 0) close(go_);
        if (ready_ >= 0) close(ready_);
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    // Lets it flood; true once it reports that its connections take no more.
    bool flood(ms bound)
    {
        char byte = 1;
        if (pid_ <= 0 || write(go_, &byte, 1) != 1) {
            return false;
        }
        pollfd p{ready_, POLLIN, 0};
        return poll(&p, 1, static_cast<int>(bound.count())) == 1 && read(ready_, &byte, 1) == 1 &&
               byte == 'R';
    }

private:
    static int run(uid_t uid, const std::string &path, int go, int ready)
    {
        char byte = 0;
        if (read(go, &byte, 1) != 1 || setresgid(uid, uid, uid) != 0 ||
            setresuid(uid, uid, uid) != 0) {
            return 2;
        }
        std::vector<std::unique_ptr<RawPeer>> peers;
        Bytes requests;
        for (uint32_t i = 0; i < kHoggerRequests; ++i) {
            const Bytes f = cfg_frame(i + 2, 1, static_cast<int32_t>(i));
            requests.insert(requests.end(), f.begin(), f.end());
        }
        std::vector<size_t> sent;
        for (int i = 0; i < kHoggerConnections; ++i) {
            peers.push_back(std::make_unique<RawPeer>(path));
            if (peers.back()->register_as(static_cast<uint32_t>(200 + i), kBound) == 0) {
                return 3;
            }
            sent.push_back(0);
        }
        // Round-robin until every socket is full or done, and stays so.
        auto last_progress = Clock::now();
        while (Clock::now() - last_progress < 500ms) {
            bool moved = false;
            for (size_t i = 0; i < peers.size(); ++i) {
                if (sent[i] == requests.size()) continue;
                const ssize_t n = send(peers[i]->fd(), requests.data() + sent[i],
                                       requests.size() - sent[i], MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) {
                    sent[i] += static_cast<size_t>(n);
                    moved = true;
                }
            }
            if (moved) {
                last_progress = Clock::now();
            } else {
                pollfd p{go, 0, 0};
                poll(&p, 1, 10); // nothing to wait on but time
            }
        }
        byte = 'R';
        if (write(ready, &byte, 1) != 1) {
            return 4;
        }
        while (read(go, &byte, 1) > 0) {
        }
        return 0;
    }

    pid_t pid_ = -1;
    int go_ = -1, ready_ = -1;
};

class UidShare : public FaultTest {
protected:
    void SetUp() override
    {
        FaultTest::SetUp();
        if (IsSkipped()) return;
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root: another user's process is made with setresuid";
        }
        // A directory every user can enter, whatever the checkout's modes.
        char tmpl[] = "/tmp/pwd-policy-share.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        shared_dir_ = tmpl;
        ASSERT_EQ(chmod(tmpl, 0755), 0);
    }
    void TearDown() override
    {
        if (!shared_dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(shared_dir_, ec);
        }
        FaultTest::TearDown();
    }
    std::string shared_dir_;
};

TEST_F(UidShare, one_user_holding_its_share_costs_another_user_no_reply)
{
    const uid_t hog_uid = unused_uid(61000);
    ASSERT_NE(hog_uid, 0u);
    const std::string path = shared_dir_ + "/s";
    Hogger hogger(hog_uid, path); // forked before the server's thread
    pwd_policy_queue_limits limits{};
    limits.soft = kSoft;
    limits.total = kTotal;
    limits.soft_seconds = 3600; // nothing is closed for time here
    LoopServer server(path, limits, 0666);
    ASSERT_TRUE(server.listening());

    ASSERT_TRUE(hogger.flood(30s)) << "the other user's connections did not fill";
    const pwd_policy_queue_stats held = server.stats();
    EXPECT_LE(held.queued_total, kTotal / 4 + kHoggerConnections * 4096u)
        << "the user is held near its share";
    EXPECT_GT(held.paused_entries, 0u);

    RawPeer bulk(path);
    ASSERT_TRUE(bulk.connected());
    ASSERT_NE(bulk.register_as(7, kBound), 0u);
    const uint64_t before = server.answered();
    Bytes burst;
    for (uint32_t i = 0; i < kBurst; ++i) {
        const Bytes f = cfg_frame(i + 2, 2, static_cast<int32_t>(i));
        burst.insert(burst.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(bulk.send_all(burst, 30s));
    // Read only once all of it was answered: the replies waited meanwhile.
    const auto deadline = Clock::now() + 30s;
    while (server.answered() < before + kBurst && Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms); // polling the server thread's counter
    }
    uint32_t got = 0;
    for (; got < kBurst; ++got) {
        const auto reply = bulk.read_frame(kBound);
        if (!reply || reply->msg_id != got + 2) {
            break;
        }
    }
    EXPECT_EQ(got, kBurst) << "replies of the bulk client lost";
    EXPECT_EQ(server.stats().unqueued_closes, 0u);
    report("one user holding its share",
           std::to_string(kHoggerConnections) + " connections of uid " + std::to_string(hog_uid) +
               " held " + std::to_string(held.queued_total) + " B (" +
               std::to_string(held.paused_entries) + " paused); another user got " +
               std::to_string(got) + " of " + std::to_string(kBurst) + " replies");
}

} // namespace
} // namespace faults
