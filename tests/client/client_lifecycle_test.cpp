// Client connection lifecycle: setting the service, start and the reconnect
// timer, stop, and the transport's connect and disconnect callbacks, with
// the frames each connect puts on the wire.
#include "client/client_fixture.h"

#include <cstring>

namespace {

using namespace client_test;

// These texts are compared whole, including prefix and newline, so a change of wording in the
// client's log lines has to be repeated here.
constexpr char kDisconnectLine[] = "[PWD_POLICY_CLIENT_MSG]: pwd policy client disconnect\n";
constexpr char kTimerLine[] = "[PWD_POLICY_CLIENT_MSG]: client reconnect start\n";
constexpr char kTimerFailLine[] =
    "[PWD_POLICY_CLIENT_ERROR]: client start reconnect timer start fail!\n";
constexpr char kStartSuccessLine[] = "[PWD_POLICY_CLIENT_MSG]: start success\n";

// The ids are printed as signed numbers, hence the casts: kProtocol, 0x01020304, appears as
// 16909060, and an id of 0xFFFFFFFF would appear as -1.
std::string start_fail_line(uint32_t protocol_id, uint32_t client_id, int ret)
{
    return "[PWD_POLICY_CLIENT_ERROR]: pc msg client start fail, protocol_id(" +
           std::to_string(static_cast<int>(protocol_id)) + ") client_id(" +
           std::to_string(static_cast<int>(client_id)) + ") ret(" + std::to_string(ret) + ")!\n";
}

std::string reconnect_line(uint32_t protocol_id, uint32_t client_id)
{
    return "[PWD_POLICY_CLIENT_MSG]: client reconnect protocol_id(" +
           std::to_string(static_cast<int>(protocol_id)) + ") client_id(" +
           std::to_string(static_cast<int>(client_id)) + ")!\n";
}

// Sets word 3 of the exported table for one test.
class ServiceTypeWord3 {
public:
    explicit ServiceTypeWord3(uint32_t v) : saved_(pwd_policy_service_type[3])
    {
        pwd_policy_service_type[3] = v;
    }
    // The table is global to the process. Restoring it in the destructor also covers a test that
    // leaves early through a failed ASSERT.
    ~ServiceTypeWord3() { pwd_policy_service_type[3] = saved_; }
    // A copy would write the saved word back a second time, at the end of its own lifetime.
    ServiceTypeWord3(const ServiceTypeWord3 &) = delete;
    ServiceTypeWord3 &operator=(const ServiceTypeWord3 &) = delete;

private:
    uint32_t saved_;
};

// ---- Setting the service ----

TEST_F(ClientTest, set_service_refuses_any_service_but_1_and_changes_nothing)
{
    pc = pwd_policy_client_create(host_double::master());
    ASSERT_NE(pc, nullptr);
    // Both refusals must happen before anything is built: flags stay 0, no handler appears and the
    // host sees no call.
    EXPECT_EQ(pwd_policy_client_set_service(pc, 2, 0, 0), PWD_POLICY_ERR_FAIL);
    EXPECT_EQ(pwd_policy_client_set_service(pc, 0, 0, 0), PWD_POLICY_ERR_FAIL);
    EXPECT_EQ(pc->service.flags, 0u);
    EXPECT_EQ(pc->handler, nullptr);
    EXPECT_TRUE(host_double::calls().empty());
    EXPECT_EQ(test_log::texts(),
              (std::vector<std::string>{"[PWD_POLICY_CLIENT_ERROR]: set service(2) error\n",
                                        "[PWD_POLICY_CLIENT_ERROR]: set service(0) error\n"}));
    EXPECT_EQ(pwd_policy_client_set_service(nullptr, 1, 0, 0), PWD_POLICY_ERR_PARAM);
}

TEST_F(ClientTest, set_service_builds_the_handler_and_its_message_client)
{
    pc = pwd_policy_client_create(host_double::master());
    ASSERT_NE(pc, nullptr);
    // Version and protocol are set first because the handler takes its own copy when it is
    // created. Values set later do not reach it.
    pwd_policy_client_set_version(pc, 5);
    pwd_policy_client_set_protocol(pc, 77);
    ASSERT_EQ(pwd_policy_client_set_service(pc, 1, 30, 40), 0);

    pwd_policy_client_handler *h = pc->handler;
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->pc, pc);
    EXPECT_EQ(h->connected, 0);
    EXPECT_EQ(h->transport_arg, 0u);
    EXPECT_EQ(h->service.version, 5);
    EXPECT_EQ(h->service.protocol_id, 77u);
    EXPECT_EQ(h->service.client_id, 0u);
    EXPECT_EQ(h->service.flags, 1u);
    EXPECT_EQ(pc->service.flags, 1u);
    // Both buffers start empty: the cursor is at the beginning of the storage and no bytes remain
    // to be handled.
    EXPECT_EQ(h->send_buf.size, 1024);
    EXPECT_EQ(h->recv_buf.size, 1024);
    EXPECT_EQ(h->send_buf.cursor, h->send_buf.buf);
    EXPECT_EQ(h->recv_buf.cursor, h->recv_buf.buf);
    EXPECT_EQ(h->send_buf.remain, 0);
    EXPECT_EQ(h->recv_buf.remain, 0);
    EXPECT_EQ(h->last_msg_id, 0u);
    EXPECT_EQ(h->pendmsg.head, nullptr);
    EXPECT_EQ(h->handler_event.armed, 0u);

