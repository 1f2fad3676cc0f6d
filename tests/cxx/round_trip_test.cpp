// The C++ layer over a real socket: lambdas with captures as callbacks on
// both sides, error codes on the message path, exceptions from callbacks.
// Every wait runs the loop until the event or a bound.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <vector>

#include "cxx_fixture.h"

namespace {

using namespace std::chrono_literals;
// Reached only when an expected event does not come; a passing wait ends as soon as its condition
// holds.
constexpr auto kBound = 5s;

// A server that registers clients and answers configuration messages,
// recording what it saw.
class CxxRoundTrip : public LoopFixture {
protected:
    CxxRoundTrip()
    {
        // Decode, register and reply form a chain in which each step runs only if the one before
        // succeeded, and the first error becomes the callback's result. The counter goes up even
        // for a message that failed.
        server.on(PWD_POLICY_MSG_SERVICE, [this](pwd_policy_mse &entry, pwd_policy::message &msg) {
            pwd_policy_service svc{};
            std::error_code ec = msg.decode(svc);
            if (!ec) ec = pwd_policy::register_client(entry, svc);
            if (!ec) ec = pwd_policy::send_service(entry, msg.id(), svc);
            ++services_seen;
            return ec ? ec.value() : 0;
        });
        server.on(PWD_POLICY_MSG_CFG_INFO, [this](pwd_policy_mse &entry, pwd_policy::message &msg) {
            pwd_policy_msg_cfg_info info{};
            if (std::error_code ec = msg.decode(info)) {
                return ec.value();
            }
            // Stored before the value is changed, so received holds what the client sent: for 6
            // sent, 6 is kept here and 60 goes back. Messages that do not decode are not stored.
            received.push_back(info);
            info.msg_value *= 10; // so that the reply is told apart
            return pwd_policy::send_cfg_info_reply(entry, msg.id(), info).value();
        });
    }

    // The client, registered with the server.
    pwd_policy::client &registered_client()
    {
        client.emplace(loop);
        client->set_version(3);
        client->set_protocol(77);
        client->on(PWD_POLICY_MSG_SERVICE_REPLY,
                   [this](pwd_policy_client_handler &handler, pwd_policy::message &msg) {
                       pwd_policy_service reply{};
                       // decode() returns an error code, so the negated test is the success
                       // branch.
                       if (!msg.decode(reply)) {
                           client_id = reply.client_id;
                           client->set_client_id(reply);
                           EXPECT_EQ(handler.pc, client->get());
                       }
                   });
        client->set_service();
        client->start();
        // Zero stands for not registered yet. EXPECT is used because ASSERT cannot return from a
        // function with a result, so the reference comes back even after a timeout.
        EXPECT_TRUE(loop.run_until([&] { return client_id != 0; }, kBound));
        return *client;
    }

    // The loop and registry are base class members, so they exist before the server is built and
    // are destroyed after it.
    pwd_policy::server server{loop, registry, socket_path()};
    std::optional<pwd_policy::client> client; // before the server goes
    std::vector<pwd_policy_msg_cfg_info> received;
    int services_seen = 0;
    uint32_t client_id = 0;
};

TEST_F(CxxRoundTrip, LambdaCallbacksRegisterTheClientAndCarryAConfigurationRoundTrip)
{
    pwd_policy::client &c = registered_client();
    // The first client in a fresh registry gets id 1.
    EXPECT_EQ(client_id, 1u);
    EXPECT_TRUE(c.connected());

    std::optional<pwd_policy_msg_cfg_info> reply;
    uint32_t reply_id = 0;
    c.on(PWD_POLICY_MSG_CFG_INFO, [&](auto &, pwd_policy::message &msg) {
        pwd_policy_msg_cfg_info info{};
        EXPECT_EQ(msg.size(), PWD_POLICY_CFG_INFO_RECORD_SIZE);
        if (!msg.decode(info)) {
            reply = info;
            reply_id = msg.id();
        }
    });
    ASSERT_FALSE(c.send_cfg_info(5, 6));
    ASSERT_TRUE(loop.run_until([&] { return reply.has_value(); }, kBound));

    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].msg_type, 5);
    EXPECT_EQ(received[0].msg_value, 6);
    EXPECT_EQ(reply->msg_type, 5);
    EXPECT_EQ(reply->msg_value, 60);
    // The server answers with the id of the request, so the reply must carry the id the client
    // last sent.
    EXPECT_EQ(reply_id, c.handler()->last_msg_id);
    EXPECT_EQ(c.stats().recv_cnt[PWD_POLICY_MSG_SERVICE_REPLY], 1u);
    EXPECT_EQ(c.stats().recv_cnt[PWD_POLICY_MSG_CFG_INFO], 1u);
}

