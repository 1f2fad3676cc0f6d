// The receive path: where the cursor and count stand, what the read callback
// returns, the length refusals, short and failed reads, and dispatch.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "server_harness.h"
#include "support/log_capture.h"

namespace {

// What a type callback saw, and what it answers.
struct Seen {
    // Number of times record_call ran for this type. A test that expects no dispatch checks that
    // it is still 0.
    int calls = 0;
    // Starts at -1, a value no real call can leave here, since the cursor cannot stand before the
    // start of the buffer. An offset of 0 therefore proves that the callback ran.
    ptrdiff_t cursor_offset = -1;
    uint16_t remain = 0;
    std::vector<uint8_t> bytes;
    pwd_policy_msg_header header{};
    void *conn = nullptr;
    // record_call returns this value. Leaving it 0 lets the read return its byte count; a negative
    // value drives the failure path.
    int32_t answer = 0;
};

// Copies everything during the call, because the cursor points into the connection's own receive
// buffer and the next message is read over the same bytes.
int32_t record_call(uint8_t **cursor, uint16_t *remain, pwd_policy_msg_header *header, void *conn,
                    void *arg)
{
    auto *seen = static_cast<Seen *>(arg);
    auto *mse = static_cast<pwd_policy_mse *>(conn);
    seen->calls++;
    // Measured from the start of the buffer, so 0 means that the body lies where the header was
    // first read.
    seen->cursor_offset = *cursor - mse->recv_buf.buf;
    seen->remain = *remain;
    seen->bytes.assign(*cursor, *cursor + *remain);
    seen->header = *header;
    seen->conn = conn;
    return seen->answer;
}

// Gives each test one accepted connection with record_call installed for types 1 to 3. A test
// writes raw bytes with peer_sends, runs one read with read_one, then compares the result, the
// entry's counters and cursor, and the Seen record of that type.
class Receive : public ServerHarness {
protected:
    void SetUp() override
    {
        ServerHarness::SetUp();
        link_ = &accept_link(false); // readn works on a blocking descriptor
        // Type 0 is left out because pwd_policy_server_set_callback ignores it. Each type gets its
        // own Seen, so a message dispatched to the wrong type shows up.
        for (uint32_t type = 1; type <= 3; ++type) {
            pwd_policy_server_set_callback(&server_, type, record_call, &seen_[type]);
        }
    }
    // Calls the read path directly, without an event loop. The result is a byte count or a
    // negative error.
    int32_t read_one() { return pwd_policy_server_read_msg(&ms_, &link_->me, link_->me.fd); }
    void peer_sends(const std::vector<uint8_t> &bytes) { write_all(link_->peer, bytes); }
    // Ends only the sending direction. The server still reads what was sent before and then meets
    // end of stream; without this, a blocking read of missing bytes would wait forever.
    void peer_closes() { shutdown(link_->peer, SHUT_WR); }
    pwd_policy_mse *mse() { return link_->mse(); }
    // Where the read left the cursor after returning, unlike Seen::cursor_offset, which is taken
    // during the callback.
    ptrdiff_t cursor_offset() { return mse()->recv_buf.cursor - mse()->recv_buf.buf; }

    Link *link_ = nullptr;
    // Indexed by message type, hence four elements for types 0 to 3.
    Seen seen_[4];
};

// A 16-byte body. With the 8-byte header it makes a frame of length 24, the length the tests pass
// to frame.
const std::vector<uint8_t> kService = {0, 1, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 1};

TEST_F(Receive, service_message_reaches_its_callback_with_the_body_over_the_header)
{
    peer_sends(frame(1, 24, 42, kService));
    // Drops the line logged when SetUp accepted the connection, so that the expected list holds
    // only what the read logs.
    test_log::clear();
    EXPECT_EQ(read_one(), 16) << "body bytes, not frame bytes";
    const Seen &seen = seen_[1];
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.cursor_offset, 0);
    EXPECT_EQ(seen.remain, 16);
    EXPECT_EQ(seen.bytes, kService);
    // The header fields are still right although the body has overwritten the header's bytes in
    // the buffer, because the callback gets them in a separate record.
    EXPECT_EQ(seen.header.type, 1);
    EXPECT_EQ(seen.header.length, 24);
    EXPECT_EQ(seen.header.msg_id, 42u);
    EXPECT_EQ(seen.conn, mse());
    EXPECT_EQ(mse()->stats.recv_cnt[1], 1u);
    EXPECT_EQ(mse()->last_recv_type, 1);
    EXPECT_EQ(logs(), (std::vector<std::string>{
                          "[PWD_POLICY_SERVER_MSG]: pwd policy server read msg\n",
                          "[PWD_POLICY_SERVER_MSG]: server read msg header length(24) type(1)!\n",
                          "[PWD_POLICY_SERVER_MSG]: server read msg nbytes(16) type(1)!\n"}));
}