    host_double::Client *c = host_double::client(h->msg_client);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->visible.user, h);
    EXPECT_EQ(c->master, host_double::master());
    EXPECT_EQ(c->transport_arg, 0u);
    // The last two arguments of set_service, 30 and 40, arrive at the message client as its opt3
    // and opt4.
    EXPECT_EQ(c->opt3, 30);
    EXPECT_EQ(c->opt4, 40);
    // The leading /run/pp is the TMPDIR that the fixture's SetUp put in the environment before the
    // client was created.
    EXPECT_EQ(c->path, "/run/pp/libpub/pwd_policy/.pwd_policy_serv");
    // The casts only bring the pointers to the slot's type for comparison; nothing is called
    // through them. Slot 2 is expected to stay empty.
    EXPECT_EQ(c->slot[0], reinterpret_cast<message_callback>(&pwd_policy_client_connect));
    EXPECT_EQ(c->slot[1], reinterpret_cast<message_callback>(&pwd_policy_client_disconnect));
    EXPECT_EQ(c->slot[2], nullptr);
    EXPECT_EQ(c->slot[3], reinterpret_cast<message_callback>(&pwd_policy_client_read_msg));
    EXPECT_EQ(c->starts, 0) << "setting the service does not start";
    EXPECT_TRUE(test_log::lines().empty());
}

TEST_F(ClientTest, a_second_set_service_keeps_the_handler_and_its_frozen_version)
{
    make_client();
    pwd_policy_client_handler *first = pc->handler;
    pwd_policy_client_set_version(pc, 9);
    pwd_policy_client_set_protocol(pc, 99);
    // Cleared by hand so that the check below can tell whether the second call sets the flag again
    // on the existing handler.
    pc->handler->service.flags = 0;
    EXPECT_EQ(pwd_policy_client_set_service(pc, 1, 0, 0), 0);
    EXPECT_EQ(pc->handler, first);
    EXPECT_EQ(host_double::count("message_client_create"), 1u);
    EXPECT_EQ(pc->handler->service.flags, 1u);

    const int peer = connect_peer();
    // The frame still carries kVersion and kProtocol, not 9 and 99, which shows that connect sends
    // the handler's copy and not the client object's.
    expect_received(peer, service_frame(1, 1, kVersion, kProtocol, 0, 1));
}