TEST_F(CxxRoundTrip, ABusyPollingLoopFindsTheNextFrameWithoutSleeping)
{
    // One value below the accepted range and one just above its maximum must both be refused.
    EXPECT_FALSE(loop.set_busy_poll(-1us));
    EXPECT_FALSE(loop.set_busy_poll(std::chrono::microseconds(TAVO_BUSY_POLL_MAX_US + 1)));
    // Long enough that no window runs out while a callback runs.
    ASSERT_TRUE(loop.set_busy_poll(1s));
    EXPECT_EQ(loop.busy_poll(), 1s);
    pwd_policy::client &c = registered_client();
    int replies = 0;
    c.on(PWD_POLICY_MSG_CFG_INFO, [&](auto &, auto &) { ++replies; });
    // Taken after registration, so the waits of connecting and registering do not count.
    const tavo_master_wait_stats before = loop.wait_stats();
    for (int i = 1; i <= 20; ++i) {
        ASSERT_FALSE(c.send_cfg_info(1, i));
        // Waiting for each reply before the next send keeps one exchange in flight at a time.
        // Twenty rounds of one request and one reply give the 40 frames expected below.
        ASSERT_TRUE(loop.run_until([&] { return replies == i; }, kBound));
    }
    // Client and server share the loop: each request and each reply is
    // found by a poll of the window the frame before it opened.
    const tavo_master_wait_stats after = loop.wait_stats();
    EXPECT_GE(after.busy_hits - before.busy_hits, 40u);
    // A single blocking wait would mean that the loop went to sleep between frames.
    EXPECT_EQ(after.blocking_waits, before.blocking_waits);
    EXPECT_EQ(received.size(), 20u);
}

TEST_F(CxxRoundTrip, SendingBeforeTheConnectionIsUpReportsNotConnected)
{
    // A separate client that is never started, so the listening server in the fixture plays no
    // part. The error moves from param to not_connected once set_service() has created the
    // handler.
    pwd_policy::client c(loop);
    EXPECT_EQ(c.send_cfg_info(1, 1), pwd_policy::errc::param); // no handler yet
    c.set_service();
    const std::error_code ec = c.send_cfg_info(1, 1);
    EXPECT_EQ(ec, pwd_policy::errc::not_connected);
    EXPECT_EQ(ec, std::errc::not_connected);
    EXPECT_EQ(ec.message(), "not connected");
}

TEST_F(CxxRoundTrip, AnExceptionFromACallbackIsKeptAndRethrownOnceAndTheConnectionStays)
{
    pwd_policy::client &c = registered_client();
    int calls = 0;
    c.on(PWD_POLICY_MSG_CFG_INFO, [&](auto &, auto &) -> int32_t {
        // Counted before the throw, since the wait below has no other sign that the callback ran.
        ++calls;
        throw std::runtime_error("handler failed");
    });
    ASSERT_FALSE(c.send_cfg_info(1, 2));
    ASSERT_TRUE(loop.run_until([&] { return calls == 1; }, kBound));
    EXPECT_THROW(c.rethrow_callback_exception(), std::runtime_error);
    // The first rethrow also clears the kept exception, so a second call finds nothing.
    EXPECT_NO_THROW(c.rethrow_callback_exception());

    bool answered = false;
    // Replaces the throwing callback on the same connection; an answer to the next message shows
    // that the exception did not bring it down.
    c.on(PWD_POLICY_MSG_CFG_INFO, [&](auto &, auto &) { answered = true; });
    ASSERT_FALSE(c.send_cfg_info(1, 3));
    EXPECT_TRUE(loop.run_until([&] { return answered; }, kBound));
    EXPECT_TRUE(c.connected());
}

TEST_F(CxxRoundTrip, AServerCallbackThatThrowsFailsTheMessageAndIsRethrown)
{
    // Takes the place of the fixture's own service callback. No reply is sent, so
    // registered_client() would wait in vain and a plain client is used instead.
    server.on(PWD_POLICY_MSG_SERVICE, [&](auto &, auto &) -> int32_t {
        ++services_seen;
        throw std::logic_error("bad record");
    });
    pwd_policy::client c(loop);
    c.set_service();
    c.start();
    ASSERT_TRUE(loop.run_until([&] { return services_seen > 0; }, kBound));
    EXPECT_THROW(server.rethrow_callback_exception(), std::logic_error);
}

TEST_F(CxxRoundTrip, ClearingACallbackStopsItsCalls)
{
    pwd_policy::client &c = registered_client();
    int calls = 0;
    c.on(PWD_POLICY_MSG_CFG_INFO, [&](auto &, auto &) {
        ++calls;
        // Clears the callable while it is running. It comes last in the body, so no capture is
        // used after the clear.
        c.clear(PWD_POLICY_MSG_CFG_INFO); // from its own call
    });
    ASSERT_FALSE(c.send_cfg_info(1, 1));
    ASSERT_TRUE(loop.run_until([&] { return calls == 1; }, kBound));
    ASSERT_FALSE(c.send_cfg_info(1, 2));
    // The server having both messages shows that clearing a callback affects only delivery on the
    // client, not sending.
    EXPECT_TRUE(loop.run_until([&] { return received.size() == 2; }, kBound));
    // The second reply is read and dropped: wait until it is counted.
    EXPECT_TRUE(loop.run_until(
        [&] { return c.stats().recv_cnt[PWD_POLICY_MSG_CFG_INFO] == 2; }, kBound));
    // Checked only after the second reply has been counted; earlier, the count could be 1 merely
    // because that reply was still on its way.
    EXPECT_EQ(calls, 1);
}

TEST_F(CxxRoundTrip, DestroyingTheServerWithALiveConnectionFreesItsEntryAndTheClientNotices)
{
    pwd_policy::client &c = registered_client();
    // The new server is built while the old one still listens, so it needs a path of its own. The
    // move assignment then destroys the old server along with its live connection.
    server = pwd_policy::server(loop, registry, socket_path() + ".other");
    EXPECT_TRUE(loop.run_until([&] { return !c.connected(); }, kBound));
    // The registry outlives the server, so a slot still set here would point to an entry of a
    // server that is gone.
    for (uint32_t i = 0; i < registry.get()->active; ++i) {
        EXPECT_EQ(registry.get()->slot[i], nullptr) << i;
    }
}

} // namespace
