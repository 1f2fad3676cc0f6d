// Client receive path: frames written by a real socket peer, where the
// receive buffer's cursor and count stand, the length refusals, peers that
// vanish mid-frame, and the dispatch rules.
#include "client/client_fixture.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace {

using namespace client_test;

// What one call of a type callback saw.
struct Seen {
    // Distance of the cursor from the start of the receive buffer; 8 means that it stands just
    // behind the header.
    ptrdiff_t cursor_offset;
    uint16_t remain;
    pwd_policy_msg_header header;
    void *conn;
    void *arg;
    // A copy taken during the call, because the next read reuses the receive buffer.
    Bytes payload;
};

// Passed as the argument of the type callbacks. The handler must be set before a message arrives,
// since record_call measures the cursor against its buffer; result is what every recorded call
// returns.
struct Recorder {
    std::vector<Seen> seen;
    int32_t result = 0;
    pwd_policy_client_handler *handler = nullptr;
};

int32_t record_call(uint8_t **cursor, uint16_t *remain, pwd_policy_msg_header *header, void *conn,
                    void *arg)
{
    auto *r = static_cast<Recorder *>(arg);
    r->seen.push_back({*cursor - r->handler->recv_buf.buf, *remain, *header, conn, arg,
                       Bytes(*cursor, *cursor + *remain)});
    return r->result;
}

// Starts each test with a connected client, a recorder on the types 1 to 3 and an empty log, so
// that a test can compare the whole log with the lines it expects.
class ClientReceive : public ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        make_client();
        peer = connect_and_drain();
        rec.handler = pc->handler;
        // Type 0 is left out because it has no callback slot.
        for (uint32_t t = 1; t <= 3; ++t) {
            pwd_policy_client_set_callback(pc, t, record_call, &rec);
        }
        test_log::clear();
    }

    // read_msg reads a frame and dispatches it, while read_raw stops after filling the buffer,
    // which lets a test look at the cursor and count before a callback moves them.
    int32_t read_msg() { return pwd_policy_client_read_msg(mc(), nullptr, mc()->fd); }
    int32_t read_raw() { return pwd_policy_client_read(pc->handler, mc()->fd); }
    // Ends only the sending direction. The client still gets the bytes written before, then the
    // end of the stream, and the peer descriptor stays open.
    void peer_closes()
    {
        ::shutdown(peer, SHUT_WR);
    }
    uint8_t *buf() const { return pc->handler->recv_buf.buf; }
    uint8_t *cursor() const { return pc->handler->recv_buf.cursor; }
    uint16_t remain() const { return pc->handler->recv_buf.remain; }
    // For lines that end in an errno text the test does not fix. rfind with position 0 can match
    // only at the start of the line.
    bool logged_prefix(const std::string &prefix) const
    {
        for (const auto &t : test_log::texts()) {
            if (t.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }

    int peer = -1;
    Recorder rec;
};

// ---- pwd_policy_client_read: result, cursor and count ----

struct ReadCase {
    const char *name;
    Bytes wire;
    bool close_after;
    int32_t result;
    // What the buffer's count holds afterwards: the bytes received on success, or the free space
    // left when the read failed.
    uint16_t remain;
    uint32_t recv_err;
    int counted_type; // -1: no recv_cnt entry moves
};

// Lets a failing case print its name; gtest would otherwise print the members or raw bytes of the
// struct.
void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

class ClientRead : public ClientReceive, public ::testing::WithParamInterface<ReadCase> {};

// The count tells how far a failed read came. It is 1024 if the header never arrived whole, and
// 1024 - 8 = 1016 if the failure came after the 8 header bytes. After success it equals the
// returned byte count, header included.
TEST_P(ClientRead, leaves_the_cursor_on_byte_0_and_the_count_as_the_outcome_says)
{
    const ReadCase &c = GetParam();
    write_bytes(peer, c.wire);
    if (c.close_after) {
        peer_closes();
    }
    EXPECT_EQ(read_raw(), c.result);
    EXPECT_EQ(cursor(), buf());
    EXPECT_EQ(remain(), c.remain);
    EXPECT_EQ(pc->stats.recv_err, c.recv_err);
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(pc->stats.recv_cnt[t], t == c.counted_type ? 1u : 0u) << "type " << t;
    }
    EXPECT_TRUE(rec.seen.empty()) << "read alone dispatches nothing";
}