TEST_F(ClientTest, handler_create_passes_its_transport_arg_through_and_frees_cleanly)
{
    pc = pwd_policy_client_create(host_double::master());
    ASSERT_NE(pc, nullptr);
    // Called directly, since set_service has no parameter for the transport argument.
    pwd_policy_client_handler *h = pwd_policy_client_handler_create(pc, 9, 1, 2);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(pc->handler, nullptr) << "storing it is set_service's job";
    EXPECT_EQ(h->transport_arg, 9u);
    EXPECT_EQ(host_double::client(h->msg_client)->transport_arg, 9u);
    // The handler was never stored in pc, so TearDown's delete could not find it. The test has to
    // free it while pc still exists.
    pwd_policy_client_handler_free(h);
    EXPECT_EQ(host_double::live_clients(), 0u);
    EXPECT_EQ(pwd_policy_client_handler_create(nullptr, 0, 0, 0), nullptr);
}

TEST_F(ClientTest, a_failed_message_client_create_gives_nomem_and_a_later_call_retries)
{
    pc = pwd_policy_client_create(host_double::master());
    ASSERT_NE(pc, nullptr);
    host_double::fail_next_create();
    EXPECT_EQ(pwd_policy_client_set_service(pc, 1, 0, 0), PWD_POLICY_ERR_NOMEM);
    EXPECT_EQ(pc->handler, nullptr);
    // The flag is set on the client object even though no handler was made, so a flag of 1 does
    // not prove that a handler exists.
    EXPECT_EQ(pc->service.flags, 1u);
    EXPECT_EQ(test_log::texts(),
              (std::vector<std::string>{"[PWD_POLICY_CLIENT_ERROR]: client async create fail\n"}));
    // Start needs a handler, so after the failure it returns without reaching the transport.
    pwd_policy_client_start(pc);
    EXPECT_EQ(host_double::count("message_client_start"), 0u);

    // A null handler makes set_service build again, so one failed call does not spoil the client.
    EXPECT_EQ(pwd_policy_client_set_service(pc, 1, 0, 0), 0);
    EXPECT_NE(pc->handler, nullptr);
}

TEST_F(ClientTest, a_failed_handler_allocation_deletes_the_message_client_it_made)
{
    pc = pwd_policy_client_create(host_double::master());
    ASSERT_NE(pc, nullptr);
    // The failure is selected by size, so the message client is created normally and only the
    // handler's own allocation fails.
    host_double::fail_next_allocation_of(sizeof(pwd_policy_client_handler));
    EXPECT_EQ(pwd_policy_client_set_service(pc, 1, 0, 0), PWD_POLICY_ERR_NOMEM);
    EXPECT_EQ(pc->handler, nullptr);
    EXPECT_EQ(host_double::count("message_client_create"), 1u);
    // The message client exists before the handler does. When the handler cannot be allocated
    // there is no owner for it, so the create step must delete it itself.
    EXPECT_EQ(host_double::count("message_client_delete"), 1u);
    EXPECT_EQ(host_double::live_clients(), 0u);
    EXPECT_TRUE(logged("[PWD_POLICY_CLIENT_ERROR]: client async create fail\n"));
}

TEST_F(ClientTest, word_3_of_the_service_table_keeps_the_client_from_ever_connecting)
{
    // With word 3 nonzero, set_service reports success and sets the flag but builds no handler.
    // Start and stop then have nothing to work on, and no error tells the caller.
    ServiceTypeWord3 suppress(1);
    pc = pwd_policy_client_create(host_double::master());
    ASSERT_NE(pc, nullptr);
    EXPECT_EQ(pwd_policy_client_set_service(pc, 1, 0, 0), 0);
    EXPECT_EQ(pc->service.flags, 1u);
    EXPECT_EQ(pc->handler, nullptr);
    pwd_policy_client_start(pc);
    pwd_policy_client_stop(pc);
    EXPECT_TRUE(host_double::calls().empty());
    EXPECT_TRUE(test_log::lines().empty());
}

