// The receive buffer on its own: what it keeps between reads, and how it
// shares one scratch area with other connections.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "rx_buffer.h"
#include "transport_fixture.h"

namespace {

using tavo::fill_result;
using tavo::frame_state;
using tavo::kRxCapacity;
using tavo::rx_buffer;
using tavo::rx_scratch;
using tavo_test::frame;

// A socket pair whose reading end is non-blocking, as the transport's are.
struct stream_pair {
    // Stays -1 if the pair cannot be created; the first send then fails its assertion.
    int writer = -1;
    int reader = -1;
    stream_pair()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            writer = sv[0];
            reader = sv[1];
            fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) | O_NONBLOCK);
        }
    }
    ~stream_pair()
    {
        close(writer);
        close(reader);
    }
    // Writes at most count bytes starting at from, so a test can split a frame wherever it likes.
    // The count is cut to what is left: from 5 in a 24-byte frame sends 19. from must not exceed
    // the size, because the subtraction is unsigned.
    void send(const std::vector<unsigned char> &bytes, std::size_t from = 0,
              std::size_t count = SIZE_MAX) const
    {
        std::size_t n = std::min(count, bytes.size() - from);
        ASSERT_EQ(write(writer, bytes.data() + from, n), static_cast<ssize_t>(n));
    }
};

// Shrinks the result to what rx_take really gave, so comparing it with a frame checks length and
// content together. n may be more than is pending.
std::vector<unsigned char> take(rx_buffer *rx, uint32_t n)
{
    std::vector<unsigned char> out(n);
    out.resize(tavo::rx_take(rx, out.data(), n));
    return out;
}