TEST_F(Receive, header_only_message_shows_its_eight_header_bytes)
{
    const auto bytes = frame(3, 8, 9);
    peer_sends(bytes);
    test_log::clear();
    // A length of 8 leaves no body to read, yet the result is 8 and not 0: the cursor goes back to
    // the start and the header bytes themselves are handed on as the content.
    EXPECT_EQ(read_one(), 8);
    EXPECT_EQ(seen_[3].calls, 1);
    EXPECT_EQ(seen_[3].cursor_offset, 0);
    EXPECT_EQ(seen_[3].remain, 8);
    EXPECT_EQ(seen_[3].bytes, bytes);
    EXPECT_EQ(mse()->stats.recv_cnt[3], 1u);
    EXPECT_EQ(logs()[2], "[PWD_POLICY_SERVER_MSG]: pwd policy msg length == "
                         "PWD_POLICY_HEAER_SIZE\n");
}

TEST_F(Receive, largest_frame_fills_bytes_zero_to_1015)
{
    // 1024 is the largest length accepted, and 1024 - 8 header bytes leave 1016 for the body.
    std::vector<uint8_t> body(1016);
    for (size_t i = 0; i < body.size(); ++i) {
        // Neighbouring bytes differ in this pattern, so a body stored one byte off would not
        // compare equal.
        body[i] = static_cast<uint8_t>(i * 7);
    }
    peer_sends(frame(2, 1024, 1, body));
    EXPECT_EQ(read_one(), 1016);
    EXPECT_EQ(seen_[2].bytes, body);
}

TEST_F(Receive, consecutive_frames_are_read_one_per_call)
{
    auto both = frame(3, 16, 1, {0, 0, 0, 1, 0, 0, 0, 2});
    const auto second = frame(1, 24, 2, kService);
    both.insert(both.end(), second.begin(), second.end());
    // Both frames go out in one write, 16 + 24 = 40 bytes. The first read must take exactly 16 of
    // them, which leaves the 24 checked below.
    peer_sends(both);
    EXPECT_EQ(read_one(), 8);
    EXPECT_EQ(pending_bytes(link_->me.fd), 24u)
        << "the read never takes bytes of the following frame";
    EXPECT_EQ(read_one(), 16);
    EXPECT_EQ(seen_[3].calls, 1);
    EXPECT_EQ(seen_[1].calls, 1);
}

// The parameter is the length field put in the header, whatever number of bytes really follows it.
class LengthRefusal : public Receive, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(LengthRefusal, counts_an_error_and_reads_no_body)
{
    // Ten bytes are sent: the header and two more. The two still pending at the end prove that the
    // read stopped after the header.
    peer_sends(frame(1, GetParam(), 1, {0xAA, 0xBB}));
    test_log::clear();
    EXPECT_EQ(read_one(), PWD_POLICY_ERR_LENGTH);
    EXPECT_EQ(mse()->stats.recv_err, 1u);
    // The refusal comes before the message is counted under its type, so a bad length shows in
    // recv_err alone.
    EXPECT_EQ(mse()->stats.recv_cnt[1], 0u);
    EXPECT_EQ(seen_[1].calls, 0);
    // The whole header was read, so the cursor stands behind it at 8. After a short header it
    // stays at 0.
    EXPECT_EQ(cursor_offset(), 8);
    EXPECT_EQ(mse()->recv_buf.remain, 0);
    EXPECT_EQ(pending_bytes(link_->me.fd), 2u) << "no body is read";
    EXPECT_EQ(logs(), (std::vector<std::string>{
                          "[PWD_POLICY_SERVER_MSG]: pwd policy server read msg\n",
                          "[PWD_POLICY_SERVER_ERROR]: pwd policy server msg length fail(" +
                              std::to_string(GetParam()) + ")\n"}));
}