TEST_F(ClientTest, word_3_set_later_leaves_an_existing_handlers_flags_alone)
{
    make_client();
    // With word 3 at 0 a repeated set_service would raise this flag to 1 again, as the earlier
    // test shows. Here it must stay 0.
    pc->handler->service.flags = 0;
    // Any nonzero word should suppress; 7 is used here and 1 in the test above, so a comparison
    // with exactly 1 would fail.
    ServiceTypeWord3 suppress(7);
    EXPECT_EQ(pwd_policy_client_set_service(pc, 1, 0, 0), 0);
    EXPECT_EQ(pc->handler->service.flags, 0u);
}

// ---- Start, the reconnect timer, stop ----

TEST_F(ClientTest, start_and_stop_without_a_handler_do_nothing)
{
    pc = pwd_policy_client_create(host_double::master());
    ASSERT_NE(pc, nullptr);
    pwd_policy_client_start(pc);
    pwd_policy_client_stop(pc);
    pwd_policy_client_start(nullptr);
    pwd_policy_client_stop(nullptr);
    EXPECT_TRUE(host_double::calls().empty());
    EXPECT_TRUE(test_log::lines().empty());
    EXPECT_EQ(pc->reconnect_event.armed, 0u);
}

TEST_F(ClientTest, a_successful_start_logs_and_leaves_connecting_to_the_transport)
{
    make_client();
    pwd_policy_client_start(pc);
    EXPECT_EQ(host_double::client(mc())->starts, 1);
    // Start only hands the request to the transport. The connected mark is set later, by the
    // connect callback.
    EXPECT_EQ(pc->handler->connected, 0);
    EXPECT_TRUE(host_double::armed().empty());
    EXPECT_EQ(test_log::texts(), (std::vector<std::string>{kStartSuccessLine}));
}

TEST_F(ClientTest, a_failed_start_arms_exactly_one_one_shot_timer)
{
    make_client();
    pc->service.client_id = 5; // only the logs print the client object's copy
    // The value -4 is passed through unchanged to the ret field of the log line.
    host_double::set_start_result(-4);
    pwd_policy_client_start(pc);
    ASSERT_EQ(host_double::timer_calls().size(), 1u);
    const host_double::TimerCall &t = host_double::timer_calls()[0];
    EXPECT_EQ(t.ev, &pc->reconnect_event);
    EXPECT_EQ(t.arg, pc);
    // One second is the client's default reconnect_interval.
    EXPECT_EQ(t.interval, 1u);
    EXPECT_EQ(t.msec, 0u);
    EXPECT_EQ(pc->reconnect_event.func, &pwd_policy_client_reconnect);
    EXPECT_EQ(test_log::texts(),
              (std::vector<std::string>{start_fail_line(kProtocol, 5, -4), kTimerLine}));

    // Failing again while the timer is armed arms nothing more.
    test_log::clear();
    // The second failure is logged, but kTimerLine is missing from the expected output: the armed
    // check comes before that message as well as before the insert.
    pwd_policy_client_start(pc);
    EXPECT_EQ(host_double::timer_calls().size(), 1u);
    EXPECT_EQ(host_double::armed().size(), 1u);
    EXPECT_EQ(test_log::texts(), (std::vector<std::string>{start_fail_line(kProtocol, 5, -4)}));
}