std::vector<unsigned char> joined(const std::vector<unsigned char> &a,
                                  const std::vector<unsigned char> &b)
{
    std::vector<unsigned char> all(a);
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

TEST(RxBuffer, WholeFramesAreReadInOneGoAndLeaveNothingHeld)
{
    stream_pair p;
    // Declared before the buffer so that it is destroyed after it: a buffer that goes away while
    // borrowing the scratch still clears scratch.user.
    rx_scratch scratch;
    rx_buffer rx;
    tavo::rx_reset(&rx, p.reader);
    auto a = frame(3, 16, 1), b = frame(1, 24, 2);
    p.send(joined(a, b));
    ASSERT_EQ(tavo::rx_fill(&rx, &scratch), fill_result::data);
    // 16 + 24 bytes, both frames from the single write. They still lie in the scratch, which stays
    // lent until rx_keep_rest.
    EXPECT_EQ(tavo::rx_pending(&rx), 40u);
    EXPECT_EQ(scratch.user, &rx);
    EXPECT_EQ(tavo::rx_front(&rx), frame_state::whole);
    EXPECT_EQ(take(&rx, 16), a);
    EXPECT_EQ(take(&rx, 24), b);
    // With nothing left over, the loan ends and no storage of its own is set aside, so an idle
    // connection holds no buffer memory.
    ASSERT_TRUE(tavo::rx_keep_rest(&rx));
    EXPECT_EQ(scratch.user, nullptr);
    EXPECT_EQ(rx.data, nullptr);
    EXPECT_EQ(rx.capacity, 0u);
}

TEST(RxBuffer, PartialFrameIsKeptAtItsSizeWhileAnotherConnectionUsesTheScratch)
{
    stream_pair p, other;
    rx_scratch scratch;
    rx_buffer rx, rx_other;
    tavo::rx_reset(&rx, p.reader);
    tavo::rx_reset(&rx_other, other.reader);
    auto first = frame(3, 16, 1), split = frame(3, 24, 2);
    // Sends 21 of the 40 bytes: the whole first frame and 5 bytes of the second.
    p.send(joined(first, split), 0, 16 + 5);
    ASSERT_EQ(tavo::rx_fill(&rx, &scratch), fill_result::data);
    EXPECT_EQ(take(&rx, 16), first);
    EXPECT_EQ(tavo::rx_front(&rx), frame_state::partial);
    ASSERT_TRUE(tavo::rx_keep_rest(&rx));
    // The 5 leftover bytes are copied out of the scratch into storage of just that size, since the
    // next borrower will overwrite the scratch.
    EXPECT_EQ(rx.capacity, 5u);
    EXPECT_EQ(rx.lent, nullptr);
    EXPECT_EQ(scratch.user, nullptr);

    // The other connection overwrites the scratch meanwhile.
    auto noise = frame(1, 1024, 9);
    other.send(noise);
    ASSERT_EQ(tavo::rx_fill(&rx_other, &scratch), fill_result::data);
    EXPECT_EQ(take(&rx_other, 1024), noise);
    ASSERT_TRUE(tavo::rx_keep_rest(&rx_other));

    // The remaining 19 bytes join the 5 that were kept. The frame reads back whole only if the
    // kept bytes survived the other connection's 1024 and come first.
    p.send(split, 5);
    ASSERT_EQ(tavo::rx_fill(&rx, &scratch), fill_result::data);
    EXPECT_EQ(tavo::rx_front(&rx), frame_state::whole);
    EXPECT_EQ(take(&rx, 24), split);
    ASSERT_TRUE(tavo::rx_keep_rest(&rx));
    EXPECT_EQ(rx.data, nullptr);
}

// Covers a fill that happens before the first buffer has given the scratch back. The second buffer
// must not take over the loan, or the first one's unread bytes would be lost; it gets kRxCapacity
// bytes of its own, and drops them once they are emptied.
TEST(RxBuffer, ReadWhileTheScratchIsLentGoesToOwnStorageAndLeavesTheLentBytesAlone)
{
    stream_pair p, nested;
    rx_scratch scratch;
    rx_buffer rx, rx_nested;
    tavo::rx_reset(&rx, p.reader);
    tavo::rx_reset(&rx_nested, nested.reader);
    auto mine = frame(3, 16, 1), theirs = frame(3, 16, 2);
    p.send(mine);
    nested.send(theirs);
    ASSERT_EQ(tavo::rx_fill(&rx, &scratch), fill_result::data);
    // As a callback of the first connection would, reading another one.
    ASSERT_EQ(tavo::rx_fill(&rx_nested, &scratch), fill_result::data);
    EXPECT_EQ(scratch.user, &rx);
    EXPECT_EQ(rx_nested.lent, nullptr);
    EXPECT_EQ(rx_nested.capacity, kRxCapacity);
    EXPECT_EQ(take(&rx_nested, 16), theirs);
    EXPECT_EQ(take(&rx, 16), mine);
    ASSERT_TRUE(tavo::rx_keep_rest(&rx_nested));
    EXPECT_EQ(rx_nested.data, nullptr);
}

TEST(RxBuffer, ReleasingABufferGivesTheScratchBackAndDropsItsBytes)
{
    stream_pair p;
    rx_scratch scratch;
    {
        rx_buffer rx;
        tavo::rx_reset(&rx, p.reader);
        // Three bytes are not even a full header, so the buffer still holds unread data when it is
        // destroyed.
        p.send(frame(3, 16), 0, 3);
        ASSERT_EQ(tavo::rx_fill(&rx, &scratch), fill_result::data);
        EXPECT_EQ(scratch.user, &rx);
    } // destroyed while the scratch is lent to it
    EXPECT_EQ(scratch.user, nullptr);

    rx_buffer rx;
    tavo::rx_reset(&rx, p.reader);
    p.send(frame(3, 16), 0, 3);
    ASSERT_EQ(tavo::rx_fill(&rx, &scratch), fill_result::data);
    ASSERT_TRUE(tavo::rx_keep_rest(&rx));
    ASSERT_EQ(rx.capacity, 3u);
    // Without this, the 3 kept bytes of the old stream would be taken for the start of the new
    // one's first frame.
    tavo::rx_reset(&rx, p.reader); // a new stream on the buffer starts empty
    EXPECT_EQ(tavo::rx_pending(&rx), 0u);
    EXPECT_EQ(rx.data, nullptr);
}

TEST(RxBuffer, EndOfStreamAfterAPartialFrameKeepsTheBytesForTheLastRead)
{
    stream_pair p;
    rx_scratch scratch;
    rx_buffer rx;
    tavo::rx_reset(&rx, p.reader);
    auto f = frame(3, 16);
    p.send(f, 0, 6);
    ASSERT_EQ(tavo::rx_fill(&rx, &scratch), fill_result::data);
    ASSERT_TRUE(tavo::rx_keep_rest(&rx));
    close(p.writer);
    // Keeps the destructor from closing the same number twice, by when it could belong to another
    // descriptor; close(-1) merely fails.
    p.writer = -1;
    // The end of the stream is reported as closed with error 0, and the 6 bytes kept earlier can
    // still be taken. Asking for 16 yields those 6.
    EXPECT_EQ(tavo::rx_fill(&rx, &scratch), fill_result::closed);
    EXPECT_TRUE(rx.closed);
    EXPECT_EQ(rx.error, 0);
    EXPECT_EQ(take(&rx, 16), std::vector<unsigned char>(f.begin(), f.begin() + 6));
}

} // namespace