// The valid lengths run from 8 to 1024, so 7 and 1025 are the nearest refused values. A message is
// counted once its header is accepted: header_then_close therefore moves recv_cnt[3] and leaves
// recv_err at 0. In short_payload_then_close 5 of the 16 payload bytes arrive, and 8 + 5 = 13 is a
// success.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ClientRead,
    ::testing::Values(
        ReadCase{"header_only", header_bytes(2, 8, 9), false, 8, 8, 0, 2},
        ReadCase{"service_reply", service_frame(2, 9, 1, 2, 3, 1), false, 24, 24, 0, 2},
        ReadCase{"three_header_bytes_then_close", Bytes{0, 2, 0}, true,
                 PWD_POLICY_ERR_READ_HEAD, 1024, 1, -1},
        ReadCase{"length_7", header_bytes(2, 7, 9), false, PWD_POLICY_ERR_LENGTH, 1016, 1, -1},
        ReadCase{"length_1025", header_bytes(2, 1025, 9), false, PWD_POLICY_ERR_LENGTH, 1016, 1,
                 -1},
        ReadCase{"length_0", header_bytes(3, 0, 9), false, PWD_POLICY_ERR_LENGTH, 1016, 1, -1},
        ReadCase{"header_then_close", header_bytes(3, 16, 9), true, PWD_POLICY_ERR_READ, 1016, 0,
                 3},
        ReadCase{"short_payload_then_close", concat({header_bytes(2, 24, 9), Bytes(5, 0xEE)}),
                 true, 13, 13, 0, 2}),
    [](const ::testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

// The largest frame accepted: 8 header bytes and 1016 of payload fill the buffer exactly.
TEST_F(ClientReceive, a_1024_byte_frame_is_read_whole)
{
    Bytes frame = header_bytes(3, 1024, 9);
    frame.resize(1024, 0x5A);
    write_bytes(peer, frame);
    EXPECT_EQ(read_msg(), 1024);
    ASSERT_EQ(rec.seen.size(), 1u);
    EXPECT_EQ(rec.seen[0].remain, 1016);
    EXPECT_EQ(rec.seen[0].payload, Bytes(1016, 0x5A));
}

TEST_F(ClientReceive, a_refused_length_reads_no_payload_so_the_next_frame_stays_whole)
{
    // The first header announces 1025 bytes but nothing follows it. If the client tried to read a
    // payload, it would swallow the second header.
    write_bytes(peer, concat({header_bytes(2, 1025, 9), header_bytes(2, 8, 10)}));
    // The caller gets the general read error, while the log line keeps the specific one, -8 for a
    // refused length.
    EXPECT_EQ(read_msg(), PWD_POLICY_ERR_READ);
    EXPECT_EQ(pc->stats.recv_err, 1u);
    EXPECT_EQ(pc->stats.recv_cnt[2], 0u);
    EXPECT_TRUE(rec.seen.empty());
    EXPECT_EQ(test_log::texts(),
              (std::vector<std::string>{"[PWD_POLICY_CLIENT_ERROR]: client read fail, nbytes = -8\n"}));

    EXPECT_EQ(read_msg(), 8);
    ASSERT_EQ(rec.seen.size(), 1u);
    EXPECT_EQ(rec.seen[0].header.msg_id, 10u);
}

// ---- pwd_policy_client_read_msg: dispatch ----

TEST_F(ClientReceive, a_header_only_message_reaches_its_callback_at_byte_8_with_0_remaining)
{
    // The id has four different bytes, so a wrong byte order would show in the decoded header.
    write_bytes(peer, header_bytes(2, 8, 0x01020304));
    EXPECT_EQ(read_msg(), 8);
    ASSERT_EQ(rec.seen.size(), 1u);
    const Seen &s = rec.seen[0];
    EXPECT_EQ(s.cursor_offset, 8);
    EXPECT_EQ(s.remain, 0);
    EXPECT_EQ(s.header.type, 2);
    EXPECT_EQ(s.header.length, 8);
    EXPECT_EQ(s.header.msg_id, 0x01020304u);
    EXPECT_EQ(s.conn, pc->handler);
    EXPECT_EQ(s.arg, &rec);
    EXPECT_EQ(test_log::texts(),
              (std::vector<std::string>{
                  "[PWD_POLICY_CLIENT_MSG]: header.length == PWD_POLICY_MSG_HEADER_SIZE\n",
                  "[PWD_POLICY_CLIENT_MSG]: client read msg, type(2).\n"}));
}

int32_t store_client_id(void *ctx, void *, pwd_policy_service *record)
{
    pwd_policy_client_id_set(static_cast<pwd_policy_client *>(ctx), record);
    return 0;
}

// Stores the count before the parse, which lowers it through the same pointer. The parse gets the
// client as its context, and that is how store_client_id reaches it.
int32_t on_service_reply(uint8_t **cursor, uint16_t *remain, pwd_policy_msg_header *, void *conn,
                         void *arg)
{
    auto *handler = static_cast<pwd_policy_client_handler *>(conn);
    *static_cast<uint16_t *>(arg) = *remain;
    return pwd_policy_parse_service(cursor, remain, handler->pc, nullptr, store_client_id);
}

TEST_F(ClientReceive, a_service_reply_gives_its_callback_16_bytes_and_can_set_the_client_id)
{
    uint16_t remain_seen = 0;
    pwd_policy_client_set_callback(pc, 2, on_service_reply, &remain_seen);
    write_bytes(peer, service_frame(2, 1, 1, kProtocol, 0x2A, 1));
    EXPECT_EQ(read_msg(), 24);
    EXPECT_EQ(remain_seen, 16);
    EXPECT_EQ(pc->handler->service.client_id, 0x2Au);
    // The id goes into the handler's service record; the client's own record keeps 0.
    EXPECT_EQ(pc->service.client_id, 0u);
    EXPECT_EQ(remain(), 0) << "the parse consumed the payload";
    EXPECT_EQ(pc->stats.recv_cnt[2], 1u);
}

// Such a frame is not an error: its 20 bytes are taken off the stream and returned as the result,
// so an unknown type does not disturb the messages behind it.
TEST_F(ClientReceive, types_4_and_above_are_read_whole_returned_and_neither_dispatched_nor_counted)
{
    for (uint16_t type : {uint16_t{4}, uint16_t{5}, uint16_t{0xFFFF}}) {
        Bytes frame = header_bytes(type, 20, 9);
        frame.resize(20, 0x11);
        write_bytes(peer, concat({frame, header_bytes(3, 8, 10)}));
        const pwd_policy_msg_stats before = pc->stats;
        EXPECT_EQ(read_msg(), 20) << "type " << type;
        // Compares the whole struct, so a change in any counter is noticed, errors included.
        EXPECT_EQ(std::memcmp(&pc->stats, &before, sizeof before), 0) << "type " << type;
        EXPECT_TRUE(rec.seen.empty());
        // The frame was consumed whole: the next one starts on its header.
        EXPECT_EQ(read_msg(), 8);
        ASSERT_EQ(rec.seen.size(), 1u);
        EXPECT_EQ(rec.seen[0].header.msg_id, 10u);
        // The next pass again expects an empty list before its second frame.
        rec.seen.clear();
    }
}

TEST_F(ClientReceive, type_0_is_counted_but_has_no_slot_to_dispatch_to)
{
    write_bytes(peer, header_bytes(0, 8, 9));
    EXPECT_EQ(read_msg(), 8);
    EXPECT_EQ(pc->stats.recv_cnt[0], 1u);
    EXPECT_TRUE(rec.seen.empty());
}

// A slot needs both a function and an argument before it is used. A callback registered with a
// null argument is thus skipped silently, although its messages are still counted.
TEST_F(ClientReceive, a_slot_with_argument_0_or_function_0_is_never_called)
{
    pwd_policy_client_set_callback(pc, 2, record_call, nullptr);
    pwd_policy_client_set_callback(pc, 3, nullptr, &rec);
    write_bytes(peer, concat({header_bytes(2, 8, 9), cfg_info_frame(10, 1, 2)}));
    EXPECT_EQ(read_msg(), 8);
    EXPECT_EQ(read_msg(), 16);
    EXPECT_TRUE(rec.seen.empty());
    EXPECT_EQ(pc->stats.recv_cnt[2], 1u);
    EXPECT_EQ(pc->stats.recv_cnt[3], 1u);
}

struct FailureCase {
    uint16_t type;
    int32_t expected;
};

class ClientCallbackFailure : public ClientReceive,
                              public ::testing::WithParamInterface<FailureCase> {};

// A negative callback result is logged for all three types but returned for type 2 alone. For
// types 1 and 3 read_msg returns 0, not the 8 bytes it read.
TEST_P(ClientCallbackFailure, only_a_failed_service_reply_reaches_the_transport)
{
    const FailureCase c = GetParam();
    rec.result = -3;
    write_bytes(peer, header_bytes(c.type, 8, 9));
    EXPECT_EQ(read_msg(), c.expected);
    EXPECT_EQ(rec.seen.size(), 1u);
    EXPECT_TRUE(logged("[PWD_POLICY_CLIENT_ERROR]: callback fail, ret = -3\n"));
}

INSTANTIATE_TEST_SUITE_P(Types, ClientCallbackFailure,
                         ::testing::Values(FailureCase{1, 0}, FailureCase{2, -3},
                                           FailureCase{3, 0}));

// Only the sign of the callback result matters here: 99 is dropped and the 16 bytes read are
// returned.
TEST_F(ClientReceive, a_positive_callback_result_still_returns_the_byte_count)
{
    rec.result = 99;
    write_bytes(peer, cfg_info_frame(9, 1, 2));
    EXPECT_EQ(read_msg(), 16);
}

TEST_F(ClientReceive, a_peer_that_closes_after_3_header_bytes_is_a_failed_header_read)
{
    write_bytes(peer, Bytes{0, 2, 0});
    peer_closes();
    EXPECT_EQ(read_msg(), PWD_POLICY_ERR_READ);
    EXPECT_EQ(pc->stats.recv_err, 1u);
    // Two lines for one failure: the read reports the socket and the 3 bytes it got, then read_msg
    // reports the code -12 that the read returned.
    ASSERT_EQ(test_log::texts().size(), 2u);
    EXPECT_TRUE(logged_prefix("[PWD_POLICY_CLIENT_ERROR]: read head fail, sock: " +
                              std::to_string(mc()->fd) + ", nbytes:3, error:"));
    EXPECT_EQ(test_log::texts()[1], "[PWD_POLICY_CLIENT_ERROR]: client read fail, nbytes = -12\n");
}

// Counting comes before the payload is read, so the message stays in recv_cnt[2] although no
// callback sees it. A failed payload read does not raise recv_err, unlike a failed header.
TEST_F(ClientReceive, a_peer_that_closes_after_a_header_leaves_the_message_counted)
{
    write_bytes(peer, header_bytes(2, 24, 9));
    peer_closes();
    EXPECT_EQ(read_msg(), PWD_POLICY_ERR_READ);
    EXPECT_EQ(pc->stats.recv_cnt[2], 1u);
    EXPECT_EQ(pc->stats.recv_err, 0u);
    EXPECT_TRUE(rec.seen.empty());
    EXPECT_TRUE(logged_prefix("[PWD_POLICY_CLIENT_ERROR]: readn fail, sock: " +
                              std::to_string(mc()->fd) + ", nbytes:0, error:"));
    EXPECT_TRUE(logged("[PWD_POLICY_CLIENT_ERROR]: client read fail, nbytes = -6\n"));
}

// The callback is called even though 11 of the 16 payload bytes are missing. The header still says
// 24, so a callback has to go by remain, here 5, and not by header.length.
TEST_F(ClientReceive, a_short_payload_is_delivered_with_the_count_actually_read)
{
    write_bytes(peer, concat({header_bytes(2, 24, 9), Bytes{1, 2, 3, 4, 5}}));
    peer_closes();
    EXPECT_EQ(read_msg(), 13);
    ASSERT_EQ(rec.seen.size(), 1u);
    EXPECT_EQ(rec.seen[0].remain, 5);
    EXPECT_EQ(rec.seen[0].header.length, 24);
    EXPECT_EQ(rec.seen[0].payload, (Bytes{1, 2, 3, 4, 5}));
}

TEST_F(ClientReceive, a_read_error_logs_the_descriptor_the_result_and_the_errno_text)
{
    // Forces the result and the errno, which a peer that merely closes its end would not produce.
    host_double::fail_next_readn(-1, ECONNRESET);
    EXPECT_EQ(read_raw(), PWD_POLICY_ERR_READ_HEAD);
    EXPECT_EQ(test_log::texts(),
              (std::vector<std::string>{"[PWD_POLICY_CLIENT_ERROR]: read head fail, sock: " +
                                        std::to_string(mc()->fd) + ", nbytes:-1, error:" +
                                        std::strerror(ECONNRESET) + "\n"}));
}

TEST_F(ClientReceive, null_or_unowned_message_clients_are_refused_without_a_log_line)
{
    // A message client whose second member is null, so no handler can be found through it.
    message_client stranger{-1, nullptr};
    pwd_policy_msg_header header{};
    EXPECT_EQ(pwd_policy_client_read_msg(nullptr, nullptr, 0), PWD_POLICY_ERR_PARAM);
    EXPECT_EQ(pwd_policy_client_read_msg(&stranger, nullptr, 0), PWD_POLICY_ERR_PARAM);
    EXPECT_EQ(pwd_policy_client_read_sync(nullptr, nullptr, 0, &header), PWD_POLICY_ERR_PARAM);
    EXPECT_EQ(pwd_policy_client_read_sync(&stranger, nullptr, 0, &header), PWD_POLICY_ERR_PARAM);
    EXPECT_EQ(pwd_policy_client_read_sync(mc(), nullptr, mc()->fd, nullptr), PWD_POLICY_ERR_PARAM);
    EXPECT_EQ(pwd_policy_client_read(nullptr, 0), PWD_POLICY_ERR_PARAM);
    EXPECT_TRUE(test_log::lines().empty());
    // The refusal comes before any action on the transport, also in read_sync, which disconnects
    // when a read fails.
    EXPECT_EQ(host_double::count("message_client_disconnect"), 0u);
}

// The frame itself can be read without the client object; the missing pointer is noticed when the
// callback is to be looked up.
TEST_F(ClientReceive, a_handler_without_its_client_object_is_reported_at_dispatch)
{
    write_bytes(peer, header_bytes(2, 8, 9));
    pwd_policy_client *saved = pc->handler->pc;
    pc->handler->pc = nullptr;
    const int32_t ret = read_msg();
    // Put back before the checks, so that the fixture can still take the client down in the normal
    // way.
    saved->handler->pc = saved;
    EXPECT_EQ(ret, PWD_POLICY_ERR_PARAM);
    EXPECT_TRUE(logged("[PWD_POLICY_CLIENT_ERROR]: client read msg pc is null!\n"));
    EXPECT_TRUE(rec.seen.empty());
}

// ---- pwd_policy_client_read_sync ----

TEST_F(ClientReceive, read_sync_returns_the_header_and_leaves_the_payload_without_dispatch)
{
    write_bytes(peer, cfg_info_frame(0x55, 7, -1));
    pwd_policy_msg_header header{};
    EXPECT_EQ(pwd_policy_client_read_sync(mc(), nullptr, mc()->fd, &header), 16);
    EXPECT_EQ(header.type, 3);
    EXPECT_EQ(header.length, 16);
    EXPECT_EQ(header.msg_id, 0x55u);
    // Here the cursor is already behind the header and the count covers just the payload, 16 - 8 =
    // 8, ready for the caller to decode.
    EXPECT_EQ(cursor(), buf() + 8);
    EXPECT_EQ(remain(), 8);
    pwd_policy_msg_cfg_info info{};
    // Copies, so that decoding does not move the buffer's own cursor and count.
    uint8_t *c = pc->handler->recv_buf.cursor;
    uint16_t r = pc->handler->recv_buf.remain;
    EXPECT_EQ(pwd_policy_decode_msg_cfg_info(&c, &r, &info), 8);
    EXPECT_EQ(info.msg_type, 7);
    EXPECT_EQ(info.msg_value, -1);
    // Type 3 has a recorder installed, so an empty list proves that nothing was dispatched.
    EXPECT_TRUE(rec.seen.empty());
    EXPECT_TRUE(test_log::lines().empty()) << "read_sync writes no lines of its own";
    EXPECT_EQ(pc->stats.recv_cnt[3], 1u);
}

// A failed synchronous read does not leave the connection open: it asks the transport to
// disconnect, and that puts the client into its reconnect wait.
TEST_F(ClientReceive, read_sync_ends_the_connection_when_the_read_fails)
{
    write_bytes(peer, Bytes{0, 2, 0});
    peer_closes();
    pwd_policy_msg_header header{};
    EXPECT_EQ(pwd_policy_client_read_sync(mc(), nullptr, mc()->fd, &header), PWD_POLICY_ERR_READ);
    EXPECT_EQ(host_double::count("message_client_disconnect"), 1u);
    EXPECT_EQ(pc->stats.recv_err, 1u);
    // The transport reported the disconnect: the client now waits to reconnect.
    EXPECT_EQ(pc->handler->connected, 0);
    EXPECT_NE(pc->reconnect_event.armed, 0u);
}

} // namespace