TEST_F(ClientTest, the_timer_starts_the_client_again_until_a_start_succeeds)
{
    make_client();
    host_double::set_start_result(-1);
    pwd_policy_client_start(pc);
    test_log::clear();
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_EQ(host_double::armed().size(), 1u);
        // The handler returns 0 although the start inside it fails. Firing uses up the one-shot
        // timer, and the failed start arms it anew, which the check at the top of the loop relies
        // on.
        EXPECT_EQ(host_double::fire(host_double::armed()[0]), 0);
    }
    // Four starts are the explicit one plus one for each of the three firings.
    EXPECT_EQ(host_double::client(mc())->starts, 4);
    std::vector<std::string> expected;
    // Each firing writes its lines in this order: the attempt, its failure, then the new timer.
    for (int attempt = 0; attempt < 3; ++attempt) {
        expected.push_back(reconnect_line(kProtocol, 0));
        expected.push_back(start_fail_line(kProtocol, 0, -1));
        expected.push_back(kTimerLine);
    }
    EXPECT_EQ(test_log::texts(), expected);

    // A start that succeeds ends the cycle, as nothing arms the timer again.
    host_double::set_start_result(0);
    test_log::clear();
    EXPECT_EQ(host_double::fire(host_double::armed()[0]), 0);
    EXPECT_TRUE(host_double::armed().empty());
    EXPECT_EQ(test_log::texts(),
              (std::vector<std::string>{reconnect_line(kProtocol, 0), kStartSuccessLine}));
}

TEST_F(ClientTest, a_timer_that_cannot_be_armed_is_logged_and_not_retried)
{
    make_client();
    host_double::set_start_result(-1);
    // The start fails first and then the attempt to arm the timer fails too. kTimerLine is still
    // written, because it precedes the insert, and the failure line follows it.
    host_double::fail_next_timer(-1);
    pwd_policy_client_start(pc);
    EXPECT_TRUE(host_double::armed().empty());
    EXPECT_EQ(pc->reconnect_event.armed, 0u);
    EXPECT_EQ(test_log::texts(), (std::vector<std::string>{start_fail_line(kProtocol, 0, -1),
                                                           kTimerLine, kTimerFailLine}));
    EXPECT_EQ(host_double::timer_calls().size(), 1u);
}

TEST_F(ClientTest, stop_leaves_an_armed_timer_armed_and_the_timer_still_starts_the_client)
{
    make_client();
    host_double::set_start_result(-1);
    pwd_policy_client_start(pc);
    // The later start is made to succeed, so the timer seen below is the one armed before stop and
    // not a new one.
    host_double::set_start_result(0);
    test_log::clear();
    pwd_policy_client_stop(pc);
    EXPECT_EQ(host_double::count("message_client_stop"), 1u);
    EXPECT_EQ(pc->handler->connected, 0);
    EXPECT_NE(pc->reconnect_event.armed, 0u);
    EXPECT_TRUE(test_log::lines().empty()) << "stop writes no line";

    // Stop does not end the retry cycle. A caller that wants no further start has to reckon with
    // this timer; delete is what cancels it.
    ASSERT_EQ(host_double::armed().size(), 1u);
    host_double::fire(host_double::armed()[0]);
    // Two starts: the one that failed and the one made by the timer after stop.
    EXPECT_EQ(host_double::client(mc())->starts, 2);
}

TEST_F(ClientTest, reconnect_takes_the_client_from_the_events_argument)
{
    make_client();
    // This event is not the client's own reconnect_event, so a start can only come from reading
    // its arg.
    tavo_thread elsewhere{};
    elsewhere.arg = pc;
    EXPECT_EQ(pwd_policy_client_reconnect(&elsewhere), 0);
    EXPECT_EQ(host_double::client(mc())->starts, 1);
    EXPECT_EQ(pwd_policy_client_reconnect(nullptr), PWD_POLICY_ERR_PARAM);
    tavo_thread no_arg{};
    EXPECT_EQ(pwd_policy_client_reconnect(&no_arg), PWD_POLICY_ERR_PARAM);
    // The count is unchanged, so neither refused call got as far as a start.
    EXPECT_EQ(host_double::client(mc())->starts, 1);
}

// ---- Connect and disconnect callbacks ----

