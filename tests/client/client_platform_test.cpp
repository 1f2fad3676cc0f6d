// The client over the real host support library, against a raw socket peer
// that the test listens with at the client's socket path.  Every wait runs
// the event loop until the awaited event or a deadline.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "client/wire_helpers.h"
#include "pwd_policy.h"
#include "tavo.h"

namespace {

using namespace client_test;

// The reconnect timer fires after 1 s; leave room for a loaded machine.
constexpr auto kDeadline = std::chrono::seconds(5);

// Counts this process's open descriptors, so that a test can compare with baseline_fds and notice
// a leaked one. Returns 0 if the directory cannot be opened.
size_t open_descriptors()
{
    size_t n = 0;
    DIR *d = ::opendir("/proc/self/fd");
    if (d == nullptr) {
        return 0;
    }
    while (const dirent *e = ::readdir(d)) {
        // Skips the "." and ".." entries; the others are named after descriptor numbers.
        if (e->d_name[0] != '.') {
            ++n;
        }
    }
    ::closedir(d);
    // With 0, 1 and 2 open, opendir adds a fourth entry, so 4 - 1 = 3.
    return n - 1; // the directory's own descriptor
}

struct Seen {
    int replies = 0;
    int disconnects = 0;
    bool delete_in_callback = false;
    // Address of the fixture's pointer, so that a callback that deletes the client can also null
    // it and TearDown does not delete it again.
    pwd_policy_client **pc = nullptr;
};
// Global because the disconnect callback takes no argument through which a test could pass its
// state.
Seen g_seen;

// Receives the decoded service record from pwd_policy_parse_service; ctx is the client that
// on_reply handed to that call.
int32_t keep_id(void *ctx, void *, pwd_policy_service *record)
{
    pwd_policy_client_id_set(static_cast<pwd_policy_client *>(ctx), record);
    return 0;
}

int32_t on_reply(uint8_t **cursor, uint16_t *remain, pwd_policy_msg_header *, void *conn,
                 void *arg)
{
    auto *seen = static_cast<Seen *>(arg);
    auto *h = static_cast<pwd_policy_client_handler *>(conn);
    seen->replies++;
    // The result is kept in a local because the delete below frees the handler; h must not be used
    // after it.
    const int32_t ret = pwd_policy_parse_service(cursor, remain, h->pc, nullptr, keep_id);
    if (seen->delete_in_callback) {
        pwd_policy_client_delete(h->pc);
        *seen->pc = nullptr;
    }
    return ret;
}

void on_disconnect() { g_seen.disconnects++; }

int on_marker(tavo_thread *ev)
{
    *static_cast<bool *>(ev->arg) = true;
    return 0;
}

// Each test gets its own directory, event loop and client; nothing runs in the background, so the
// client progresses only while run_until turns the loop.
class ClientOnPlatform : public ::testing::Test {
protected:
    static constexpr uint16_t kVersion = 2;
    static constexpr uint32_t kProtocol = 0x0A0B0C0D;

    void SetUp() override
    {
        // The state is global and would otherwise carry counts and the delete switch over from the
        // previous test.
        g_seen = Seen{};
        char tmpl[] = "/tmp/pwdpc-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(::mkdir((dir + "/libpub").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((dir + "/libpub/pwd_policy").c_str(), 0700), 0);
        path = dir + "/libpub/pwd_policy/.pwd_policy_serv";
        ::setenv("TMPDIR", dir.c_str(), 1);
        master = tavo_master_create();
        ASSERT_NE(master, nullptr);
        // Taken after the master is created, so descriptors the master holds at that point belong
        // to the baseline and only later ones count as leaks.
        baseline_fds = open_descriptors();
    }

    void TearDown() override
    {
        // The client goes before the master, because its events are registered there.
        if (pc != nullptr) {
            pwd_policy_client_delete(pc);
        }
        if (peer >= 0) {
            ::close(peer);
        }
        if (listener >= 0) {
            ::close(listener);
        }
        tavo_master_destroy(master);
        ::unlink(path.c_str());
        ::rmdir((dir + "/libpub/pwd_policy").c_str());
        ::rmdir((dir + "/libpub").c_str());
        ::rmdir(dir.c_str());
    }

