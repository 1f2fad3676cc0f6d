// The send path and write queue on real sockets: direct writes, short
// writes and EAGAIN queuing, draining one frame per write-ready event, hard
// errors, the queue bound, and freeing an entry with frames still queued.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "server_harness.h"
#include "support/log_capture.h"
#include "syscall_faults.h"

namespace {

// The second value, 0xFFFF, must not reach the wire: the expected body below has 0, 0 in that
// place.
const pwd_policy_service kReply = {1, 0xFFFF, 7, 3, 1};
// Sixteen bytes in network byte order. With the 8-byte header they make the 24-byte frame the
// tests expect.
const std::vector<uint8_t> kReplyBody = {0, 1, 0, 0, 0, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0, 1};

// Each test works on one accepted connection, with the entry on the server's side and a plain
// socket as its peer. Write events run only when a test fires them, so the queue can be examined
// between steps.
class Send : public ServerHarness {
protected:
    void SetUp() override
    {
        ServerHarness::SetUp();
        link_ = &accept_link();
        // Drops the lines logged while connecting, since several tests compare the whole log.
        test_log::clear();
    }
    pwd_policy_mse *mse() { return link_->mse(); }
    int peer() { return link_->peer; }
    int32_t send_reply(uint32_t msg_id) { return pwd_policy_server_send_service(mse(), msg_id, &kReply); }
    // The length given to frame counts the header: 8 + 16 = 24 bytes.
    std::vector<uint8_t> reply_frame(uint32_t msg_id) { return frame(2, 24, msg_id, kReplyBody); }
    // Fills the socket so the next write meets EAGAIN.
    void block_socket() { fill_socket(link_->me.fd); }
    // Reads away everything waiting at the peer, so later reads see only frames written after this
    // point.
    void unblock_socket() { drain(peer()); }
    // Walks the list itself rather than trusting queued_frames, so tests can check one against the
    // other. The list is circular and its head inside the entry doubles as the end marker; an
    // empty queue points back to it at once.
    size_t queue_length()
    {
        size_t n = 0;
        auto *sentinel = reinterpret_cast<pwd_policy_queue_node *>(&mse()->write_queue);
        for (auto *node = mse()->write_queue.next; node != sentinel; node = node->next) {
            n++;
        }
        return n;
    }
    // Only meaningful while the queue holds a frame. On an empty queue this is the end marker,
    // which has no frame fields to read.
    pwd_policy_queue_node *head() { return mse()->write_queue.next; }
    tavo_thread *event() { return &mse()->write_event; }

