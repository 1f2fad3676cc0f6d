// The write queue's memory and limits: what a queue holds is counted in the
// blocks it really occupies, per entry and for the whole server; a peer over
// its soft limit is no longer read and is closed when it stays over; the
// hard limit closes at once; a frame past the server's total is dropped and
// counted, and its entry is not read until it drains.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "server_harness.h"
#include "support/log_capture.h"
#include "syscall_faults.h"

namespace {

const pwd_policy_service kReply = {1, 0xFFFF, 7, 3, 1};

class QueueLimits : public ServerHarness {
protected:
    void SetUp() override
    {
        ServerHarness::SetUp();
        test_log::clear();
    }
    static int32_t send_reply(Link &link, uint32_t msg_id)
    {
        return pwd_policy_server_send_service(link.mse(), msg_id, &kReply);
    }
    // Queues replies on a blocked socket until the entry holds more than
    // `bytes` (or a frame was refused); the number sent.
    static uint32_t queue_past(Link &link, uint64_t bytes)
    {
        uint32_t n = 0;
        const uint32_t errors = link.mse()->stats.send_err;
        while (link.mse()->queued_bytes <= bytes && link.mse()->stats.send_err == errors &&
               n < 1000000) {
            EXPECT_EQ(send_reply(link, ++n), 0);
        }
        return n;
    }
    // Fires the entry's write event until its queue is empty.
    static void drain_queue(Link &link)
    {
        for (int i = 0; i < 1000000 && link.mse()->queued_frames != 0; ++i) {
            drain(link.peer);
            if (host_double::fire(&link.mse()->write_event) != 0) {
                break;
            }
        }
    }
    size_t count_lines_with(const std::string &text) const
    {
        size_t n = 0;
        for (const std::string &line : logs()) {
            n += line.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    static bool stream_ended(int fd)
    {
        drain(fd);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) {
            return false;
        }
        char byte = 0;
        return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    }
};

TEST_F(QueueLimits, queued_frames_are_counted_in_the_blocks_they_occupy)
{
    Link &link = accept_link();
    fill_socket(link.me.fd);
    ASSERT_EQ(send_reply(link, 1), 0);
    const uint32_t one_block = link.mse()->queued_bytes;
    EXPECT_GE(one_block, 24u + sizeof(pwd_policy_queue_node)) << "frame and node are counted";
    EXPECT_LE(one_block, 4096u) << "one small block, not a fixed large one";
    EXPECT_EQ(queue_stats().queued_total, one_block);

    // Many small frames: what is counted is what they take, node records
    // included, with little beyond it.
    const uint32_t frames = 10000;
    for (uint32_t id = 2; id <= frames; ++id) {
        ASSERT_EQ(send_reply(link, id), 0);
    }
    EXPECT_EQ(link.mse()->queued_frames, frames);
    const uint64_t held = link.mse()->queued_bytes;
    const uint64_t payload = frames * (24u + sizeof(pwd_policy_queue_node));
    EXPECT_GE(held, payload);
    EXPECT_LE(held, payload + payload / 8 + 64 * 1024);
    EXPECT_EQ(queue_stats().queued_total, held);

    drain_queue(link);
    EXPECT_EQ(link.mse()->queued_frames, 0u);
    EXPECT_EQ(link.mse()->queued_bytes, 0u);
    EXPECT_EQ(queue_stats().queued_total, 0u);
    EXPECT_EQ(link.mse()->stats.send_cnt[2], frames);
}

TEST_F(QueueLimits, over_the_soft_limit_the_entry_is_not_read_until_its_queue_drains)
{
    set_soft(16 * 1024);
    Link &link = accept_link();
    fill_socket(link.me.fd);
    queue_past(link, requested_.soft);
    EXPECT_TRUE(host_double::reading_paused(&link.me));
    EXPECT_TRUE(host_double::is_armed(&link.mse()->limit_event)) << "the soft clock runs";
    EXPECT_EQ(host_double::scheduler().last_timer_seconds,
              PWD_POLICY_WRITE_QUEUE_SOFT_SECONDS_DEFAULT);
    EXPECT_EQ(link.mse()->stats.send_err, 0u) << "over the soft limit frames are still queued";
    EXPECT_NE(link.mse()->queue_flags & PWD_POLICY_QUEUE_READING_PAUSED, 0u);

    drain_queue(link);
    EXPECT_FALSE(host_double::reading_paused(&link.me));
    EXPECT_FALSE(host_double::is_armed(&link.mse()->limit_event));
    EXPECT_EQ(link.mse()->queue_flags, 0u);
    EXPECT_EQ(queue_stats().limit_closes, 0u);
}

TEST_F(QueueLimits, a_peer_still_over_its_soft_limit_after_the_soft_time_is_closed_once)
{
    set_soft(16 * 1024);
    set_soft_seconds(3);
    Link &link = accept_link();
    fill_socket(link.me.fd);
    queue_past(link, requested_.soft);
    ASSERT_TRUE(host_double::is_armed(&link.mse()->limit_event));
    EXPECT_EQ(host_double::scheduler().last_timer_seconds, 3u);

    test_log::clear();
    test_log::set_debug(false); // an operator sees the line without it
    EXPECT_EQ(host_double::fire(&link.mse()->limit_event), 0);
    test_log::set_debug(true);
    EXPECT_EQ(queue_stats().limit_closes, 1u);
    ASSERT_EQ(logs().size(), 1u);
    EXPECT_EQ(count_lines_with("over its soft limit 16384 for 3 s, closing"), 1u) << logs()[0];
    EXPECT_TRUE(stream_ended(link.peer));

    // Nothing more is queued for it, and it is not counted twice.
    const uint32_t frames = link.mse()->queued_frames;
    EXPECT_EQ(send_reply(link, 999999), 0);
    EXPECT_EQ(link.mse()->queued_frames, frames);
    EXPECT_EQ(queue_stats().limit_closes, 1u);
}

TEST_F(QueueLimits, a_frame_past_the_hard_limit_closes_the_peer_at_once)
{
    set_soft(8 * 1024);
    set_hard(16 * 1024);
    Link &link = accept_link();
    fill_socket(link.me.fd);
    const uint32_t sent = queue_past(link, 1ull << 30); // until a frame is refused
    EXPECT_LE(link.mse()->queued_bytes, 16u * 1024);
    EXPECT_EQ(link.mse()->stats.send_err, 1u);
    EXPECT_EQ(link.mse()->queued_frames, sent - 1);
    EXPECT_EQ(queue_stats().limit_closes, 1u);
    EXPECT_EQ(count_lines_with("over its hard limit 16384, closing"), 1u);
    EXPECT_TRUE(stream_ended(link.peer));
}

TEST_F(QueueLimits, a_frame_past_the_total_is_dropped_and_its_entry_waits_until_it_drains)
{
    Link &big = accept_link();
    Link &other = accept_link();
    fill_socket(big.me.fd);
    fill_socket(other.me.fd);
    ASSERT_EQ(send_reply(big, 1), 0);
    set_total(static_cast<uint32_t>(queue_stats().queued_total)); // now full

    EXPECT_EQ(send_reply(other, 1), 0) << "a dropped frame is not the caller's failure";
    EXPECT_EQ(other.mse()->stats.send_err, 1u);
    EXPECT_EQ(other.mse()->queued_frames, 0u);
    EXPECT_TRUE(host_double::reading_paused(&other.me));
    EXPECT_EQ(queue_stats().limit_closes, 0u) << "the total closes nobody";
    // Its event waits for the peer to read, though nothing is queued.
    ASSERT_TRUE(host_double::is_armed(&other.mse()->write_event));

    drain(other.peer);
    EXPECT_EQ(host_double::fire(&other.mse()->write_event), 0);
    EXPECT_FALSE(host_double::reading_paused(&other.me));

    // Room again once the big queue is written.
    drain_queue(big);
    EXPECT_EQ(queue_stats().queued_total, 0u);
    fill_socket(other.me.fd);
    EXPECT_EQ(send_reply(other, 2), 0);
    EXPECT_EQ(other.mse()->queued_frames, 1u);
}

TEST_F(QueueLimits, freeing_an_entry_gives_back_its_blocks_and_stops_its_clock)
{
    set_soft(16 * 1024);
    Link &link = accept_link();
    Link &other = accept_link();
    fill_socket(link.me.fd);
    fill_socket(other.me.fd);
    queue_past(link, requested_.soft);
    ASSERT_EQ(send_reply(other, 1), 0);
    const uint64_t others = other.mse()->queued_bytes;
    tavo_thread *clock = &link.mse()->limit_event;
    ASSERT_TRUE(host_double::is_armed(clock));

    disconnect(link);
    EXPECT_FALSE(host_double::is_armed(clock));
    EXPECT_EQ(queue_stats().queued_total, others);
}

} // namespace
