// Client send path: byte-exact frames on a real socket peer, message ids,
// the length bound, write failures and their counters.
#include "client/client_fixture.h"

#include <cstring>

namespace {

using namespace client_test;

// Each test starts connected, after the registration has used message id 1, so the first frame a
// test sends carries id 2. The log is emptied to allow comparisons of its whole content.
class ClientSend : public ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        make_client();
        peer = connect_and_drain();
        test_log::clear();
    }

    pwd_policy_client_handler *h() const { return pc->handler; }
    // Returns a copy, which later sends cannot change; tests compare it with the live counters.
    pwd_policy_msg_stats stats_now() const { return pc->stats; }

    int peer = -1;
};

// The largest positive value and -1 check both ends of the signed field. In the log the type
// 0x01020304 appears in decimal, as 16909060.
TEST_F(ClientSend, a_cfg_info_message_is_16_exact_bytes_and_ids_run_on)
{
    EXPECT_EQ(pwd_policy_client_send_cfg_info_msg(pc, 7, -1), 0);
    EXPECT_EQ(pwd_policy_client_send_cfg_info_msg(pc, 0x01020304, 0x7FFFFFFF), 0);
    expect_received(peer, concat({cfg_info_frame(2, 7, -1),
                                  cfg_info_frame(3, 0x01020304, 0x7FFFFFFF)}));
    EXPECT_EQ(pc->stats.send_cnt[3], 2u);
    EXPECT_EQ(pc->stats.send_err, 0u);
    EXPECT_EQ(test_log::texts(),
              (std::vector<std::string>{
                  "[PWD_POLICY_CLIENT_MSG]: pwd policy cfg_info msg_type(7), msg_value(-1).\n",
                  "[PWD_POLICY_CLIENT_MSG]: client send message success\n",
                  "[PWD_POLICY_CLIENT_MSG]: pwd policy cfg_info msg_type(16909060), "
                  "msg_value(2147483647).\n",
                  "[PWD_POLICY_CLIENT_MSG]: client send message success\n"}));
}

TEST_F(ClientSend, send_message_frames_the_payload_already_in_the_buffer)
{
    const uint8_t payload[] = {0xDE, 0xAD, 0xBE};
    // The first 8 bytes are left free because the send writes the header there. The payload length
    // passed in does not include them: 3 bytes give a frame of 11.
    std::memcpy(h()->send_buf.buf + 8, payload, sizeof payload);
    uint32_t id = 0;
    EXPECT_EQ(pwd_policy_client_send_message(h(), 0, sizeof payload, &id), 0);
    EXPECT_EQ(id, 2u);
    expect_received(peer, concat({header_bytes(0, 11, 2), Bytes(payload, payload + 3)}));
    EXPECT_EQ(pc->stats.send_cnt[0], 1u);
    // The send path keeps its own cursor.
    EXPECT_EQ(h()->send_buf.cursor, h()->send_buf.buf);
    EXPECT_EQ(h()->send_buf.remain, 0);
}

TEST_F(ClientSend, a_null_id_pointer_still_sends_and_counts)
{
    EXPECT_EQ(pwd_policy_client_send_message(h(), 2, 0, nullptr), 0);
    expect_received(peer, header_bytes(2, 8, 2));
    EXPECT_EQ(pc->stats.send_cnt[2], 1u);
}

// Starts two steps before the wrap: 4294967294 is followed by 4294967295, and the next id skips 0
// and becomes 1.
TEST_F(ClientSend, the_id_after_4294967295_is_1_never_0)
{
    h()->last_msg_id = 0xFFFFFFFEu;
    uint32_t id = 0;
    ASSERT_EQ(pwd_policy_client_send_message(h(), 3, 0, &id), 0);
    EXPECT_EQ(id, 0xFFFFFFFFu);
    ASSERT_EQ(pwd_policy_client_send_message(h(), 3, 0, &id), 0);
    EXPECT_EQ(id, 1u);
    expect_received(peer, concat({header_bytes(3, 8, 0xFFFFFFFFu), header_bytes(3, 8, 1)}));
}

// Nothing is logged, not even by the configuration call, which checks its client before it writes
// its first line.
TEST_F(ClientSend, a_null_handler_is_refused)
{
    EXPECT_EQ(pwd_policy_client_send_message(nullptr, 3, 0, nullptr), PWD_POLICY_ERR_PARAM);
    EXPECT_EQ(pwd_policy_client_send_service(nullptr), PWD_POLICY_ERR_PARAM);
    EXPECT_EQ(pwd_policy_client_send_cfg_info_msg(nullptr, 1, 2), PWD_POLICY_ERR_PARAM);
    EXPECT_TRUE(test_log::lines().empty());
}

