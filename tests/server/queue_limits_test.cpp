// The write queue's memory and limits: what a queue holds is counted in the
// blocks it really occupies, per entry and for the whole server; a peer over
// its soft limit is no longer read and is closed when it stays over; the
// hard limit closes at once; a frame past the server's total ends its
// connection; one user over its share of the total is not read, and closed
// biggest queue first when it stays over; the shares leave room for a user
// within its share, and when the total is short the users over theirs pay.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "server_harness.h"
#include "server/server_state.h"
#include "server/queue_storage.h"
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
    // A configuration reply: 16 bytes, 48 with its node record.
    static int32_t send_cfg_reply(Link &link, uint32_t msg_id)
    {
        const pwd_policy_msg_cfg_info info = {1, static_cast<int32_t>(msg_id)};
        return pwd_policy_server_send_cfg_info_reply(link.mse(), msg_id, &info, 3);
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

    // What it held is given back; nothing more is queued for it, and it is
    // not counted twice.
    EXPECT_EQ(link.mse()->queued_frames, 0u);
    EXPECT_EQ(queue_stats().queued_total, 0u);
    EXPECT_EQ(send_reply(link, 999999), PWD_POLICY_ERR_WRITE) << "its socket is shut down";
    EXPECT_EQ(link.mse()->queued_frames, 0u);
    EXPECT_EQ(queue_stats().limit_closes, 1u);
}

TEST_F(QueueLimits, a_frame_past_the_hard_limit_closes_the_peer_at_once)
{
    set_soft(8 * 1024);
    set_hard(16 * 1024);
    Link &link = accept_link();
    fill_socket(link.me.fd);
    queue_past(link, 1ull << 30); // until a frame is refused
    EXPECT_EQ(link.mse()->stats.send_err, 1u);
    EXPECT_EQ(link.mse()->queued_frames, 0u) << "what it held is given back at once";
    EXPECT_EQ(queue_stats().limit_closes, 1u);
    EXPECT_EQ(count_lines_with("over its hard limit 16384, closing"), 1u);
    EXPECT_TRUE(stream_ended(link.peer));
}

// A queue's first block is 2 KiB and counts 2064 bytes with the
// allocator's share: a hard limit of exactly that keeps a queue that fills
// the block, and closes at the frame that needs a second one.
TEST_F(QueueLimits, a_queue_exactly_at_its_hard_limit_is_kept)
{
    Link &link = accept_link();
    fill_socket(link.me.fd);
    ASSERT_EQ(send_reply(link, 1), 0);
    const uint32_t block = link.mse()->queued_bytes;
    ASSERT_EQ(block, 2048u + 16u);
    set_soft(block);
    set_hard(block);
    uint32_t id = 2;
    while (link.mse()->queued_bytes == block && id < 1000) {
        ASSERT_EQ(send_reply(link, id++), 0);
        if (link.mse()->queued_bytes == block) {
            EXPECT_EQ(queue_stats().limit_closes, 0u) << "closed at, not past, the limit";
        }
    }
    EXPECT_GT(id, 20u) << "the block took " << id - 2 << " frames";
    EXPECT_EQ(queue_stats().limit_closes, 1u);
}

TEST_F(QueueLimits, a_hard_limit_below_the_soft_one_is_raised_to_it)
{
    set_soft(16 * 1024);
    set_hard(4 * 1024);
    EXPECT_EQ(limits().hard, 16u * 1024);
    Link &link = accept_link();
    fill_socket(link.me.fd);
    queue_past(link, 8 * 1024);
    EXPECT_EQ(queue_stats().limit_closes, 0u);
    EXPECT_GT(link.mse()->queued_bytes, 8u * 1024);
}