    Link *link_ = nullptr;
};

// The direct path: with an empty queue and a writable socket the frame goes out inside the call,
// so nothing is queued and no write event is armed.
TEST_F(Send, service_reply_is_written_at_once_and_counted)
{
    EXPECT_EQ(send_reply(77), 0);
    EXPECT_EQ(read_exact(peer(), 24), reply_frame(77));
    EXPECT_EQ(mse()->stats.send_cnt[2], 1u);
    EXPECT_EQ(mse()->last_sent_type, 2);
    EXPECT_EQ(queue_length(), 0u);
    EXPECT_FALSE(host_double::is_armed(event()));
    EXPECT_EQ(logs(), std::vector<std::string>{
                          "[PWD_POLICY_SERVER_MSG]: server send success, msg_id(77).\n"});
}


// Send supplies the connection and the second base supplies the message type, as TEST_P needs.
class CfgReply : public Send, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(CfgReply, carries_the_callers_type_and_counts_under_it)
{
    const pwd_policy_msg_cfg_info info = {7, -1};
    EXPECT_EQ(pwd_policy_server_send_cfg_info_reply(mse(), 5, &info, GetParam()), 0);
    // The type lands in the header, while the record's own 7 and -1 form the body; -1 is sent as
    // four 0xFF bytes.
    EXPECT_EQ(read_exact(peer(), 16),
              frame(static_cast<uint16_t>(GetParam()), 16, 5, {0, 0, 0, 7, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(mse()->stats.send_cnt[GetParam()], 1u);
    EXPECT_EQ(mse()->last_sent_type, GetParam());
}

// These are all the accepted types; the next test shows that 4 is refused.
INSTANTIATE_TEST_SUITE_P(Send, CfgReply, ::testing::Values(0u, 1u, 2u, 3u));

TEST_F(Send, type_above_three_is_refused_before_anything_is_written)
{
    const pwd_policy_msg_cfg_info info = {1, 2};
    // Marks the first body byte, just behind the 8-byte header. Encoding a record whose type is 1
    // would overwrite it with 0, so the mark shows whether the check came before the encoding.
    mse()->send_buf.buf[8] = 0x5A;
    EXPECT_EQ(pwd_policy_server_send_message(mse(), 4, 1, 8), PWD_POLICY_ERR_PARAM);
    EXPECT_EQ(pwd_policy_server_send_cfg_info_reply(mse(), 1, &info, 4), PWD_POLICY_ERR_PARAM);
    // Cut to 16 bits this would be 2, an accepted type, so the check has to look at the full
    // value.
    EXPECT_EQ(pwd_policy_server_send_cfg_info_reply(mse(), 1, &info, 0x10002), PWD_POLICY_ERR_PARAM);
    EXPECT_EQ(mse()->send_buf.buf[8], 0x5A) << "no body was encoded";
    EXPECT_EQ(pending_bytes(peer()), 0u);
    EXPECT_EQ(syscall_faults::send_calls(), 0);
    const pwd_policy_msg_stats zero{};
    // Compares the whole block, so a refused call may not touch any counter, error counters
    // included.
    EXPECT_EQ(std::memcmp(&mse()->stats, &zero, sizeof zero), 0);
    EXPECT_TRUE(logs().empty());
}

TEST_F(Send, missing_entry_or_record_is_refused)
{
    const pwd_policy_msg_cfg_info info = {1, 2};
    EXPECT_EQ(pwd_policy_server_send_message(nullptr, 2, 1, 16), PWD_POLICY_ERR_PARAM);
    EXPECT_EQ(pwd_policy_server_send_service(nullptr, 1, &kReply), PWD_POLICY_ERR_PARAM);
    EXPECT_EQ(pwd_policy_server_send_cfg_info_reply(nullptr, 1, &info, 3), PWD_POLICY_ERR_PARAM);
    EXPECT_EQ(pwd_policy_server_send_service(mse(), 1, nullptr), PWD_POLICY_ERR_PARAM);
    EXPECT_EQ(pwd_policy_server_send_cfg_info_reply(mse(), 1, nullptr, 3), PWD_POLICY_ERR_PARAM);
    EXPECT_EQ(syscall_faults::send_calls(), 0);
}

// A zero length is not an error to the caller: the result is 0, and the log line is the only
// trace.
TEST_F(Send, empty_body_sends_nothing)
{
    EXPECT_EQ(pwd_policy_server_send_message(mse(), 2, 1, 0), 0);
    EXPECT_EQ(syscall_faults::send_calls(), 0);
    EXPECT_EQ(logs(), std::vector<std::string>{"[PWD_POLICY_SERVER_ERROR]: message len is 0\n"});
}

TEST_F(Send, body_of_1017_bytes_is_refused_and_1016_bytes_make_a_full_frame)
{
    // The limit applies to header and body together: 1017 + 8 = 1025 is one byte over 1024.
    EXPECT_EQ(pwd_policy_server_send_message(mse(), 3, 1, 1017), PWD_POLICY_ERR_LENGTH);
    // 65535 + 8 must come to 65543. In 16 bits the sum would wrap to 7 and pass the length check.
    EXPECT_EQ(pwd_policy_server_send_message(mse(), 3, 1, 65535), PWD_POLICY_ERR_LENGTH);
    EXPECT_EQ(syscall_faults::send_calls(), 0);
    EXPECT_EQ(queue_length(), 0u);
    EXPECT_EQ(logs(), (std::vector<std::string>{
                          "[PWD_POLICY_SERVER_ERROR]: heaer length(1025) fail.\n",
                          "[PWD_POLICY_SERVER_ERROR]: heaer length(65543) fail.\n"}));

    std::vector<uint8_t> body(1016, 0x3C);
    // send_message takes the body from the entry's own buffer, where it has to stand behind the
    // room left for the header.
    std::copy(body.begin(), body.end(), mse()->send_buf.buf + 8);
    EXPECT_EQ(pwd_policy_server_send_message(mse(), 3, 9, 1016), 0);
    EXPECT_EQ(read_exact(peer(), 1024), frame(3, 1024, 9, body));
    // After a send the buffer is ready for the next body: the cursor is back behind the header and
    // 1024 - 8 = 1016 bytes remain.
    EXPECT_EQ(mse()->send_buf.cursor, mse()->send_buf.buf + 8);
    EXPECT_EQ(mse()->send_buf.remain, 1016);
}

TEST_F(Send, short_write_queues_the_rest_and_the_next_event_finishes_it)
{
    // Ten of the 24 bytes go out, so the queue has to carry the other 14.
    syscall_faults::cut_next_send(10);
    EXPECT_EQ(send_reply(4), 0);
    EXPECT_EQ(logs(), std::vector<std::string>{"[PWD_POLICY_SERVER_MSG]: sock length fail, "
                                               "nbytes(10) != total_len(24).\n"});
    ASSERT_EQ(queue_length(), 1u);
    // The node keeps the length of the whole frame and sent marks how far it got, so the next
    // write starts at byte 10.
    EXPECT_EQ(head()->len, 24);
    EXPECT_EQ(head()->sent, 10);
    EXPECT_EQ(head()->type, 2u);
    EXPECT_EQ(mse()->queued_frames, 1u);
    // A frame is counted when its last byte is written, not when it is queued.
    EXPECT_EQ(mse()->stats.send_cnt[2], 0u);
    ASSERT_TRUE(host_double::is_armed(event()));
    // The event leads back to the entry and its socket, which is how the event function finds the
    // queue to drain.
    EXPECT_EQ(event()->arg, mse());
    EXPECT_EQ(event()->fd, link_->me.fd);
    EXPECT_EQ(event()->master, server_.master);
    EXPECT_EQ(host_double::scheduler().last_name, "pwd_policy_srv_w");

    EXPECT_EQ(host_double::fire(event()), 0);
    // The peer reads one unbroken frame, although it was written in two pieces.
    EXPECT_EQ(read_exact(peer(), 24), reply_frame(4));
    EXPECT_EQ(mse()->stats.send_cnt[2], 1u);
    EXPECT_EQ(mse()->last_sent_type, 0) << "only a direct write sets it";
    EXPECT_EQ(queue_length(), 0u);
    EXPECT_EQ(mse()->queued_frames, 0u);
    EXPECT_EQ(mse()->queued_bytes, 0u);
    EXPECT_FALSE(host_double::is_armed(event()));
}

TEST_F(Send, full_socket_queues_the_whole_frame)
{
    block_socket();
    EXPECT_EQ(send_reply(4), 0);
    EXPECT_EQ(logs(), std::vector<std::string>{
                          "[PWD_POLICY_SERVER_MSG]: sock write fail, pwd policy server enqueue.\n"});
    ASSERT_EQ(queue_length(), 1u);
    EXPECT_EQ(head()->sent, 0);
    EXPECT_TRUE(host_double::is_armed(event()));

    // Still full: the event changes nothing and waits again.
    EXPECT_EQ(host_double::fire(event()), 0);
    EXPECT_EQ(queue_length(), 1u);
    EXPECT_TRUE(host_double::is_armed(event()));

    unblock_socket();
    EXPECT_EQ(host_double::fire(event()), 0);
    EXPECT_EQ(read_exact(peer(), 24), reply_frame(4));
    EXPECT_EQ(mse()->stats.send_cnt[2], 1u);
}

TEST_F(Send, interrupted_write_queues_the_whole_frame)
{
    // An interrupted write is not retried on the spot. It is treated like a full socket, with
    // nothing sent and the whole frame queued.
    syscall_faults::fail_next_send(EINTR);
    EXPECT_EQ(send_reply(4), 0);
    ASSERT_EQ(queue_length(), 1u);
    EXPECT_EQ(head()->sent, 0);
}

TEST_F(Send, later_sends_queue_behind_without_a_write_and_drain_one_per_event)
{
    block_socket();
    ASSERT_EQ(send_reply(1), 0);
    unblock_socket(); // the socket could take the next frame now
    // The first send already tried a write, so the count is taken here and must not grow with the
    // second one. Writing frame 2 directly would put it ahead of frame 1.
    const int writes = syscall_faults::send_calls();
    test_log::clear();
    EXPECT_EQ(send_reply(2), 0);
    EXPECT_EQ(syscall_faults::send_calls(), writes) << "no write is tried behind a queue";
    EXPECT_EQ(logs(), std::vector<std::string>{"[PWD_POLICY_SERVER_MSG]: pwd policy server "
                                               "enqueue.\n"});
    EXPECT_EQ(queue_length(), 2u);
    // The second frame finds the event already pending and does not arm it again.
    EXPECT_EQ(host_double::scheduler().insert_write_calls, 1) << "armed once";

    EXPECT_EQ(host_double::fire(event()), 0);
    EXPECT_EQ(read_exact(peer(), 24), reply_frame(1));
    EXPECT_EQ(pending_bytes(peer()), 0u) << "one frame per event";
    EXPECT_TRUE(host_double::is_armed(event()));

    EXPECT_EQ(host_double::fire(event()), 0);
    EXPECT_EQ(read_exact(peer(), 24), reply_frame(2));
    // With the last frame gone there is nothing to wait for, so the event stays off.
    EXPECT_FALSE(host_double::is_armed(event()));
    EXPECT_EQ(mse()->stats.send_cnt[2], 2u);
}

TEST_F(Send, partial_write_from_the_queue_keeps_the_node_at_the_head)
{
    block_socket();
    ASSERT_EQ(send_reply(1), 0);
    unblock_socket();
    // The event writes 5 bytes and the frame keeps its place. The next event sends the other 19,
    // and only then is the frame counted.
    syscall_faults::cut_next_send(5);
    EXPECT_EQ(host_double::fire(event()), 0);
    EXPECT_EQ(head()->sent, 5);
    EXPECT_TRUE(host_double::is_armed(event()));
    EXPECT_EQ(host_double::fire(event()), 0);
    EXPECT_EQ(read_exact(peer(), 24), reply_frame(1));
    EXPECT_EQ(mse()->stats.send_cnt[2], 1u);
}

TEST_F(Send, vanished_peer_fails_a_direct_write_without_a_signal)
{
    close(link_->peer);
    // The descriptor is closed already, so the link must not go on naming it.
    link_->peer = -1;
    // Writing to a closed peer normally raises SIGPIPE, which would kill the test process. Getting
    // an error code back shows the signal is suppressed.
    EXPECT_EQ(send_reply(1), PWD_POLICY_ERR_WRITE);
    EXPECT_EQ(mse()->stats.send_err, 1u);
    // A hard error drops the frame, since waiting for the socket would not help.
    EXPECT_EQ(queue_length(), 0u);
    EXPECT_EQ(logs(), std::vector<std::string>{"[PWD_POLICY_SERVER_ERROR]: sock write fail, ret = "
                                               "-1.\n"});
}

// No byte of the head frame has been sent, so dropping it leaves the stream at a frame boundary
// and the frame behind it can stay.
TEST_F(Send, hard_error_in_the_event_drops_only_the_head_frame)
{
    block_socket();
    ASSERT_EQ(send_reply(1), 0);
    ASSERT_EQ(send_reply(2), 0);
    close(link_->peer);
    link_->peer = -1;

    EXPECT_EQ(host_double::fire(event()), PWD_POLICY_ERR_WRITE);
    EXPECT_EQ(mse()->stats.send_err, 1u);
    ASSERT_EQ(queue_length(), 1u);
    // Byte 7 is the last of the header and holds the low byte of the message id, so this is the
    // frame sent with id 2.
    EXPECT_EQ(head()->buf[7], 2) << "the frame behind stays queued";
    EXPECT_EQ(mse()->queued_frames, 1u);
    EXPECT_FALSE(host_double::is_armed(event())) << "stalled until the next send";

    // This send queues behind the waiting frame and, finding no event pending, arms it again.
    EXPECT_EQ(send_reply(3), 0);
    EXPECT_EQ(queue_length(), 2u);
    EXPECT_TRUE(host_double::is_armed(event()));
}

// Unlike the test before, 5 bytes of the head frame are already out. Following them with another
// frame would make the peer read its bytes as the rest of the first, so the connection has to end.
TEST_F(Send, hard_error_after_part_of_the_head_frame_ends_the_stream)
{
    block_socket();
    ASSERT_EQ(send_reply(1), 0);
    ASSERT_EQ(send_reply(2), 0);
    unblock_socket();
    syscall_faults::cut_next_send(5);
    ASSERT_EQ(host_double::fire(event()), 0);
    ASSERT_EQ(head()->sent, 5);

    // ENOBUFS does not mean "try again later" here: the event function treats it as a hard error.
    syscall_faults::fail_next_send(ENOBUFS);
    EXPECT_EQ(host_double::fire(event()), PWD_POLICY_ERR_WRITE);
    EXPECT_EQ(mse()->stats.send_err, 1u);
    // Whatever comes next, the peer reads the five cut bytes and then the
    // end of the stream, never the next frame's bytes joined to them.
    EXPECT_EQ(send_reply(3), 0);
    // Lets any remaining events run, so bytes wrongly sent after the cut would show up at the
    // peer.
    while (host_double::is_armed(event())) {
        host_double::fire(event());
    }
    EXPECT_EQ(read_exact(peer(), 5).size(), 5u);
    pollfd p{peer(), POLLIN, 0};
    // Waits with a limit first, so a missing end of stream fails the test instead of blocking the
    // read for good.
    ASSERT_EQ(poll(&p, 1, 1000), 1) << "no end of stream within 1 s";
    char byte = 0;
    EXPECT_EQ(read(peer(), &byte, 1), 0) << "end of stream";
}

TEST_F(Send, event_function_refuses_a_null_record_and_leaves_an_empty_queue_idle)
{
    EXPECT_EQ(pwd_policy_server_dequeue(nullptr), PWD_POLICY_ERR_PARAM);
    // A separate record stands in for the entry's own event, so the call does not depend on
    // anything having been armed. The empty queue gives 0 and arms nothing.
    tavo_thread ev{};
    ev.arg = mse();
    ev.fd = link_->me.fd;
    EXPECT_EQ(pwd_policy_server_dequeue(&ev), 0);
    EXPECT_EQ(host_double::scheduler().insert_write_calls, 0);
}

TEST_F(Send, failed_arming_leaves_the_frame_queued)
{
    host_double::scheduler().insert_write_result = -5;
    block_socket();
    // The sender still gets 0: the frame is safely in the queue even though no event is pending to
    // drain it.
    EXPECT_EQ(send_reply(1), 0);
    EXPECT_EQ(queue_length(), 1u);
    EXPECT_EQ(logs().back(), "[PWD_POLICY_SERVER_ERROR]: thread insert write fail, ret(-5)!\n");

    // The next send arms it again; when re-arming from the event fails, it says so.
    host_double::scheduler().insert_write_result = 0;
    EXPECT_EQ(send_reply(2), 0);
    ASSERT_TRUE(host_double::is_armed(event()));
    // Set after the event is armed, so the failure hits the event function's own attempt: it
    // writes frame 1, then cannot arm for frame 2. Its log text differs from the one for a failed
    // arming by a send.
    host_double::scheduler().insert_write_result = -5;
    unblock_socket();
    EXPECT_EQ(host_double::fire(event()), 0);
    EXPECT_EQ(queue_length(), 1u);
    EXPECT_EQ(logs().back(), "[PWD_POLICY_SERVER_ERROR]: thread intsert write fail, ret(-5)!\n");
}

// Whether a 1024-byte frame is queued first, so the next one needs a block
// of its own: the first block of a queue, or a later one, cannot be had.
class AllocationFailure : public Send, public ::testing::WithParamInterface<bool> {};

TEST_P(AllocationFailure, ends_the_connection_instead_of_dropping_an_unstarted_frame)
{
    block_socket();
    std::fill(mse()->send_buf.buf + 8, mse()->send_buf.buf + 1024, 0x11);
    if (GetParam()) {
        // A body of 1016 bytes makes a full 1024-byte frame, which is queued while allocation
        // still works.
        ASSERT_EQ(pwd_policy_server_send_message(mse(), 3, 1, 1016), 0);
        ASSERT_EQ(queue_length(), 1u);
    }
    // Set only now, so the frame queued above is not affected and the failure meets the second
    // send.
    syscall_faults::fail_malloc(0);
    EXPECT_EQ(pwd_policy_server_send_message(mse(), 3, 2, 1016), 0) << "the sender's result";
    EXPECT_EQ(queue_length(), 0u);
    EXPECT_EQ(mse()->stats.send_err, 1u);
    EXPECT_EQ(queue_stats().unqueued_closes, 1u);
    // Ending the connection releases the queue, so the total is 0 even when a frame was held
    // before.
    EXPECT_EQ(queue_stats().queued_total, 0u);
    EXPECT_NE(mse()->queue_flags & PWD_POLICY_QUEUE_CLOSING, 0u);
    const std::vector<std::string> lines = logs();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[PWD_POLICY_SERVER_ERROR]: malloc queue fail\n"),
              lines.end());
    EXPECT_TRUE(stream_ended(peer())) << "the peer sees the end, not a gap";
    // Nothing more goes out on a connection that is ending.
    EXPECT_EQ(pwd_policy_server_send_message(mse(), 3, 3, 1016), PWD_POLICY_ERR_WRITE);
    EXPECT_EQ(queue_length(), 0u);
    // The refused send does not count as another close: a connection is ended once.
    EXPECT_EQ(queue_stats().unqueued_closes, 1u);
}

// False starts with an empty queue, true with one full frame already waiting.
INSTANTIATE_TEST_SUITE_P(Send, AllocationFailure, ::testing::Bool());

TEST_F(Send, allocation_failure_for_a_partly_written_frame_shuts_the_stream_down)
{
    // Ten bytes are out and there is no memory for the other 14. The frame can be neither finished
    // nor taken back, so the stream has to end at the cut.
    syscall_faults::cut_next_send(10);
    syscall_faults::fail_malloc(0);
    EXPECT_EQ(send_reply(1), 0);
    EXPECT_EQ(queue_length(), 0u);
    EXPECT_EQ(mse()->stats.send_err, 1u);
    EXPECT_EQ(queue_stats().unqueued_closes, 1u);
    EXPECT_EQ(logs().back(), "[PWD_POLICY_SERVER_ERROR]: client(0) sock(" +
                                 std::to_string(link_->me.fd) +
                                 "): a reply cannot be queued (no memory), closing the "
                                 "connection (0 more since the last line)\n");
    // The peer sees the cut frame end the stream, not another frame's bytes.
    EXPECT_EQ(read_exact(peer(), 10).size(), 10u);
    EXPECT_TRUE(stream_ended(peer()));
}

TEST_F(Send, frame_past_the_total_queue_limit_ends_the_connection)
{
    block_socket();
    ASSERT_EQ(send_reply(1), 0);
    // The limit is set to exactly what is queued now, so the first growth of the total goes past
    // it.
    set_total(static_cast<uint32_t>(queue_stats().queued_total));
    test_log::clear();
    uint32_t id = 2;
    // More than one reply may fit before the total has to grow, so the loop sends until a close is
    // recorded. The bound on id keeps it from running forever if none is.
    while (queue_stats().unqueued_closes == 0 && id < 100000) {
        ASSERT_EQ(send_reply(id++), 0) << "the sender's result stays 0";
    }
    EXPECT_EQ(queue_stats().unqueued_closes, 1u);
    // The total limit and a connection's own hard limit are counted apart; only the first was
    // reached here.
    EXPECT_EQ(queue_stats().limit_closes, 0u);
    EXPECT_EQ(mse()->stats.send_err, 1u);
    EXPECT_EQ(queue_length(), 0u) << "what it held is given back at once";
    EXPECT_EQ(queue_stats().queued_total, 0u);
    const std::vector<std::string> lines = logs();
    // The reason must be logged exactly once, however many replies went before.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &line) {
                                return line.find("a reply cannot be queued (write queues at "
                                                 "their total limit)") != std::string::npos;
                            }),
              1);
    EXPECT_TRUE(stream_ended(peer()));
}

