// Back-pressure on a message entry: while reading is off nothing is read or
// handed over and the partial-frame limit does not run, a hang-up still ends
// the connection, and turning reading on hands over what waited, in order,
// from the loop.  "Nothing happened" is shown against a second connection
// that is served meanwhile: once its event has come, the loop has had every
// chance to serve the paused one.
#include "transport_fixture.h"

namespace tavo_test {
namespace {

class ReadPause : public ServerFixture {
protected:
    message_entry *accept_one(int fd)
    {
        const int before = accepted;
        EXPECT_TRUE(run_until([&] { return accepted == before + 1; }));
        (void)fd;
        return entries.back();
    }
    // A frame on a second connection is delivered: the loop went round.
    void serve_another_frame()
    {
        const int other = connect_raw();
        accept_one(other);
        const size_t before = received.size();
        send_bytes(other, frame(3, 16, 77));
        ASSERT_TRUE(run_until([&] { return received.size() == before + 1; }));
    }
};

TEST_F(ReadPause, nothing_is_handed_over_while_off_and_what_waited_comes_in_order_after)
{
    const int fd = connect_raw();
    message_entry *me = accept_one(fd);
    ASSERT_EQ(message_entry_set_reading(me, 0), 0);
    std::vector<unsigned char> bytes;
    for (uint32_t id = 1; id <= 3; ++id) {
        auto f = frame(3, 16, id);
        bytes.insert(bytes.end(), f.begin(), f.end());
    }
    send_bytes(fd, bytes);
    serve_another_frame();
    EXPECT_EQ(records.front().frames, 0);

    ASSERT_EQ(message_entry_set_reading(me, 1), 0);
    EXPECT_EQ(records.front().frames, 0) << "never from within the call";
    ASSERT_TRUE(run_until([&] { return records.front().frames == 3; }));
    EXPECT_EQ(received[1], frame(3, 16, 1));
    EXPECT_EQ(received[3], frame(3, 16, 3));
}

TEST_F(ReadPause, turned_off_from_the_read_callback_holds_back_frames_already_buffered)
{
    const int fd = connect_raw();
    message_entry *me = accept_one(fd);
    frame_hook = [&](message_entry *entry, const std::vector<unsigned char> &) {
        message_entry_set_reading(entry, 0);
        return 16;
    };
    std::vector<unsigned char> bytes;
    for (uint32_t id = 1; id <= 3; ++id) {
        auto f = frame(3, 16, id);
        bytes.insert(bytes.end(), f.begin(), f.end());
    }
    send_bytes(fd, bytes); // one write: all three arrive in one read
    ASSERT_TRUE(run_until([&] { return records.front().frames == 1; }));
    frame_hook = nullptr;
    serve_another_frame();
    EXPECT_EQ(records.front().frames, 1);

    ASSERT_EQ(message_entry_set_reading(me, 1), 0);
    ASSERT_TRUE(run_until([&] { return records.front().frames == 3; }));
    EXPECT_EQ(received.back(), frame(3, 16, 3));
}

TEST_F(ReadPause, a_partial_frame_is_not_timed_out_while_reading_is_off)
{
    const int fd = connect_raw();
    message_entry *me = accept_one(fd);
    send_bytes(fd, frame(3, 16, 1), 0, 5);
    serve_another_frame(); // the five bytes were read: the limit runs
    ASSERT_EQ(message_entry_set_reading(me, 0), 0);

    // Another connection's partial frame times out: the limit has passed.
    const int other = connect_raw();
    accept_one(other);
    send_bytes(other, frame(3, 16, 2), 0, 5);
    ASSERT_TRUE(run_until([&] { return records.back().gone == 1; }));
    EXPECT_EQ(records.front().gone, 0) << "the paused peer cannot finish its frame";

    ASSERT_EQ(message_entry_set_reading(me, 1), 0);
    send_bytes(fd, frame(3, 16, 1), 5);
    ASSERT_TRUE(run_until([&] { return records.front().frames == 1; }));
}

TEST_F(ReadPause, a_hang_up_while_reading_is_off_is_reported_gone_once)
{
    const int fd = connect_raw();
    message_entry *me = accept_one(fd);
    ASSERT_EQ(message_entry_set_reading(me, 0), 0);
    send_bytes(fd, frame(3, 16, 1));
    close_raw(fd);
    ASSERT_TRUE(run_until([&] { return records.front().gone == 1; }));
    EXPECT_EQ(records.front().frames, 0) << "a gone peer's requests are not served";
    serve_another_frame();
    EXPECT_EQ(records.front().gone, 1);
}

// A connection with many frames buffered is handed a few per turn of the
// loop: another connection that becomes readable meanwhile is served before
// the first one's backlog is through, and nothing is lost.
TEST_F(ReadPause, many_buffered_frames_are_handed_over_a_few_per_turn)
{
    const int busy = connect_raw();
    accept_one(busy);
    const int other = connect_raw();
    accept_one(other);
    constexpr uint32_t kFrames = 200; // 3200 bytes: one read takes them all
    std::vector<unsigned char> bytes;
    for (uint32_t id = 1; id <= kFrames; ++id) {
        auto f = frame(3, 16, id);
        bytes.insert(bytes.end(), f.begin(), f.end());
    }
    size_t other_at = 0;
    frame_hook = [&](message_entry *me, const std::vector<unsigned char> &got) {
        if (me == entries.front() && got == frame(3, 16, 1)) {
            send_bytes(other, frame(3, 16, 9999)); // readable from now on
        } else if (me != entries.front()) {
            other_at = received.size();
        }
        return 16;
    };
    send_bytes(busy, bytes);
    ASSERT_TRUE(run_until([&] { return records.front().frames == static_cast<int>(kFrames); }));
    ASSERT_NE(other_at, 0u);
    EXPECT_LT(other_at, kFrames) << "the other connection waited for the whole backlog";
    // The busy connection's frames all came, in their order.
    uint32_t next = 1;
    for (const auto &got : received) {
        if (next <= kFrames && got == frame(3, 16, next)) {
            ++next;
        }
    }
    EXPECT_EQ(next, kFrames + 1);
}

TEST_F(ReadPause, a_null_entry_is_refused)
{
    EXPECT_EQ(message_entry_set_reading(nullptr, 0), -EINVAL);
}

} // namespace
} // namespace tavo_test
