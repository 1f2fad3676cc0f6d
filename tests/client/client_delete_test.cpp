// Deleting a client from each of its states, and from inside one of its own
// message callbacks: no armed event, no open descriptor and (under
// AddressSanitizer) no leak and no use after free.
#include "client/client_fixture.h"

namespace {

using namespace client_test;

// Only created has no handler. The other four go through make_client, so they have a handler that
// can hold pending messages and an armed event.
enum class State { created, service_set, connected, waiting_to_reconnect, stopped };

struct DeleteCase {
    const char *name;
    State state;
};

void PrintTo(const DeleteCase &c, std::ostream *os) { *os << c.name; }

int no_op_event(tavo_thread *) { return 0; }

class ClientDelete : public ClientTest, public ::testing::WithParamInterface<DeleteCase> {
protected:
    // Brings a client into the case's state, with something pending where
    // the state can hold it.  Returns the peer's end when connected.
    int reach(State state)
    {
        // This state has to return here because the code below dereferences pc->handler, which
        // stays null until a service is set.
        if (state == State::created) {
            pc = pwd_policy_client_create(host_double::master());
            return -1;
        }
        make_client();
        pwd_policy_client_handler *h = pc->handler;
        // Nothing in the test frees these two blocks. Delete has to release them with the list, or
        // AddressSanitizer reports a leak.
        host_double::list_append(&h->pendmsg, std::malloc(16));
        host_double::list_append(&h->pendmsg, std::malloc(16));
        tavo_thread_insert_timer(pc->master, &h->handler_event, no_op_event, h, 5, 0);
        switch (state) {
        case State::connected:
            return connect_and_drain();
        case State::waiting_to_reconnect:
            // A start that fails is what arms reconnect_event, so the forced -1 is how the client
            // gets into the waiting state.
            host_double::set_start_result(-1);
            pwd_policy_client_start(pc);
            break;
        case State::stopped:
            host_double::set_start_result(-1);
            pwd_policy_client_start(pc);
            // Stop leaves the reconnect timer armed, so a stopped client still has one for delete
            // to cancel.
            pwd_policy_client_stop(pc);
            break;
        default:
            break;
        }
        return -1;
    }
};

// Another record of the application's that carries the client as its
// argument: delete must cancel it too.
tavo_thread g_app_event;

TEST_P(ClientDelete, leaves_no_armed_event_no_descriptor_and_no_message_client)
{
    const State state = GetParam().state;
    const int peer = reach(state);
    ASSERT_NE(pc, nullptr);
    // The record is a global shared by all five cases, so it is reset before each use.
    g_app_event = tavo_thread{};
    ASSERT_EQ(tavo_thread_insert_timer(pc->master, &g_app_event, no_op_event, pc, 9, 0), 0);
    // Checks the setup itself: without an armed reconnect timer these two cases would prove
    // nothing about cancelling it.
    if (state == State::waiting_to_reconnect || state == State::stopped) {
        ASSERT_NE(pc->reconnect_event.armed, 0u);
    }
    // Drops the lines that reach caused, such as the failed start's, so that the check below sees
    // delete's output alone.
    test_log::clear();

    pwd_policy_client_delete(pc);
    // TearDown deletes a non-null pc, so leaving the pointer set would delete the client twice.
    pc = nullptr;

    EXPECT_TRUE(host_double::armed().empty());
    EXPECT_EQ(g_app_event.armed, 0u);
    EXPECT_EQ(host_double::live_clients(), 0u);
    // The count runs from SetUp's reset. The single call in the stopped case is the one reach
    // made, and delete adds none.
    EXPECT_EQ(host_double::count("message_client_stop"), state == State::stopped ? 1u : 0u)
        << "delete does not stop before deleting";
    EXPECT_TRUE(test_log::lines().empty()) << "delete writes no line";
    if (peer >= 0) {
        EXPECT_TRUE(stream_ended(peer)) << "the client's socket was closed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    States, ClientDelete,
    ::testing::Values(DeleteCase{"created", State::created},
                      DeleteCase{"service_set", State::service_set},
                      DeleteCase{"connected", State::connected},
                      DeleteCase{"waiting_to_reconnect", State::waiting_to_reconnect},
                      DeleteCase{"stopped", State::stopped}),
    [](const ::testing::TestParamInfo<DeleteCase> &info) { return std::string(info.param.name); });

TEST_F(ClientTest, delete_cancels_events_before_it_frees_and_tolerates_null)
{
    make_client();
    pwd_policy_client_handler *h = pc->handler;
    tavo_thread_insert_timer(pc->master, &h->handler_event, no_op_event, h, 5, 0);
    host_double::set_start_result(-1);
    pwd_policy_client_start(pc);
    // Marks where delete's own calls begin in the recorded list.
    const size_t first = host_double::calls().size();

    pwd_policy_client_delete(pc);
    pc = nullptr;

    const auto &all = host_double::calls();
    // Two events are armed, handler_event and reconnect_event, which gives two cancels before the
    // message client goes. The cancel by argument comes last and catches records the client does
    // not own.
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<ptrdiff_t>(first), all.end()),
              (std::vector<std::string>{"tavo_thread_cancel", "tavo_thread_cancel",
                                        "message_client_delete",
                                        "tavo_thread_cancel_arg_check"}));
    pwd_policy_client_delete(nullptr);
}

// A callback of the application that ends the client on a message.
struct DeleteOnMessage {
    pwd_policy_client **pc;
    int32_t result;
};

int32_t delete_client(uint8_t **, uint16_t *, pwd_policy_msg_header *, void *conn, void *arg)
{
    auto *d = static_cast<DeleteOnMessage *>(arg);
    // conn is the handler, not the message client, and the handler is gone after this call. The
    // lines below touch only d, which lives on the test's stack.
    pwd_policy_client_delete(static_cast<pwd_policy_client_handler *>(conn)->pc);
    *d->pc = nullptr;
    return d->result;
}

// read_result is what the read should return for the callback's result. With 0 it is the frame's
// length, 24 or 16 bytes. A -3 comes back as -3 for type 2 but as 0 for type 3.
struct InCallbackCase {
    uint16_t type;
    int32_t callback_result;
    int32_t read_result;
};

class ClientDeleteInCallback : public ClientTest,
                               public ::testing::WithParamInterface<InCallbackCase> {};

TEST_P(ClientDeleteInCallback, is_safe_and_the_read_still_reports_its_result)
{
    const InCallbackCase c = GetParam();
    make_client();
    DeleteOnMessage d{&pc, c.callback_result};
    pwd_policy_client_set_callback(pc, c.type, delete_client, &d);
    const int peer = connect_and_drain();
    write_bytes(peer, c.type == 2 ? service_frame(2, 1, 1, 1, 1, 1) : cfg_info_frame(1, 1, 1));
    // Fetched while the client exists, since mc() goes through pc and the callback sets pc to
    // null.
    message_client *conn = mc();

    EXPECT_EQ(host_double::report_readable(conn), c.read_result);

    EXPECT_EQ(pc, nullptr);
    EXPECT_EQ(host_double::live_clients(), 0u);
    EXPECT_TRUE(host_double::armed().empty());
    EXPECT_TRUE(stream_ended(peer));
}

INSTANTIATE_TEST_SUITE_P(Results, ClientDeleteInCallback,
                         ::testing::Values(InCallbackCase{2, 0, 24}, InCallbackCase{2, -3, -3},
                                           InCallbackCase{3, 0, 16}, InCallbackCase{3, -3, 0}));

} // namespace