TEST_F(ClientTest, connect_marks_the_handler_connected_sends_the_service_and_reads_at_once)
{
    make_client();
    // A value the callback does not return, so a result that was never written would show.
    int ret = -100;
    const int peer = connect_peer(&ret);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(pc->handler->connected, 1);
    // The arguments are type 1, message id 1, version, protocol, client id 0 and flags 1. A client
    // without an assigned id asks with 0.
    expect_received(peer, service_frame(1, 1, kVersion, kProtocol, 0, 1));
    ASSERT_EQ(host_double::read_calls().size(), 1u);
    // The read is registered with the message client as its argument and on that client's
    // descriptor, not with the handler.
    EXPECT_EQ(host_double::read_calls()[0].arg, mc());
    EXPECT_EQ(host_double::read_calls()[0].fd, mc()->fd);
    // The send counters are indexed by message type, so the service message counts in slot 1.
    EXPECT_EQ(pc->stats.send_cnt[1], 1u);
}

TEST_F(ClientTest, a_failed_service_message_goes_back_to_the_transport_and_starts_no_read)
{
    make_client();
    // Makes the next write fail, which here is the service message sent by the connect callback.
    host_double::short_next_writen(-1);
    int ret = 0;
    const int peer = connect_peer(&ret);
    EXPECT_EQ(ret, PWD_POLICY_ERR_WRITE);
    // The mark is set before the message is sent and is not taken back when sending fails. The
    // transport learns of the failure only from the returned code.
    EXPECT_EQ(pc->handler->connected, 1);
    EXPECT_TRUE(host_double::read_calls().empty());
    EXPECT_TRUE(logged("[PWD_POLICY_CLIENT_ERROR]: client send service fail, ret = -11\n"));
    EXPECT_TRUE(nothing_pending(peer));
}

TEST_F(ClientTest, transport_callbacks_refuse_a_null_or_unowned_message_client)
{
    make_client();
    const size_t calls_before = host_double::calls().size();
    // Its user pointer is null, so the callbacks cannot get from it to a handler and must refuse.
    message_client stranger{-1, nullptr};
    EXPECT_EQ(pwd_policy_client_connect(nullptr), PWD_POLICY_ERR_PARAM);
    EXPECT_EQ(pwd_policy_client_connect(&stranger), PWD_POLICY_ERR_PARAM);
    EXPECT_EQ(pwd_policy_client_disconnect(nullptr), PWD_POLICY_ERR_PARAM);
    EXPECT_EQ(pwd_policy_client_disconnect(&stranger), PWD_POLICY_ERR_PARAM);
    EXPECT_EQ(pc->handler->connected, 0);
    EXPECT_EQ(host_double::calls().size(), calls_before);
    EXPECT_TRUE(test_log::lines().empty());
}

// Everything the disconnect callback has done when disconnect_fn runs.
struct AtNotify {
    int calls = 0;
    int32_t connected = -1;
    uint32_t client_id = 99;
    bool pendmsg_empty = false;
    bool handler_event_armed = true;
    bool reconnect_armed = true;
    uint32_t set_id = 0; // an id to store again, 0 for none
};
AtNotify g_at_notify;
// disconnect_fn takes no argument, so the client it reports on has to be reached through a global.
pwd_policy_client *g_notified_client = nullptr;

void on_disconnect()
{
    pwd_policy_client_handler *h = g_notified_client->handler;
    g_at_notify.calls++;
    g_at_notify.connected = h->connected;
    g_at_notify.client_id = h->service.client_id;
    g_at_notify.pendmsg_empty = h->pendmsg.head == nullptr;
    g_at_notify.handler_event_armed = h->handler_event.armed != 0;
    g_at_notify.reconnect_armed = g_notified_client->reconnect_event.armed != 0;
    // Adds an entry to the host's call list, so the notifier's place among the host calls can be
    // checked.
    host_double::note("disconnect_fn");
    // Stores an id from inside the notifier, which works only because the old id has been cleared
    // by then.
    if (g_at_notify.set_id != 0) {
        pwd_policy_service s{};
        s.client_id = g_at_notify.set_id;
        pwd_policy_client_id_set(g_notified_client, &s);
    }
}