    void listen_at_path()
    {
        // Non-blocking, so that accept_peer can poll it between passes of the loop; a blocking
        // accept would stall the client in the same thread.
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Strictly less, so that the zero-filled address keeps a terminator after the path.
        ASSERT_LT(path.size(), sizeof addr.sun_path);
        std::copy(path.begin(), path.end(), addr.sun_path);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
    }

    void start_client()
    {
        pc = pwd_policy_client_create(master);
        ASSERT_NE(pc, nullptr);
        pwd_policy_client_set_version(pc, kVersion);
        pwd_policy_client_set_protocol(pc, kProtocol);
        // Callbacks are in place before the start, so the first reply or disconnect cannot arrive
        // unobserved.
        pwd_policy_client_set_callback(pc, PWD_POLICY_MSG_SERVICE_REPLY, on_reply, &g_seen);
        pc->disconnect_fn = on_disconnect;
        g_seen.pc = &pc;
        ASSERT_EQ(pwd_policy_client_set_service(pc, PWD_POLICY_SERVICE_PWD, 0, 0), 0);
        pwd_policy_client_start(pc);
    }

    // Tests the condition before each pass, so one that already holds returns without running the
    // loop. Returns false once the deadline has passed.
    template <typename Done>
    bool run_until(Done done)
    {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            tavo_master_run_once(master, 20);
        }
        return true;
    }

    bool accept_peer()
    {
        return run_until([this] {
            // Overwrites peer on every attempt, with -1 while nobody has connected, so an earlier
            // peer has to be closed before this is called.
            peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            return peer >= 0;
        });
    }

    // Runs the loop until the peer holds n unread bytes, then takes them.
    Bytes receive(size_t n)
    {
        const bool arrived = run_until([this, n] {
            int avail = 0;
            // FIONREAD reports the unread bytes without taking them, so the read below starts only
            // when all n are there and does not block on the accepted socket.
            return ::ioctl(peer, FIONREAD, &avail) == 0 && static_cast<size_t>(avail) >= n;
        });
        EXPECT_TRUE(arrived) << "waiting for " << n << " bytes";
        return arrived ? read_bytes(peer, n) : Bytes{};
    }

    // Plays the server's half of a first registration: take the service message, answer under the
    // same message id 1 with the given client id, and wait for the callback. It expects a fresh
    // client, since both the id and the reply count must be 1.
    void connect_and_register(uint32_t client_id)
    {
        ASSERT_TRUE(accept_peer());
        ASSERT_EQ(receive(24), service_frame(1, 1, kVersion, kProtocol, 0, 1));
        write_bytes(peer, service_frame(2, 1, kVersion, kProtocol, client_id, 1));
        ASSERT_TRUE(run_until([] { return g_seen.replies == 1; }));
    }

    std::string dir;
    std::string path;
    tavo_master *master = nullptr;
    pwd_policy_client *pc = nullptr;
    // For listener and peer, -1 means not open; a test that closes one resets it so that TearDown
    // does not close the number again.
    int listener = -1;
    int peer = -1;
    size_t baseline_fds = 0;
};

TEST_F(ClientOnPlatform, registers_takes_its_id_and_sends_configuration_information)
{
    listen_at_path();
    start_client();
    connect_and_register(17);
    EXPECT_EQ(pc->handler->connected, 1);
    EXPECT_EQ(pc->handler->service.client_id, 17u);
    ASSERT_EQ(pwd_policy_client_send_cfg_info_msg(pc, 4, -4), 0);
    // The service message used id 1, so this one carries 2.
    EXPECT_EQ(receive(16), cfg_info_frame(2, 4, -4));
    // The counters are indexed by message type: one service message and one configuration message
    // sent, one service reply received.
    EXPECT_EQ(pc->stats.send_cnt[1], 1u);
    EXPECT_EQ(pc->stats.send_cnt[3], 1u);
    EXPECT_EQ(pc->stats.recv_cnt[2], 1u);
}

TEST_F(ClientOnPlatform, a_lost_server_is_reconnected_with_id_0_and_the_ids_carry_on)
{
    listen_at_path();
    start_client();
    connect_and_register(17);
    ::close(peer);
    peer = -1;
    ASSERT_TRUE(run_until([] { return g_seen.disconnects == 1; }));
    EXPECT_EQ(pc->handler->connected, 0);
    // The id 17 was given by the lost connection and must not survive it.
    EXPECT_EQ(pc->handler->service.client_id, 0u);
    EXPECT_NE(pc->reconnect_event.armed, 0u);

    ASSERT_TRUE(accept_peer()) << "the reconnect timer starts the client again";
    // Message id 2 shows the numbering continuing across the reconnect, while the client id is
    // back to 0 until the new peer assigns one.
    EXPECT_EQ(receive(24), service_frame(1, 2, kVersion, kProtocol, 0, 1));
    EXPECT_EQ(g_seen.disconnects, 1);
}