TEST_F(Send, default_limits_pause_past_two_mebibytes_and_close_past_eight)
{
    EXPECT_EQ(limits().soft, 2u * 1024u * 1024u);
    EXPECT_EQ(limits().hard, 8u * 1024u * 1024u);
    EXPECT_EQ(limits().total, 52u * 1024u * 1024u);
    EXPECT_EQ(limits().soft_seconds, 10u);
    EXPECT_EQ(limits().uid_share_percent, 25u);
    block_socket();
    std::fill(mse()->send_buf.buf + 8, mse()->send_buf.buf + 1024, 0x11);
    uint32_t id = 0;
    while (!host_double::reading_paused(&link_->me) && id < 10000) {
        ASSERT_EQ(pwd_policy_server_send_message(mse(), 3, id++, 1016), 0);
    }
    EXPECT_GT(mse()->queued_bytes, 2u * 1024u * 1024u);
    EXPECT_LT(mse()->queued_bytes, 2u * 1024u * 1024u + 128u * 1024u);
    EXPECT_EQ(mse()->stats.send_err, 0u);
    uint32_t held = 0;
    while (mse()->stats.send_err == 0 && id < 20000) {
        held = mse()->queued_bytes;
        ASSERT_EQ(pwd_policy_server_send_message(mse(), 3, id++, 1016), 0);
    }
    EXPECT_LE(held, 8u * 1024u * 1024u);
    EXPECT_GT(held, 8u * 1024u * 1024u - 128u * 1024u);
    EXPECT_EQ(queue_stats().limit_closes, 1u);
    EXPECT_TRUE(stream_ended(peer()));
}