int no_op_event(tavo_thread *) { return 0; }

// Starts each test from a used connection: client id 42 is stored, message ids 1 and 2 have been
// sent, and the peer has read everything.
class ClientDisconnect : public ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        make_client();
        // The record outlives a test, so counts and set_id from an earlier one are cleared here.
        g_at_notify = AtNotify{};
        g_notified_client = pc;
        pc->disconnect_fn = on_disconnect;
        peer = connect_and_drain();
        pwd_policy_service reply{};
        reply.client_id = 42;
        pwd_policy_client_id_set(pc, &reply);
        // The service message took id 1 on connect, so this one takes id 2. The tests below count
        // on from there.
        ASSERT_EQ(pwd_policy_client_send_cfg_info_msg(pc, 1, 2), 0);
        ASSERT_EQ(read_bytes(peer, 16).size(), 16u);
    }

    // The transport notices the peer gone and reports it.
    int32_t lose_connection()
    {
        ::close(peer);
        // The descriptor is closed already. TearDown closes whatever is in the list, so it must
        // not find it there again.
        peers.clear();
        return host_double::report_disconnected(mc());
    }

    std::vector<std::string> calls_from(size_t first) const
    {
        const auto &all = host_double::calls();
        return std::vector<std::string>(all.begin() + static_cast<ptrdiff_t>(first), all.end());
    }

    int peer = -1;
};

TEST_F(ClientDisconnect, runs_its_steps_in_order_and_notifies_once_after_the_id_is_cleared)
{
    pwd_policy_client_handler *h = pc->handler;
    ASSERT_EQ(tavo_thread_insert_timer(pc->master, &h->handler_event, no_op_event, h, 5, 0), 0);
    host_double::list_append(&h->pendmsg, std::malloc(8));
    host_double::list_append(&h->pendmsg, std::malloc(8));
    // Copies of the counters and callbacks, to show that a disconnect resets neither.
    const pwd_policy_msg_stats stats_before = pc->stats;
    const pwd_policy_msg_cb cb_before = pc->cb;
    test_log::clear();
    const size_t first = host_double::calls().size();

    EXPECT_EQ(lose_connection(), 0);

    // The order matters to the application: the handler's event, the two pending blocks and the
    // transport are dealt with before the notifier runs. The reconnect timer comes last.
    EXPECT_EQ(calls_from(first),
              (std::vector<std::string>{"tavo_thread_cancel", "list_delete_node",
                                        "list_delete_node", "message_client_stop",
                                        "disconnect_fn", "tavo_thread_insert_timer"}));
    EXPECT_EQ(test_log::texts(), (std::vector<std::string>{kDisconnectLine, kTimerLine}));
    EXPECT_EQ(g_at_notify.calls, 1);
    EXPECT_EQ(g_at_notify.connected, 0);
    // The notifier already sees id 0, so it cannot learn the lost id from the handler.
    EXPECT_EQ(g_at_notify.client_id, 0u);
    EXPECT_TRUE(g_at_notify.pendmsg_empty);
    EXPECT_FALSE(g_at_notify.handler_event_armed);
    // The timer is not armed yet while the notifier runs; it is armed after the notifier returns.
    EXPECT_FALSE(g_at_notify.reconnect_armed);

    EXPECT_EQ(h->connected, 0);
    EXPECT_EQ(h->service.client_id, 0u);
    EXPECT_EQ(pc->service.client_id, 0u);
    EXPECT_NE(pc->reconnect_event.armed, 0u);
    // The reconnect timer must be the only event left, which also shows that the handler's event
    // was cancelled.
    EXPECT_EQ(host_double::armed(), (std::vector<tavo_thread *>{&pc->reconnect_event}));
    // Kept across the disconnect.
    EXPECT_EQ(h->last_msg_id, 2u);
    EXPECT_EQ(std::memcmp(&pc->stats, &stats_before, sizeof stats_before), 0);
    EXPECT_EQ(std::memcmp(&pc->cb, &cb_before, sizeof cb_before), 0);
}