TEST_F(ClientOnPlatform, a_start_without_a_server_retries_until_one_listens)
{
    start_client();
    EXPECT_NE(pc->reconnect_event.armed, 0u);
    // With no socket file at the path the connect fails with ENOENT, at once, inside the start
    // call.
    EXPECT_EQ(pwd_policy_client_last_connect_error(pc), ENOENT) << "the retries are silent";
    listen_at_path();
    ASSERT_TRUE(accept_peer());
    // Still message id 1: the failed attempts used up no ids.
    EXPECT_EQ(receive(24), service_frame(1, 1, kVersion, kProtocol, 0, 1));
    EXPECT_EQ(pwd_policy_client_last_connect_error(pc), 0);
}

TEST_F(ClientOnPlatform, the_last_connect_error_names_a_socket_nobody_listens_on)
{
    listen_at_path();
    ::close(listener); // the socket file stays, with nobody behind it
    listener = -1;
    pc = pwd_policy_client_create(master);
    ASSERT_NE(pc, nullptr);
    // The error is kept with the handler, so before set_service there is none to report, and the
    // result is the parameter error, not 0.
    EXPECT_EQ(pwd_policy_client_last_connect_error(pc), PWD_POLICY_ERR_PARAM) << "no handler yet";
    EXPECT_EQ(pwd_policy_client_last_connect_error(nullptr), PWD_POLICY_ERR_PARAM);
    ASSERT_EQ(pwd_policy_client_set_service(pc, PWD_POLICY_SERVICE_PWD, 0, 0), 0);
    EXPECT_EQ(pwd_policy_client_last_connect_error(pc), 0) << "before the first attempt";
    pwd_policy_client_start(pc);
    // The file exists but has no listener, which gives ECONNREFUSED; a missing file would give
    // ENOENT.
    EXPECT_EQ(pwd_policy_client_last_connect_error(pc), ECONNREFUSED);
}

TEST_F(ClientOnPlatform, delete_from_inside_the_reply_callback_closes_everything)
{
    listen_at_path();
    // Set before the client starts, since on_reply reads it while handling the first reply.
    g_seen.delete_in_callback = true;
    start_client();
    connect_and_register(5);
    // on_reply counts the reply before it deletes, and run_until looks again only after the
    // callback has returned, so the deletion is complete here.
    EXPECT_EQ(pc, nullptr);
    EXPECT_TRUE(stream_ended(peer));
    ::close(peer);
    peer = -1;
    ::close(listener);
    listener = -1;
    // The test's own peer and listener were opened after the baseline, so they are closed first;
    // anything still above it would be the client's.
    EXPECT_EQ(open_descriptors(), baseline_fds);
}

TEST_F(ClientOnPlatform, delete_while_connected_closes_the_connection)
{
    listen_at_path();
    start_client();
    connect_and_register(5);
    // Deletes from outside the loop, with no callback running, unlike the test above.
    pwd_policy_client_delete(pc);
    pc = nullptr;
    EXPECT_TRUE(stream_ended(peer));
    EXPECT_EQ(g_seen.disconnects, 0) << "delete does not notify";
    ::close(peer);
    peer = -1;
    ::close(listener);
    listener = -1;
    EXPECT_EQ(open_descriptors(), baseline_fds);
}

TEST_F(ClientOnPlatform, delete_while_waiting_to_reconnect_leaves_no_timer_behind)
{
    start_client();
    ASSERT_NE(pc->reconnect_event.armed, 0u);
    pwd_policy_client_delete(pc);
    pc = nullptr;
    // No listener or peer was opened here, so the count can be compared directly.
    EXPECT_EQ(open_descriptors(), baseline_fds);

    // A marker due after the reconnect timer would have fired: had delete
    // left that timer armed, it would run first, on freed memory.
    tavo_thread marker{};
    bool fired = false;
    ASSERT_EQ(tavo_thread_insert_timer(master, &marker, on_marker, &fired, 1, 200), 0);
    ASSERT_TRUE(run_until([&fired] { return fired; }));
}

} // namespace