// readn finds the buffer being delivered without the table; that shortcut
// must never outlive the buffer's place in the table.
namespace {

// Descriptor numbers far above any this process opens: only the table
// sees them.
constexpr int kOuterFd = 3000001;
constexpr int kInnerFd = 3000002;

TEST(RxCurrent, TheDeliveredBufferIsFoundUntilItIsWithdrawn)
{
    rx_buffer a;
    a.fd = kOuterFd;
    ASSERT_TRUE(tavo::rx_publish(kOuterFd, &a));
    {
        // Makes a the current buffer until the scope ends. The withdrawal below must clear this
        // shortcut as well as the table entry, or rx_find would go on returning a buffer whose
        // connection is closed.
        tavo::rx_delivering current(&a);
        EXPECT_EQ(tavo::rx_find(kOuterFd), &a);
        tavo::rx_withdraw(kOuterFd); // the callback closed its connection
        EXPECT_EQ(tavo::rx_find(kOuterFd), nullptr);
    }
    EXPECT_EQ(tavo::rx_find(kOuterFd), nullptr);
}

// Leaving a nested delivery normally makes the outer buffer current again. If the outer one was
// withdrawn meanwhile, restoring it would bring back a pointer to an ended connection, so the
// lookup after the inner scope has to give null.
TEST(RxCurrent, AnOuterBufferWithdrawnInANestedDeliveryIsNotPutBack)
{
    rx_buffer a;
    rx_buffer b;
    a.fd = kOuterFd;
    b.fd = kInnerFd;
    ASSERT_TRUE(tavo::rx_publish(kOuterFd, &a));
    ASSERT_TRUE(tavo::rx_publish(kInnerFd, &b));
    {
        tavo::rx_delivering outer(&a);
        {
            tavo::rx_delivering inner(&b);
            EXPECT_EQ(tavo::rx_find(kInnerFd), &b);
            tavo::rx_withdraw(kOuterFd); // the inner callback ended the outer connection
        }
        EXPECT_EQ(tavo::rx_find(kOuterFd), nullptr);
        EXPECT_EQ(tavo::rx_find(kInnerFd), &b); // still in the table
    }
    {
        // An outer buffer still published is current again after the inner one.
        ASSERT_TRUE(tavo::rx_publish(kOuterFd, &a));
        tavo::rx_delivering outer(&a);
        {
            tavo::rx_delivering inner(&b);
        }
        // Checks the shortcut itself, since rx_find would also succeed through the table and hide
        // a missing restore.
        EXPECT_EQ(tavo::tl_rx_current.rx, &a);
    }
    EXPECT_EQ(tavo::tl_rx_current.rx, nullptr);
    // The table is shared state that outlasts the test, while a and b are locals; they are taken
    // out before they go out of scope.
    tavo::rx_withdraw(kOuterFd);
    tavo::rx_withdraw(kInnerFd);
}

} // namespace