// The first block holds a block record, then per frame a node record and
// the frame rounded up to the node's alignment.  A 1024-byte frame and one
// of the length that takes exactly the rest fill it.
TEST_F(QueueLimits, a_frame_that_exactly_fills_a_block_takes_no_new_one)
{
    using namespace pwd_policy::server;
    const uint32_t room = kStorageFirstBlock - storage_block_header() - storage_need(1024);
    uint16_t exact = 1024;
    while (storage_need(exact) > room) {
        --exact;
    }
    ASSERT_EQ(storage_need(exact), room) << "no frame length fills the block exactly";

    Link &link = accept_link();
    fill_socket(link.me.fd);
    std::fill(link.mse()->send_buf.buf + 8, link.mse()->send_buf.buf + 1024, 0x22);
    ASSERT_EQ(pwd_policy_server_send_message(link.mse(), 3, 1, 1016), 0);
    ASSERT_EQ(pwd_policy_server_send_message(link.mse(), 3, 2, exact - 8), 0);
    EXPECT_EQ(link.mse()->queued_frames, 2u);
    EXPECT_EQ(link.mse()->queued_bytes, kStorageFirstBlock + kStorageBlockOverhead)
        << "an exact fit took another block";
    ASSERT_EQ(pwd_policy_server_send_message(link.mse(), 3, 3, 8), 0);
    EXPECT_EQ(link.mse()->queued_bytes,
              kStorageFirstBlock + kStorageBlockOverhead + 2 * kStorageFirstBlock +
                  kStorageBlockOverhead);
}

// Each new block of a queue doubles, up to 64 KiB: a long queue is a few
// large blocks.
TEST_F(QueueLimits, blocks_double_up_to_64_kib)
{
    Link &link = accept_link();
    fill_socket(link.me.fd);
    std::vector<uint32_t> blocks;
    uint32_t held = 0;
    for (uint32_t id = 1; blocks.size() < 9 && id < 100000; ++id) {
        ASSERT_EQ(send_reply(link, id), 0);
        if (link.mse()->queued_bytes != held) {
            blocks.push_back(link.mse()->queued_bytes - held - 16);
            held = link.mse()->queued_bytes;
        }
    }
    EXPECT_EQ(blocks, (std::vector<uint32_t>{2048, 4096, 8192, 16384, 32768, 65536, 65536, 65536,
                                             65536}));
}

TEST_F(QueueLimits, a_frame_past_the_total_ends_only_the_connection_it_was_for)
{
    Link &big = accept_link();
    Link &other = accept_link();
    fill_socket(big.me.fd);
    fill_socket(other.me.fd);
    ASSERT_EQ(send_reply(big, 1), 0);
    set_total(static_cast<uint32_t>(queue_stats().queued_total)); // now full

    EXPECT_EQ(send_reply(other, 1), 0) << "the sender's result stays 0";
    EXPECT_EQ(other.mse()->stats.send_err, 1u);
    EXPECT_EQ(other.mse()->queued_frames, 0u);
    EXPECT_EQ(queue_stats().unqueued_closes, 1u);
    EXPECT_EQ(queue_stats().limit_closes, 0u);
    EXPECT_TRUE(stream_ended(other.peer)) << "the peer sees the end, not a silent gap";
    EXPECT_EQ(big.mse()->queue_flags & PWD_POLICY_QUEUE_CLOSING, 0u);
    EXPECT_EQ(big.mse()->queued_frames, 1u);
    drain_queue(big);
    EXPECT_EQ(big.mse()->stats.send_cnt[2], 1u);
    EXPECT_EQ(queue_stats().queued_total, 0u);
}

TEST_F(QueueLimits, closes_for_unqueued_replies_are_logged_once_a_second)
{
    std::vector<Link *> links;
    for (int i = 0; i < 5; ++i) {
        links.push_back(&accept_link());
        fill_socket(links.back()->me.fd);
    }
    ASSERT_EQ(send_reply(*links[0], 1), 0);
    set_total(static_cast<uint32_t>(queue_stats().queued_total));
    test_log::clear();
    test_log::set_debug(false); // an operator sees it without the debug switch
    for (size_t i = 1; i < links.size(); ++i) {
        EXPECT_EQ(send_reply(*links[i], 1), 0);
    }
    test_log::set_debug(true);
    EXPECT_EQ(queue_stats().unqueued_closes, 4u);
    EXPECT_EQ(count_lines_with("a reply cannot be queued"), 1u);
}

// The host double's armed timer that belongs to no entry: a user's clock.
tavo_thread *user_clock(const std::vector<Link *> &links)
{
    for (tavo_thread *ev : host_double::scheduler().armed) {
        bool entrys = false;
        for (const Link *l : links) {
            entrys = entrys || ev == &l->mse()->write_event || ev == &l->mse()->limit_event;
        }
        if (!entrys && host_double::is_armed(ev)) {
            return ev;
        }
    }
    return nullptr;
}