// 0 and 7 are shorter than a header, 7 by a single byte; 1025 is one past the largest frame, and
// 65535 is the most a 16-bit length can hold.
INSTANTIATE_TEST_SUITE_P(Receive, LengthRefusal, ::testing::Values(0, 7, 1025, 65535));

TEST_F(Receive, short_header_counts_an_error)
{
    peer_sends({0, 1, 0});
    // Without the close, the read would block waiting for the other five header bytes.
    peer_closes();
    test_log::clear();
    EXPECT_EQ(read_one(), PWD_POLICY_ERR_READ);
    EXPECT_EQ(mse()->stats.recv_err, 1u);
    EXPECT_EQ(cursor_offset(), 0);
    EXPECT_EQ(mse()->recv_buf.remain, 0);
    EXPECT_EQ(logs(), (std::vector<std::string>{
                          "[PWD_POLICY_SERVER_MSG]: pwd policy server read msg\n",
                          "[PWD_POLICY_SERVER_ERROR]: server read nbytes(3) != "
                          "PWD_POLICY_MSG_HEADER_SIZE(8) fail\n",
                          "[PWD_POLICY_SERVER_ERROR]: pwd policy server read header fail(-6)\n"}));
}

TEST_F(Receive, end_of_stream_before_a_header_counts_an_error)
{
    peer_closes();
    test_log::clear();
    EXPECT_EQ(read_one(), PWD_POLICY_ERR_READ);
    EXPECT_EQ(mse()->stats.recv_err, 1u);
    // Stops the test here if a line is missing, since the checks below index into the list.
    ASSERT_EQ(logs().size(), 3u);
    // rfind with position 0 can match only at the very start, so a result of 0 means that the line
    // begins with this text. The error text after it depends on the system and is not compared.
    EXPECT_EQ(logs()[1].rfind("[PWD_POLICY_SERVER_ERROR]: readn head fail, sock: " +
                                  std::to_string(link_->me.fd) + ", nbytes:0, error:",
                              0),
              0u)
        << logs()[1];
    EXPECT_EQ(logs()[2], "[PWD_POLICY_SERVER_ERROR]: pwd policy server read header fail(-6)\n");
}

TEST_F(Receive, failed_body_read_keeps_the_message_counted_but_not_recorded)
{
    // Set to a type other than the one sent, so that a failed read which still recorded type 1
    // would be noticed.
    mse()->last_recv_type = 3;
    // The header promises 24 - 8 = 16 body bytes, but none are sent.
    peer_sends(frame(1, 24, 1));
    peer_closes();
    test_log::clear();
    EXPECT_EQ(read_one(), PWD_POLICY_ERR_READ);
    // Counting happens once the header is accepted, before the body is read, while last_recv_type
    // is set after the body. A body failure therefore leaves the count at 1, the type at 3 and
    // recv_err at 0.
    EXPECT_EQ(mse()->stats.recv_cnt[1], 1u);
    EXPECT_EQ(mse()->stats.recv_err, 0u);
    EXPECT_EQ(mse()->last_recv_type, 3);
    EXPECT_EQ(cursor_offset(), 0);
    EXPECT_EQ(mse()->recv_buf.remain, 0);
    EXPECT_EQ(seen_[1].calls, 0);
    EXPECT_EQ(logs().back().rfind("[PWD_POLICY_SERVER_ERROR]: read server msg body fail, sock: ",
                                  0),
              0u)
        << logs().back();
}