TEST_F(Send, rest_of_a_partly_written_frame_is_queued_past_the_limit)
{
    // One byte is less than any frame, so each limit is passed by the 14 bytes left over from the
    // cut. They are queued all the same, because dropping them would break a frame the peer has
    // begun to read.
    set_soft(1);
    set_hard(1);
    set_total(1);
    syscall_faults::cut_next_send(10);
    EXPECT_EQ(send_reply(1), 0);
    ASSERT_EQ(queue_length(), 1u);
    EXPECT_EQ(mse()->stats.send_err, 0u);

    EXPECT_EQ(send_reply(2), 0) << "an unstarted frame is still bounded";
    EXPECT_EQ(queue_length(), 0u) << "closed: the rest of the cut frame goes too";
    EXPECT_EQ(mse()->stats.send_err, 1u);
    // Over its hard limit the peer is closed: it reads the cut frame and
    // the end of the stream, never another frame joined to it.
    EXPECT_EQ(read_exact(peer(), 10).size(), 10u);
    // The poll keeps a missing end of stream from blocking the read below.
    pollfd p{peer(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1) << "no end of stream within 1 s";
    char byte = 0;
    EXPECT_EQ(read(peer(), &byte, 1), 0) << "end of stream";
}

TEST_F(Send, enqueue_refuses_what_is_not_a_frame)
{
    const std::vector<uint8_t> bytes = reply_frame(1);
    pwd_policy_server_enqueue(nullptr, bytes.data(), 24, 0, 2);
    pwd_policy_server_enqueue(mse(), nullptr, 24, 0, 2);
    // All 24 bytes are marked as sent already, so nothing is left to queue.
    pwd_policy_server_enqueue(mse(), bytes.data(), 24, 24, 2);
    pwd_policy_server_enqueue(mse(), bytes.data(), 0, 0, 2);
    // One byte more than the largest frame, 1024.
    pwd_policy_server_enqueue(mse(), bytes.data(), 1025, 0, 2);
    EXPECT_EQ(queue_length(), 0u);
    EXPECT_EQ(host_double::scheduler().insert_write_calls, 0);
}

TEST_F(Send, disconnect_frees_the_queued_frames_and_cancels_the_event)
{
    block_socket();
    for (uint32_t id = 1; id <= 3; ++id) {
        ASSERT_EQ(send_reply(id), 0);
    }
    ASSERT_EQ(queue_length(), 3u);
    // Saved because the entry is freed by the disconnect. Afterwards it serves only for comparing
    // addresses.
    pwd_policy_mse *gone = mse();
    disconnect(*link_);
    // The frees are checked by the leak checker at exit.
    EXPECT_EQ(host_double::scheduler().cancelled, std::vector<tavo_thread *>{&gone->write_event});
    EXPECT_EQ(host_double::scheduler().cancel_arg_checks, std::vector<void *>{gone});
    EXPECT_TRUE(host_double::scheduler().armed.empty());
}

TEST_F(Send, entry_without_a_connection_writes_nothing)
{
    message_entry *conn = mse()->conn;
    // The connection is taken away for one call and put back below, so the teardown finds the
    // entry as it was set up.
    mse()->conn = nullptr;
    EXPECT_EQ(send_reply(1), PWD_POLICY_ERR_PARAM);
    EXPECT_EQ(syscall_faults::send_calls(), 0);
    mse()->conn = conn;
}

} // namespace