// A total of 64 KiB: one user may hold 16 KiB and resumes under 12 KiB.
// Blocks of a queue double from 2 KiB: 2, 4, 8, then 16 KiB.
TEST_F(QueueLimits, a_user_over_its_share_is_not_read_on_any_connection_until_well_under_it)
{
    set_total(64 * 1024);
    host_double::peer_uid() = 1000;
    Link &a = accept_link();
    Link &b = accept_link();
    Link &reader = accept_link(); // of the same user, reading its replies
    host_double::peer_uid() = 2000;
    Link &c = accept_link();
    fill_socket(a.me.fd);
    fill_socket(b.me.fd);
    ASSERT_EQ(send_reply(b, 1), 0); // b holds a 2 KiB block
    queue_past(a, 12 * 1024);       // a holds 2 + 4 + 8 KiB: the user 16 KiB and a bit
    EXPECT_TRUE(host_double::reading_paused(&a.me));
    EXPECT_TRUE(host_double::reading_paused(&b.me)) << "every connection of the user that holds";
    EXPECT_FALSE(host_double::reading_paused(&reader.me)) << "one holding nothing is read";
    EXPECT_FALSE(host_double::reading_paused(&c.me)) << "another user is read";
    EXPECT_EQ(queue_stats().paused_entries, 2u);
    ASSERT_EQ(send_reply(reader, 1), 0);
    EXPECT_EQ(read_exact(reader.peer, 24).size(), 24u) << "its replies go out as ever";
    fill_socket(reader.me.fd);
    ASSERT_EQ(send_reply(reader, 2), 0);
    EXPECT_TRUE(host_double::reading_paused(&reader.me)) << "once a reply of its waits";
    drain(reader.peer);
    ASSERT_EQ(host_double::fire(&reader.mse()->write_event), 0);
    EXPECT_FALSE(host_double::reading_paused(&reader.me)) << "and read again once it is out";
    EXPECT_NE(user_clock({&a, &b, &reader, &c}), nullptr) << "the user's clock runs";
    // The other user still queues within its own share.
    fill_socket(c.me.fd);
    queue_past(c, 8 * 1024);
    EXPECT_EQ(c.mse()->stats.send_err, 0u);
    EXPECT_FALSE(host_double::reading_paused(&c.me));

    // Draining a block at a time: under its share but above three quarters
    // of it the user stays paused; below, every connection resumes.
    bool paused_under_share = false;
    for (int i = 0; i < 1000000 && a.mse()->queued_frames != 0; ++i) {
        drain(a.peer);
        ASSERT_EQ(host_double::fire(&a.mse()->write_event), 0);
        const uint32_t held = a.mse()->queued_bytes + b.mse()->queued_bytes;
        if (host_double::reading_paused(&b.me)) {
            paused_under_share = paused_under_share || held <= 16 * 1024;
        } else {
            EXPECT_LT(held * 4, 16u * 1024 * 3) << "resumed above the mark";
            break;
        }
    }
    EXPECT_TRUE(paused_under_share) << "the pause would flap with every frame";
    EXPECT_FALSE(host_double::reading_paused(&b.me));
    EXPECT_EQ(user_clock({&a, &b, &reader, &c}), nullptr) << "the user's clock stops";
    EXPECT_EQ(queue_stats().limit_closes, 0u);
}

TEST_F(QueueLimits, a_user_still_over_its_share_after_the_soft_time_loses_its_biggest_queues)
{
    set_total(64 * 1024);
    set_soft_seconds(2);
    host_double::peer_uid() = 1000;
    Link &small = accept_link();
    Link &big = accept_link();
    host_double::peer_uid() = 2000;
    Link &other = accept_link();
    fill_socket(small.me.fd);
    fill_socket(big.me.fd);
    fill_socket(other.me.fd);
    ASSERT_EQ(send_reply(small, 1), 0);
    ASSERT_EQ(send_reply(other, 1), 0);
    queue_past(big, 14 * 1024 + 64);
    tavo_thread *clock = user_clock({&small, &big, &other});
    ASSERT_NE(clock, nullptr);
    EXPECT_EQ(host_double::scheduler().last_timer_seconds, 2u);

    test_log::clear();
    test_log::set_debug(false);
    EXPECT_EQ(host_double::fire(clock), 0);
    test_log::set_debug(true);
    EXPECT_EQ(queue_stats().limit_closes, 1u) << "only as many as bring it under";
    EXPECT_EQ(count_lines_with("holds over its share"), 1u);
    EXPECT_TRUE(stream_ended(big.peer));
    EXPECT_EQ(small.mse()->queue_flags & PWD_POLICY_QUEUE_CLOSING, 0u);
    EXPECT_FALSE(host_double::reading_paused(&small.me)) << "the rest of the user resumes";
    EXPECT_EQ(other.mse()->queued_frames, 1u) << "another user loses nothing";
    EXPECT_EQ(other.mse()->queue_flags, 0u);
}