// The type is checked first, so the refusal leaves no trace: the caller's id variable keeps 77,
// the last id stays 1 and no counter moves.
TEST_F(ClientSend, a_type_above_3_is_refused_before_it_uses_an_id_or_a_byte)
{
    const pwd_policy_msg_stats before = stats_now();
    uint32_t id = 77;
    for (uint16_t type : {uint16_t{4}, uint16_t{5}, uint16_t{0xFFFF}}) {
        EXPECT_EQ(pwd_policy_client_send_message(h(), type, 0, &id), PWD_POLICY_ERR_PARAM);
    }
    EXPECT_EQ(id, 77u);
    EXPECT_EQ(h()->last_msg_id, 1u);
    EXPECT_EQ(std::memcmp(&pc->stats, &before, sizeof before), 0);
    EXPECT_TRUE(nothing_pending(peer));
    EXPECT_TRUE(test_log::lines().empty());
}

TEST_F(ClientSend, a_handler_that_is_not_connected_sends_nothing_and_keeps_its_id)
{
    // Clears just the flag and leaves the socket open, so bytes sent by mistake would still reach
    // the peer and be seen there.
    h()->connected = 0;
    const pwd_policy_msg_stats before = stats_now();
    EXPECT_EQ(pwd_policy_client_send_message(h(), 3, 0, nullptr), PWD_POLICY_ERR_NOT_CONNECTED);
    EXPECT_EQ(pwd_policy_client_send_service(h()), PWD_POLICY_ERR_NOT_CONNECTED);
    EXPECT_EQ(pwd_policy_client_send_cfg_info_msg(pc, 5, 6), PWD_POLICY_ERR_NOT_CONNECTED);
    EXPECT_EQ(h()->last_msg_id, 1u);
    EXPECT_EQ(std::memcmp(&pc->stats, &before, sizeof before), 0);
    EXPECT_TRUE(nothing_pending(peer));
    // The low-level send and the service send are silent in this state. Both lines come from the
    // configuration call, which logs the message before it tries to send and the error -9
    // afterwards.
    EXPECT_EQ(test_log::texts(),
              (std::vector<std::string>{
                  "[PWD_POLICY_CLIENT_MSG]: pwd policy cfg_info msg_type(5), msg_value(6).\n",
                  "[PWD_POLICY_CLIENT_ERROR]: send cfg info message fail, ret(-9).\n"}));
}

// 1016 is the 1024-byte frame limit less the 8-byte header; the last byte is checked to show that
// the payload was not cut.
TEST_F(ClientSend, the_largest_payload_1016_gives_a_1024_byte_frame)
{
    std::memset(h()->send_buf.buf + 8, 0xA5, 1016);
    EXPECT_EQ(pwd_policy_client_send_message(h(), 3, 1016, nullptr), 0);
    const Bytes got = read_bytes(peer, 1024);
    ASSERT_EQ(got.size(), 1024u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 8), header_bytes(3, 1024, 2));
    EXPECT_EQ(got[1023], 0xA5);
    EXPECT_TRUE(nothing_pending(peer));
}

struct OversizeCase {
    uint16_t payload_len;
    // Payload length plus 8, held in more than 16 bits because 65528 + 8 is already 65536.
    unsigned logged_len;
};

class ClientSendOversize : public ClientSend, public ::testing::WithParamInterface<OversizeCase> {};

// The length is checked after the id has been taken. The refused frame uses up id 2 without
// sending it, so the next frame carries 3; neither send_err nor any other counter changes.
TEST_P(ClientSendOversize, a_frame_over_1024_bytes_is_refused_but_uses_its_id)
{
    const OversizeCase c = GetParam();
    const pwd_policy_msg_stats before = stats_now();
    EXPECT_EQ(pwd_policy_client_send_message(h(), 3, c.payload_len, nullptr), PWD_POLICY_ERR_FAIL);
    EXPECT_EQ(std::memcmp(&pc->stats, &before, sizeof before), 0);
    EXPECT_TRUE(nothing_pending(peer));
    EXPECT_EQ(test_log::texts(),
              (std::vector<std::string>{"[PWD_POLICY_CLIENT_ERROR]: msg len(" +
                                        std::to_string(c.logged_len) + ") > MAX\n"}));
    uint32_t id = 0;
    ASSERT_EQ(pwd_policy_client_send_message(h(), 3, 0, &id), 0);
    EXPECT_EQ(id, 3u);
}