TEST_F(ClientDisconnect, without_a_notifier_it_still_cleans_up_and_arms_the_timer)
{
    pc->disconnect_fn = nullptr;
    EXPECT_EQ(lose_connection(), 0);
    // The record was reset in SetUp, so 0 means that no notifier ran, while cleanup and the timer
    // went ahead without it.
    EXPECT_EQ(g_at_notify.calls, 0);
    EXPECT_EQ(pc->handler->connected, 0);
    EXPECT_NE(pc->reconnect_event.armed, 0u);
}

TEST_F(ClientDisconnect, the_next_connect_asks_with_id_0_and_message_ids_carry_on)
{
    pwd_policy_client_set_version(pc, 200); // after set_service: never sent
    pwd_policy_client_set_protocol(pc, 201);
    lose_connection();
    host_double::fire(host_double::armed()[0]);
    // SetUp connected through the host double without calling start, so the timer's start is the
    // first one.
    EXPECT_EQ(host_double::client(mc())->starts, 1);

    const int again = connect_peer();
    // Id 3 follows the two sent before the loss, and the client id is back to 0. Version and
    // protocol remain those frozen in the handler.
    expect_received(again, service_frame(1, 3, kVersion, kProtocol, 0, 1));
    ASSERT_EQ(pwd_policy_client_send_cfg_info_msg(pc, 4, 5), 0);
    expect_received(again, cfg_info_frame(4, 4, 5));
}

TEST_F(ClientDisconnect, an_id_set_again_in_the_notifier_is_carried_by_the_next_connect)
{
    // The notifier runs after the id has been cleared and nothing clears it again, so the 42
    // stored there survives into the next service message.
    g_at_notify.set_id = 42;
    lose_connection();
    host_double::fire(host_double::armed()[0]);
    const int again = connect_peer();
    expect_received(again, service_frame(1, 3, kVersion, kProtocol, 42, 1));
}

// A full exchange: the reply's callback stores the id and answers at once.
int32_t store_id(void *ctx, void *, pwd_policy_service *record)
{
    // ctx is the client that reply_and_send passes to the parser. The id goes from the parsed
    // record into the handler's copy.
    pwd_policy_client_id_set(static_cast<pwd_policy_client *>(ctx), record);
    return 0;
}

int32_t reply_and_send(uint8_t **cursor, uint16_t *remain, pwd_policy_msg_header *, void *conn,
                       void *)
{
    auto *h = static_cast<pwd_policy_client_handler *>(conn);
    // The parser works on the read's own cursor and remaining count and calls store_id with the
    // record it decodes, so the id is stored before the send below.
    const int32_t ret = pwd_policy_parse_service(cursor, remain, h->pc, nullptr, store_id);
    // A parse error goes back to the reader and nothing is sent for a reply that could not be
    // decoded.
    if (ret < 0) {
        return ret;
    }
    return pwd_policy_client_send_cfg_info_msg(h->pc, 11, 12);
}

TEST_F(ClientTest, a_service_reply_callback_may_store_the_id_and_send_at_once)
{
    make_client();
    int tag = 0;
    pwd_policy_client_set_callback(pc, 2, reply_and_send, &tag);
    const int peer = connect_and_drain();
    write_bytes(peer, service_frame(2, 1, kVersion, kProtocol, 7, 1));
    // The result is the length of the service frame, 24 bytes, not that of the 16-byte message
    // sent from within the callback.
    EXPECT_EQ(host_double::report_readable(mc()), 24);
    EXPECT_EQ(pc->handler->service.client_id, 7u);
    // Connecting used message id 1, so the answer sent from the callback carries id 2.
    expect_received(peer, cfg_info_frame(2, 11, 12));
}

} // namespace