// With the whole total as the configured share, each of n users holding
// may hold total / (n + 1).  A user paused over its share while three held
// is back within it once the two others have drained: when its clock runs
// it resumes, and nothing of it is closed.
TEST_F(QueueLimits, a_user_whose_share_grew_while_it_was_paused_resumes_when_its_clock_runs)
{
    set_total(64 * 1024);
    set_uid_share(100);
    host_double::peer_uid() = 2000;
    Link &b = accept_link();
    host_double::peer_uid() = 3000;
    Link &c = accept_link();
    host_double::peer_uid() = 1000;
    Link &a1 = accept_link();
    Link &a2 = accept_link();
    const std::vector<Link *> all = {&b, &c, &a1, &a2};
    for (Link *l : all) {
        fill_socket(l->me.fd);
    }
    ASSERT_EQ(send_reply(b, 1), 0);
    ASSERT_EQ(send_reply(c, 1), 0);
    queue_past(a1, 12 * 1024); // blocks of 2, 4 and 8 KiB: within 16 KiB
    EXPECT_FALSE(host_double::reading_paused(&a1.me));
    queue_past(a2, 4 * 1024);  // 2 and 4 KiB more: 20 KiB, past a quarter
    EXPECT_TRUE(host_double::reading_paused(&a1.me));
    EXPECT_TRUE(host_double::reading_paused(&a2.me));
    tavo_thread *clock = user_clock(all);
    ASSERT_NE(clock, nullptr);

    drain_queue(b); // now only the user holds: its share is half the total
    drain_queue(c);
    EXPECT_TRUE(host_double::reading_paused(&a1.me)) << "resumed before its clock ran";
    EXPECT_EQ(host_double::fire(clock), 0);
    EXPECT_FALSE(host_double::reading_paused(&a1.me));
    EXPECT_FALSE(host_double::reading_paused(&a2.me));
    EXPECT_EQ(queue_stats().limit_closes, 0u);
    EXPECT_EQ(a1.mse()->queue_flags & PWD_POLICY_QUEUE_CLOSING, 0u);
    EXPECT_EQ(a2.mse()->queue_flags & PWD_POLICY_QUEUE_CLOSING, 0u);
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

// What get_queue_limits reads back is what the entries are held to, also
// where the default hard limit (4 x soft) would not fit in 32 bits.
TEST_F(QueueLimits, the_limits_read_back_are_the_limits_in_force)
{
    struct Case {
        uint32_t soft, hard, hard_in_force;
    };
    const Case cases[] = {
        {1024 * 1024, 0, 4 * 1024 * 1024},
        {0x3FFFFFFF, 0, 0xFFFFFFFC},
        {0x40000000, 0, 0xFFFFFFFF}, // 1 GiB: four of it is 2^32
        {0x50000000, 0, 0xFFFFFFFF},
        {0xFFFFFFFF, 0, 0xFFFFFFFF},
        {0x50000000, 4096, 0x50000000}, // below soft: raised to it
        {4096, 0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "soft " << c.soft << ", hard " << c.hard);
        requested_ = {};
        requested_.soft = c.soft;
        requested_.hard = c.hard;
        set_limits(requested_);
        const pwd_policy_queue_limits got = limits();
        const pwd_policy::server::queue_limits in_force =
            pwd_policy::server::resolve_limits(requested_);
        EXPECT_EQ(got.soft, c.soft);
        EXPECT_EQ(got.hard, c.hard_in_force);
        EXPECT_GE(got.hard, got.soft);
        EXPECT_EQ(in_force.soft, got.soft);
        EXPECT_EQ(in_force.hard, got.hard) << "an entry is held to another hard limit";
        EXPECT_EQ(in_force.total, got.total);
    }
}

// Each allocation of the connect callback fails in turn, for a server whose
// state the connect makes and for one set up before: the connection is
// refused with nothing hung on it, and the state (freed with its last entry
// or at the server's end) stays sound.
TEST_F(QueueLimits, a_connect_whose_allocation_fails_is_refused_and_leaves_the_state_sound)
{
    for (const bool state_set_up : {false, true}) {
        if (state_set_up) {
            set_limits(pwd_policy_queue_limits{});
        }
        int refused = 0;
        for (int skip = 0; skip < 12; ++skip) {
            SCOPED_TRACE(::testing::Message() << "state set up " << state_set_up
                                              << ", allocation " << skip << " fails");
            int sv[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
            auto link = std::make_unique<Link>();
            link->me.fd = sv[0];
            link->peer = sv[1];
            host_double::peer_uid() = 3000 + static_cast<uint32_t>(skip);
            syscall_faults::fail_malloc(skip);
            const int32_t ret = pwd_policy_server_connect(&ms_, &link->me, sv[0]);
            syscall_faults::reset();
            link->entry_alive = link->me.user != nullptr;
            Link &l = *links_.emplace_back(std::move(link));
            if (ret == PWD_POLICY_ERR_NOMEM) {
                ++refused;
                EXPECT_EQ(l.me.user, nullptr);
                continue;
            }
            ASSERT_EQ(ret, PWD_POLICY_OK);
            // The entry is whole: its user's account holds and pauses it.
            fill_socket(l.me.fd);
            ASSERT_EQ(send_reply(l, 1), 0);
            EXPECT_EQ(l.mse()->queued_frames, 1u);
            disconnect(l);
        }
        EXPECT_GT(refused, 0) << "no allocation of the connect failed";
        EXPECT_EQ(queue_stats().queued_total, 0u);
    }
}

// The defaults keep what peers of this service send, here with nothing
// pausing the peer (as a host without the reading switch): a burst of
// 100,000 replies that its peer reads once all are answered, and 30,000
// replies that wait past the soft time (their queue never starts the clock).
TEST_F(QueueLimits, the_default_limits_keep_the_bursts_peers_send)
{
    struct Case {
        uint32_t replies;
        bool clock_runs;
    };
    for (const Case c : {Case{100000, true}, Case{30000, false}}) {
        SCOPED_TRACE(::testing::Message() << c.replies << " replies");
        Link &link = accept_link();
        fill_socket(link.me.fd);
        for (uint32_t id = 1; id <= c.replies; ++id) {
            ASSERT_EQ(send_cfg_reply(link, id), 0);
            ASSERT_EQ(link.mse()->stats.send_err, 0u) << "closed at reply " << id;
        }
        EXPECT_EQ(host_double::is_armed(&link.mse()->limit_event), c.clock_runs);
        EXPECT_EQ(queue_stats().limit_closes + queue_stats().unqueued_closes, 0u);
        drain_queue(link);
        EXPECT_EQ(link.mse()->stats.send_cnt[3], c.replies);
        EXPECT_FALSE(host_double::is_armed(&link.mse()->limit_event));
        disconnect(link);
    }
}

// Users past their share fill the write queues; then a user within its share
// asks a burst.  Total 8 MiB, a quarter of it the most one user may hold.
// Each case: how many users fill, with how many connections each and how
// far (bytes each queue holds, whatever a frame costs on this CPU; 0:
// until its reading pauses, as the host would stop reading it), and the
// burst.
struct ShareCase {
    const char *what;
    int filling_users;
    int connections_each;
    uint64_t bytes_each;
    uint32_t burst;
};

class QueueShares : public QueueLimits, public ::testing::WithParamInterface<ShareCase> {};

TEST_P(QueueShares, a_user_within_its_share_gets_every_reply_and_those_over_theirs_pay)
{
    const ShareCase &c = GetParam();
    set_total(8 * 1024 * 1024);
    struct Filling {
        Link *link;
        int user;
        uint32_t held;
    };
    std::vector<Filling> filling;
    std::vector<uint64_t> user_held(static_cast<size_t>(c.filling_users), 0);
    for (int u = 0; u < c.filling_users; ++u) {
        host_double::peer_uid() = 1000 + static_cast<uint32_t>(u);
        for (int k = 0; k < c.connections_each; ++k) {
            Link &link = accept_link();
            fill_socket(link.me.fd);
            uint32_t id = 0;
            while (c.bytes_each != 0 ? link.mse()->queued_bytes < c.bytes_each
                                     : !host_double::reading_paused(&link.me) && id < 1000000) {
                ASSERT_EQ(send_cfg_reply(link, ++id), 0);
                ASSERT_EQ(link.mse()->stats.send_err, 0u)
                    << "user " << u << ", connection " << k << ", reply " << id;
            }
            filling.push_back({&link, u, 0});
        }
    }
    for (Filling &f : filling) {
        f.held = f.link->mse()->queued_bytes;
        user_held[static_cast<size_t>(f.user)] += f.held;
    }
    EXPECT_EQ(queue_stats().limit_closes + queue_stats().unqueued_closes, 0u)
        << "the users filling were closed before the burst: their shares do not fit the total";

    host_double::peer_uid() = 2000;
    Link &within = accept_link();
    const size_t filler = fill_socket(within.me.fd);
    for (uint32_t id = 1; id <= c.burst; ++id) {
        ASSERT_EQ(send_cfg_reply(within, id), 0);
        ASSERT_EQ(within.mse()->stats.send_err, 0u) << "reply " << id << " not queued";
        ASSERT_FALSE(host_double::reading_paused(&within.me)) << "it waits at reply " << id;
    }
    EXPECT_EQ(within.mse()->queued_frames, c.burst);
    EXPECT_EQ(queue_stats().unqueued_closes, 0u);
    EXPECT_LE(queue_stats().queued_total, 8u * 1024 * 1024);

    // Those over their share paid, the users holding most and their largest
    // queues first.
    EXPECT_GT(queue_stats().limit_closes, 0u);
    std::vector<bool> user_paid(user_held.size(), false);
    for (const Filling &f : filling) {
        const bool closed = (f.link->mse()->queue_flags & PWD_POLICY_QUEUE_CLOSING) != 0;
        user_paid[static_cast<size_t>(f.user)] = user_paid[static_cast<size_t>(f.user)] || closed;
        for (const Filling &g : filling) {
            const bool g_closed = (g.link->mse()->queue_flags & PWD_POLICY_QUEUE_CLOSING) != 0;
            if (g.user == f.user && closed && !g_closed) {
                EXPECT_GE(f.held, g.held) << "user " << f.user << ": a smaller queue went first";
            }
        }
    }
    for (size_t u = 0; u < user_held.size(); ++u) {
        for (size_t v = 0; v < user_held.size(); ++v) {
            if (user_paid[u] && !user_paid[v]) {
                EXPECT_GE(user_held[u], user_held[v]) << "user " << u << " paid before user " << v;
            }
        }
    }

    // Every reply of the burst, in order.
    EXPECT_EQ(read_exact(within.peer, filler).size(), filler);
    std::vector<uint8_t> bytes;
    uint32_t next = 1;
    for (int fired = 0; next <= c.burst && fired < 10 * static_cast<int>(c.burst); ++fired) {
        if (within.mse()->queued_frames != 0) {
            ASSERT_EQ(host_double::fire(&within.mse()->write_event), 0);
        }
        std::vector<uint8_t> more(pending_bytes(within.peer));
        if (!more.empty()) {
            ASSERT_EQ(read(within.peer, more.data(), more.size()),
                      static_cast<ssize_t>(more.size()));
            bytes.insert(bytes.end(), more.begin(), more.end());
        }
        for (; bytes.size() >= 16; bytes.erase(bytes.begin(), bytes.begin() + 16), ++next) {
            const uint32_t msg_id = static_cast<uint32_t>(bytes[4]) << 24 |
                                    static_cast<uint32_t>(bytes[5]) << 16 |
                                    static_cast<uint32_t>(bytes[6]) << 8 | bytes[7];
            ASSERT_EQ(msg_id, next) << "a reply lost or out of order";
        }
    }
    EXPECT_EQ(next, c.burst + 1) << "replies of the user within its share lost";
}

INSTANTIATE_TEST_SUITE_P(
    QueueLimits, QueueShares,
    ::testing::Values(
        // Three users hold 2.74 MB each (57,000 replies on a 64-bit CPU),
        // past their 2 MiB; another asks 11,000 replies (0.53 MB there)
        // that its peer reads later.
        ShareCase{"over_their_share_without_pausing", 3, 1, 2736000, 11000},
        // Four users, three connections each, held as their share (or a
        // connection's soft limit) pauses them, then another user's burst of
        // 20,000.
        ShareCase{"held_at_their_share", 4, 3, 0, 20000}),
    [](const ::testing::TestParamInfo<ShareCase> &info) { return std::string(info.param.what); });

} // namespace