TEST_F(Receive, short_body_is_accepted_with_the_bytes_actually_read)
{
    peer_sends(frame(1, 24, 1, {1, 2, 3, 4, 5}));
    peer_closes();
    // The header promises 16 bytes and the stream ends after 5. The message is still dispatched,
    // so a callback must go by remain and not by header.length.
    EXPECT_EQ(read_one(), 5);
    EXPECT_EQ(seen_[1].remain, 5);
    EXPECT_EQ(seen_[1].bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

TEST_F(Receive, type_above_three_is_read_whole_but_neither_counted_nor_dispatched)
{
    peer_sends(frame(5, 12, 1, {9, 9, 9, 9}));
    EXPECT_EQ(read_one(), 4);
    EXPECT_EQ(mse()->last_recv_type, 5);
    // Comparing the whole record with zeros also covers recv_err and would catch a write past the
    // counters for types 0 to 3.
    const pwd_policy_msg_stats zero{};
    EXPECT_EQ(std::memcmp(&mse()->stats, &zero, sizeof zero), 0);
    for (const Seen &seen : seen_) {
        EXPECT_EQ(seen.calls, 0);
    }
    // The four body bytes are consumed even though nobody handles them; otherwise the next read
    // would take them for a header.
    EXPECT_EQ(pending_bytes(link_->me.fd), 0u);
}

TEST_F(Receive, slot_without_an_argument_is_not_called)
{
    // The function stays set and only its argument goes, which shows that dispatch needs both. The
    // message is still read and counted.
    server_.cb.arg[3] = nullptr;
    peer_sends(frame(3, 16, 1, {0, 0, 0, 1, 0, 0, 0, 2}));
    EXPECT_EQ(read_one(), 8);
    EXPECT_EQ(seen_[3].calls, 0);
    EXPECT_EQ(mse()->stats.recv_cnt[3], 1u);
}

TEST_F(Receive, type_zero_has_no_callback_to_call)
{
    // Written straight into the table, because pwd_policy_server_set_callback ignores type 0.
    server_.cb.fn[0] = record_call;
    server_.cb.arg[0] = &seen_[0];
    peer_sends(frame(0, 8, 1));
    EXPECT_EQ(read_one(), 8);
    // Type 0 has a counter of its own, whereas a type above 3 has none.
    EXPECT_EQ(mse()->stats.recv_cnt[0], 1u);
}

// A message type whose callback fails, and what the read then returns.
struct CallbackFailure {
    uint16_t type;
    int32_t expected;
};

void PrintTo(const CallbackFailure &c, std::ostream *os) { *os << "type " << c.type; }

class FailingCallback : public Receive, public ::testing::WithParamInterface<CallbackFailure> {};

// A negative answer for type 1 becomes the result of the read. For types 2 and 3 it is logged and
// the result is 0, not the 8 body bytes that a successful callback would give.
TEST_P(FailingCallback, is_returned_for_the_service_message_only)
{
    seen_[GetParam().type].answer = -3;
    peer_sends(frame(GetParam().type, 16, 1, {0, 0, 0, 1, 0, 0, 0, 2}));
    test_log::clear();
    EXPECT_EQ(read_one(), GetParam().expected);
    EXPECT_EQ(logs().back(), "[PWD_POLICY_SERVER_ERROR]: read callback fail, ret=-3\n");
}

INSTANTIATE_TEST_SUITE_P(Receive, FailingCallback,
                         ::testing::Values(CallbackFailure{1, -3}, CallbackFailure{2, 0},
                                           CallbackFailure{3, 0}));

TEST_F(Receive, read_refuses_missing_records)
{
    // An entry on which no connection was accepted, so it carries no server entry.
    message_entry empty{};
    EXPECT_EQ(pwd_policy_server_read_msg(nullptr, &link_->me, link_->me.fd), PWD_POLICY_ERR_PARAM);
    EXPECT_EQ(pwd_policy_server_read_msg(&ms_, nullptr, link_->me.fd), PWD_POLICY_ERR_PARAM);
    EXPECT_EQ(pwd_policy_server_read_msg(&ms_, &empty, link_->me.fd), PWD_POLICY_ERR_PARAM);
    EXPECT_TRUE(logs().size() == 1) << "only the accept line";
}

// A callback may end its own connection; the read path must not touch the
// freed entry afterwards (the address checker would object).
int32_t drop_own_connection(uint8_t **, uint16_t *, pwd_policy_msg_header *, void *conn, void *arg)
{
    auto *server = static_cast<pwd_policy_server *>(arg);
    // The entry is looked up by protocol id, and conn is dangling once this returns. Nothing may
    // use it after this line.
    pwd_policy_server_del_mse(static_cast<pwd_policy_mse *>(conn)->service.protocol_id, server);
    return -1;
}

TEST_F(Receive, callback_that_ends_its_connection_leaves_the_entry_alone)
{
    // pwd_policy_server_del_mse searches the registry by protocol, so the entry needs a protocol
    // and an id before the callback can find it.
    pwd_policy_server_set_protocol(mse(), 7);
    pwd_policy_service rec{};
    ASSERT_EQ(pwd_policy_server_get_client_id(&rec, mse()), 1);
    // Replaces the record_call that SetUp installed for type 1, and passes the server as the
    // argument the callback needs for the deletion.
    pwd_policy_server_set_callback(&server_, 1, drop_own_connection, &server_);
    peer_sends(frame(1, 24, 1, kService));
    EXPECT_EQ(read_one(), -1);
    // Lets the harness mark the links whose entries were freed, which is what entry_alive reports
    // below.
    note_released_entries();
    EXPECT_FALSE(link_->entry_alive);
    expect_registry_sound();
}

using MessageHandler = ServerHarness;

TEST_F(MessageHandler, add_creates_registers_three_callbacks_and_starts)
{
    auto &host = host_double::server_state();
    message_server *ms = pwd_policy_server_add_message_handler(
        reinterpret_cast<tavo_master *>(&master_token_), "/tmp/x/serv", 5, 6);
    ASSERT_NE(ms, nullptr);
    EXPECT_EQ(ms, host.created);
    // The order matters: the domain and all three callbacks are in place before the start, so no
    // connection can arrive at a server without handlers. Callback 2 is left unset.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"create /tmp/x/serv 5 6", "domain /tmp/x/serv",
                                                    "callback 0", "callback 1", "callback 3",
                                                    "start"}));
    // The handlers have types of their own, so they are cast to the host's callback type before
    // the pointers can be compared.
    EXPECT_EQ(host.callbacks[0], reinterpret_cast<message_callback>(pwd_policy_server_connect));
    EXPECT_EQ(host.callbacks[1], reinterpret_cast<message_callback>(pwd_policy_server_disconnect));
    EXPECT_EQ(host.callbacks[2], nullptr);
    EXPECT_EQ(host.callbacks[3], reinterpret_cast<message_callback>(pwd_policy_server_read_msg));
    pwd_policy_server_del_message_handler(ms);
    EXPECT_EQ(host.deleted, 1);
    // A null server is accepted and ignored: the count of deletions stays at 1.
    pwd_policy_server_del_message_handler(nullptr);
    EXPECT_EQ(host.deleted, 1);
    EXPECT_TRUE(logs().empty());
}

TEST_F(MessageHandler, failed_create_gives_null)
{
    host_double::server_state().create_fails = true;
    EXPECT_EQ(pwd_policy_server_add_message_handler(nullptr, "/p", 0, 0), nullptr);
    // The one call is the failed create. Nothing is registered, started or deleted after it.
    EXPECT_EQ(host_double::server_state().calls.size(), 1u);
}

TEST_F(MessageHandler, failed_start_deletes_the_server_and_gives_null)
{
    host_double::server_state().start_result = -1;
    EXPECT_EQ(pwd_policy_server_add_message_handler(nullptr, "/p", 0, 0), nullptr);
    // The server already exists when the start fails, so it has to be deleted before null is
    // returned, or nobody would hold a pointer to it.
    EXPECT_EQ(host_double::server_state().calls.back(), "delete");
    EXPECT_EQ(host_double::server_state().deleted, 1);
    EXPECT_EQ(host_double::server_state().created, nullptr);
}

} // namespace