// 65528 and above would wrap to a short frame in 16 bits.
INSTANTIATE_TEST_SUITE_P(Lengths, ClientSendOversize,
                         ::testing::Values(OversizeCase{1017, 1025}, OversizeCase{65528, 65536},
                                           OversizeCase{65535, 65543}));

// The id variable is written on success only, while the id itself is spent before the write. The
// frame is 8 + 8 = 16 bytes, and anything less than that written is an error.
TEST_F(ClientSend, a_short_write_counts_an_error_uses_the_id_and_leaves_the_id_variable)
{
    host_double::short_next_writen(5);
    uint32_t id = 77;
    EXPECT_EQ(pwd_policy_client_send_message(h(), 3, 8, &id), PWD_POLICY_ERR_WRITE);
    EXPECT_EQ(id, 77u);
    EXPECT_EQ(pc->stats.send_err, 1u);
    EXPECT_EQ(pc->stats.send_cnt[3], 0u);
    EXPECT_EQ(test_log::texts(),
              (std::vector<std::string>{"[PWD_POLICY_CLIENT_ERROR]: writen len(16) fail, ret = 5\n"}));
    // The 5 bytes did go out and are taken off here. The client neither withdraws them nor closes
    // the connection.
    EXPECT_EQ(read_bytes(peer, 5).size(), 5u);
    // Still connected: the next send goes out at once with the next id.
    EXPECT_EQ(h()->connected, 1);
    ASSERT_EQ(pwd_policy_client_send_message(h(), 3, 0, &id), 0);
    EXPECT_EQ(id, 3u);
}

// A result of -1 and one of 0 are both treated as failed writes and returned unchanged by the two
// callers. Each attempt spends an id, so the last id goes from 1 to 3.
TEST_F(ClientSend, a_failed_write_passes_through_send_service_and_cfg_info)
{
    host_double::short_next_writen(-1);
    EXPECT_EQ(pwd_policy_client_send_service(h()), PWD_POLICY_ERR_WRITE);
    host_double::short_next_writen(0);
    EXPECT_EQ(pwd_policy_client_send_cfg_info_msg(pc, 1, 1), PWD_POLICY_ERR_WRITE);
    EXPECT_EQ(pc->stats.send_err, 2u);
    EXPECT_EQ(h()->last_msg_id, 3u);
    // The service send adds no line of its own, whereas the configuration call adds one before and
    // one after the failed write.
    EXPECT_EQ(test_log::texts(),
              (std::vector<std::string>{
                  "[PWD_POLICY_CLIENT_ERROR]: writen len(24) fail, ret = -1\n",
                  "[PWD_POLICY_CLIENT_MSG]: pwd policy cfg_info msg_type(1), msg_value(1).\n",
                  "[PWD_POLICY_CLIENT_ERROR]: writen len(16) fail, ret = 0\n",
                  "[PWD_POLICY_CLIENT_ERROR]: send cfg info message fail, ret(-11).\n"}));
    EXPECT_TRUE(nothing_pending(peer));
}

// This check comes after the id is taken, unlike those for the type and the connected flag, so the
// last id moves to 2 although nothing is sent.
TEST_F(ClientSend, a_handler_without_a_message_client_is_refused_after_taking_an_id)
{
    message_client *saved = h()->msg_client;
    h()->msg_client = nullptr;
    EXPECT_EQ(pwd_policy_client_send_message(h(), 3, 0, nullptr), PWD_POLICY_ERR_PARAM);
    // Restored before the checks, because the teardown needs the handler complete.
    h()->msg_client = saved;
    EXPECT_EQ(h()->last_msg_id, 2u);
    EXPECT_TRUE(nothing_pending(peer));
}

// Uses the base fixture, since the client must be created but not started and so has no handler
// yet. That is a parameter error and gets no failure line, unlike a handler that exists but is not
// connected.
TEST_F(ClientTest, cfg_info_without_a_handler_logs_only_its_first_line)
{
    pc = pwd_policy_client_create(host_double::master());
    ASSERT_NE(pc, nullptr);
    EXPECT_EQ(pwd_policy_client_send_cfg_info_msg(pc, 1, 2), PWD_POLICY_ERR_PARAM);
    EXPECT_EQ(test_log::texts(),
              (std::vector<std::string>{
                  "[PWD_POLICY_CLIENT_MSG]: pwd policy cfg_info msg_type(1), msg_value(2).\n"}));
}

} // namespace
