/*
 * Drives a message server and a message client over real Unix-domain sockets and checks framing,
 * time limits, closing and descriptor use. A test writes bytes into a socket, then runs the master
 * with run_until; the callbacks fired by the loop record what came in fixture counters or in a
 * client_probe, and the assertions read those. The loop mostly runs on the test's own thread, so
 * nothing is accepted or delivered between two runs of it. Client tests use the fixture's server
 * as their peer, or a busy_listener where the listen queue itself matters. The test with several
 * threads gives each its own master, server and peers, and shares just a result slot per thread.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "transport_fixture.h"

namespace {

using tavo_test::frame;
using tavo_test::log_capture;
using tavo_test::ServerFixture;

// Whether the raw peer sees the connection closed within the bound.
bool peer_sees_close(int fd, int ms = 2000)
{
    // Poll reports a hang-up or an error even though just POLLIN is asked for, so a reset
    // connection also gets as far as the read below.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) {
        return false;
    }
    char b[64];
    // Bytes sent before the close are drained first, since the end shows up behind them. A Unix
    // socket gives ECONNRESET instead of end-of-file when the other side closed with input still
    // unread, as happens when the server refuses a frame, so both count as closed.
    for (;;) {
        ssize_t n = read(fd, b, sizeof b);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            return true;
        }
        if (n < 0) {
            return false;
        }
    }
}

using Server = ServerFixture;

// The raw peer lives in this same process, so the credentials the server reports must equal the
// test's own user, group and process ids.
TEST_F(Server, AcceptsAndReportsThePeersCredentials)
{
    ASSERT_GE(connect_raw(), 0);
    ASSERT_TRUE(run_until([&] { return accepted == 1; }));
    uint32_t uid = 0, gid = 0;
    int32_t pid = 0;
    ASSERT_EQ(message_entry_peer_cred(entries[0], &uid, &gid, &pid), 0);
    EXPECT_EQ(uid, getuid());
    EXPECT_EQ(gid, getgid());
    EXPECT_EQ(pid, getpid());
    EXPECT_EQ(message_server_entry_count(ms), 1u);
}

// One write carries 24 + 16 + 8 = 48 bytes, so a single read can bring in all three frames and the
// server has to cut them apart by their lengths. The last one is as long as the header alone, the
// shortest frame there is.
TEST_F(Server, DeliversEachWholeFrameOnceAndSeveralFromOneWrite)
{
    int fd = connect_raw();
    auto a = frame(1, 24), b = frame(3, 16), c = frame(3, 8);
    std::vector<unsigned char> all(a);
    all.insert(all.end(), b.begin(), b.end());
    all.insert(all.end(), c.begin(), c.end());
    send_bytes(fd, all);
    ASSERT_TRUE(run_until([&] { return received.size() == 3; }));
    EXPECT_EQ(received[0], a);
    EXPECT_EQ(received[1], b);
    EXPECT_EQ(received[2], c);
    EXPECT_EQ(gone_total, 0);
}

TEST_F(Server, ReadCallbackWaitsForTheRestOfASplitFrame)
{
    int fd = connect_raw();
    auto f = frame(3, 16);
    // Five bytes do not even complete the 8-byte header, so the frame's length is not fully known
    // yet. The 40 ms of waiting stay well below the 150 ms allowed for a partial frame; a longer
    // wait here would end in a close.
    send_bytes(fd, f, 0, 5);
    EXPECT_FALSE(run_until([&] { return !received.empty(); }, 40));
    send_bytes(fd, f, 5);
    ASSERT_TRUE(run_until([&] { return received.size() == 1; }));
    EXPECT_EQ(received[0], f);
    // The callback must not have been called for the half frame: its read would then have come up
    // short and been counted here.
    EXPECT_EQ(records[0].eof_reads, 0);
}

// Bytes the server has not read yet from the socket of an entry.
int unread(const message_entry *me)
{
    // A failed query gives -1, which differs from 0, so a caller waiting for an empty socket does
    // not take a failure for one.
    int n = -1;
    return ioctl(me->fd, FIONREAD, &n) == 0 ? n : -1;
}

// Shows that the kept start of one connection's frame is never mixed with another's. Forty
// connections hold a partial frame at the same time, then each gets its remainder together with a
// second, whole frame.
TEST_F(Server, PartialFramesOfManyConnectionsStayApartAndCompleteWithWholeOnesBehind)
{
    constexpr int n = 40;
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        fds.push_back(connect_raw());
        ASSERT_GE(fds.back(), 0);
    }
    ASSERT_TRUE(run_until([&] { return accepted == n; }));
    std::map<message_entry *, std::vector<std::vector<unsigned char>>> by_entry;
    // The frames are filed under the entry that delivered them, so one handed to the wrong
    // connection shows up. The result 0 keeps the connection open; in these tests a negative one
    // closes it.
    frame_hook = [&](message_entry *me, const std::vector<unsigned char> &got) {
        by_entry[me].push_back(got);
        return 0;
    };
    // Entry i belongs to the i-th connection: accepted in order.
    std::vector<std::vector<unsigned char>> split, after;
    for (int i = 0; i < n; ++i) {
        // Lengths run from 16 to 16 + 8 * 39 = 328 and the ids differ too, so no two connections
        // expect the same bytes.
        split.push_back(frame(3, static_cast<uint16_t>(16 + 8 * i), 100 + i));
        after.push_back(frame(1, 24, 200 + i));
        // Cut inside the header for some, inside the payload for others.
        send_bytes(fds[i], split[i], 0, 3 + i % 17);
    }
    // Waits until the server has emptied every socket. Without this the remainder could join the
    // first part in the kernel's buffer, and the server would never have had to keep a partial
    // frame.
    ASSERT_TRUE(run_until([&] {
        for (message_entry *me : entries) {
            if (unread(me) != 0) {
                return false;
            }
        }
        return true;
    }));
    EXPECT_TRUE(received.empty());
    // The frames are completed in the reverse of the order they were begun. The cut must be
    // computed as above: connection 20 sent 3 + 20 % 17 = 6 bytes, so its remainder starts at byte
    // 6 of 176.
    for (int i = n - 1; i >= 0; --i) {
        std::vector<unsigned char> rest(split[i].begin() + 3 + i % 17, split[i].end());
        rest.insert(rest.end(), after[i].begin(), after[i].end());
        send_bytes(fds[i], rest);
    }
    ASSERT_TRUE(run_until([&] { return received.size() == 2 * n; }));
    for (int i = 0; i < n; ++i) {
        const auto &got = by_entry[entries[i]];
        ASSERT_EQ(got.size(), 2u) << "connection " << i;
        EXPECT_EQ(got[0], split[i]) << "connection " << i;
        EXPECT_EQ(got[1], after[i]) << "connection " << i;
    }
    EXPECT_EQ(gone_total, 0);
}

// One master per thread, each with its server and peers, all at once: each
// master reads into its own scratch.
TEST(ServerThreads, MastersOnSeveralThreadsEachDeliverTheirOwnFramesIntact)
{
    constexpr int threads = 4;
    constexpr int peers = 8;
    constexpr int rounds = 50;
    struct outcome {
        int frames = 0;
        int mismatches = 0;
        bool ok = false;
    };
    // Sized before the threads start and never resized, so the pointer each thread takes to its
    // own slot stays valid. The slots are read after the joins, hence no lock.
    std::vector<outcome> outcomes(threads);
    auto run = [&](int t) {
        // The callbacks capture nothing and reach this through the server's user pointer. The
        // expected frames are kept per connection, because order is kept within a connection but
        // not between connections.
        struct state {
            std::vector<std::vector<unsigned char>> expected[peers];
            std::vector<message_entry *> entries;
            outcome *out;
        } st{};
        st.out = &outcomes[t];
        tavo_test::temp_dir dir;
        std::string path = dir.sub("s" + std::to_string(t));
        tavo_master *m = tavo_master_create();
        message_server *ms = message_server_create(m, path.c_str(), 0, 0);
        // Has to be set before the loop runs, because both callbacks cast it back without a check.
        ms->user = &st;
        // The plus sign turns the lambda into a plain function pointer; reinterpret_cast cannot
        // take the lambda object itself.
        message_server_set_callback(
            ms, MESSAGE_CB_CONNECTED,
            reinterpret_cast<message_callback>(+[](message_server *s, message_entry *me, int) {
                auto *sp = static_cast<state *>(s->user);
                // The entry's user pointer carries a number, not an address: its place in the
                // order of accepting. This thread connects its peers one after another, so that
                // number is also the index into fds and expected.
                me->user = reinterpret_cast<void *>(static_cast<intptr_t>(sp->entries.size()));
                sp->entries.push_back(me);
                return 0;
            }));
        message_server_set_callback(
            ms, MESSAGE_CB_READABLE,
            reinterpret_cast<message_callback>(+[](message_server *s, message_entry *me, int fd) {
                auto *sp = static_cast<state *>(s->user);
                std::vector<unsigned char> got;
                // Anything but one whole frame gives a negative result, which closes the
                // connection; the frame count then falls short and the thread's wait fails.
                if (tavo_test::read_frame_like_library(fd, &got) != 1) {
                    return -6;
                }
                auto &want = sp->expected[reinterpret_cast<intptr_t>(me->user)];
                // A frame is queued here before its first byte is written, so the front is the one
                // due. On a mismatch it stays queued, and the frames behind it will mismatch as
                // well.
                if (want.empty() || want.front() != got) {
                    ++sp->out->mismatches;
                } else {
                    want.erase(want.begin());
                }
                // Counted for a mismatch too, so that damaged data ends the round's wait and is
                // reported as a mismatch instead of as a timeout.
                ++sp->out->frames;
                return 0;
            }));
        if (message_server_start(ms) != 0) {
            return;
        }
        std::vector<int> fds;
        for (int i = 0; i < peers; ++i) {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
            if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
                close(fd);
                break;
            }
            fds.push_back(fd);
        }
        // With fewer than eight peers connected this is false: the rounds are skipped, but the
        // descriptors, the server and the master are still released below.
        bool ok = fds.size() == peers &&
                  tavo_test::run_until(m, [&] { return st.entries.size() == peers; });
        for (int r = 0; ok && r < rounds; ++r) {
            for (int i = 0; i < peers; ++i) {
                // For thread 2, round 3, peer 4 the length is 16 + 8 * 9 = 88 and the id 200304.
                // Ids do not repeat across threads, so a frame that strayed from another master
                // would be noticed.
                auto f = frame(3, static_cast<uint16_t>(16 + 8 * ((r + i + t) % 100)),
                               static_cast<uint32_t>(t * 100000 + r * 100 + i));
                st.expected[i].push_back(f);
                // Split at a different place each time, so partial frames
                // are kept between wake-ups.
                std::size_t cut = 1 + (r * 7 + i) % (f.size() - 1);
                // The cut lies between 1 and the size less 1, so neither write is empty. In the
                // example above it is 1 + 25 % 87 = 26.
                ok = write(fds[i], f.data(), cut) == static_cast<ssize_t>(cut);
                // One pass without waiting, between the two writes, lets the master read the first
                // part by itself and keep it.
                tavo_master_run_once(m, 0);
                ok = ok && write(fds[i], f.data() + cut, f.size() - cut) ==
                               static_cast<ssize_t>(f.size() - cut);
            }
            // A running total: 8 after the first round and 400 after the last. Waiting for it
            // holds each peer to one outstanding frame per round.
            const int want = (r + 1) * peers;
            ok = ok && tavo_test::run_until(m, [&] { return st.out->frames >= want; });
        }
        st.out->ok = ok;
        for (int fd : fds) {
            close(fd);
        }
        // The server goes before the master it was created on.
        message_server_delete(ms);
        tavo_master_destroy(m);
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back(run, t);
    }
    for (auto &th : pool) {
        th.join();
    }
    for (int t = 0; t < threads; ++t) {
        EXPECT_TRUE(outcomes[t].ok) << "thread " << t;
        EXPECT_EQ(outcomes[t].frames, peers * rounds) << "thread " << t;
        EXPECT_EQ(outcomes[t].mismatches, 0) << "thread " << t;
    }
}

message_server_close_stats close_stats_of(const message_server *ms)
{
    message_server_close_stats st{};
    // A failure is recorded against the calling test but does not end it; the caller then gets the
    // zeroed counters.
    EXPECT_EQ(message_server_get_close_stats(ms, &st, sizeof st), 0);
    return st;
}

// One client sends 10 of 16 bytes, a full header and two bytes of payload, and then nothing. The
// limit must end that connection alone, which the frame from the second client and the one
// remaining entry show.
TEST_F(Server, StalledPartialFrameClosesTheConnectionWithALogLine)
{
    log_capture logs;
    int stalled = connect_raw();
    int healthy = connect_raw();
    ASSERT_TRUE(run_until([&] { return accepted == 2; }));
    send_bytes(stalled, frame(3, 16), 0, 10);
    // The other client keeps being served meanwhile.
    send_bytes(healthy, frame(3, 16));
    ASSERT_TRUE(run_until([&] { return received.size() == 1; }));
    ASSERT_TRUE(run_until([&] { return gone_total == 1; }));
    EXPECT_TRUE(peer_sees_close(stalled));
    EXPECT_TRUE(logs.contains("partial frame from fd"));
    // The peer belongs to this process, so the uid in the line is its own. The 150 ms are the
    // limit the server under test works with.
    EXPECT_TRUE(logs.contains(" of uid " + std::to_string(geteuid()) + " not completed within 150 ms"));
    EXPECT_EQ(message_server_entry_count(ms), 1u);
    const message_server_close_stats st = close_stats_of(ms);
    EXPECT_EQ(st.stalled, 1u);
    EXPECT_EQ(st.bad_length, 0u);
}

// The 11 bytes sent are never completed. The read callback is called once more to find the end of
// the stream, and after that the connection is reported gone.
TEST_F(Server, PeerVanishingMidFrameIsReadOnceThenReportedGoneOnce)
{
    int fd = connect_raw();
    ASSERT_TRUE(run_until([&] { return accepted == 1; }));
    send_bytes(fd, frame(3, 16), 0, 11);
    close_raw(fd);
    ASSERT_TRUE(run_until([&] { return gone_total == 1; }));
    EXPECT_EQ(records[0].eof_reads, 1);
    EXPECT_EQ(records[0].gone, 1);
    EXPECT_EQ(records[0].frames, 0);
    // Shows that nothing more happens by running the loop for another 30 ms; a second report would
    // make the condition true.
    EXPECT_FALSE(run_until([&] { return gone_total > 1; }, 30));
    // The peer ended it: no cause of the server's is counted.
    const message_server_close_stats st = close_stats_of(ms);
    EXPECT_EQ(st.stalled + st.bad_length, 0u);
}

struct bad_length_case {
    const char *name;
    // What the header claims, not how much is sent: the test sends 8 bytes in each case.
    uint16_t length;
};

class ServerBadLength : public ServerFixture,
                        public ::testing::WithParamInterface<bad_length_case> {};

// No payload ever follows the header, so the server must judge the length from the header alone.
// The stalled count staying at zero shows that this check closed the connection, not the
// partial-frame limit.
TEST_P(ServerBadLength, ImpossibleLengthIsHandedOverAtOnceAndRefusalClosesCountedOnce)
{
    log_capture logs;
    int fd = connect_raw();
    send_bytes(fd, frame(3, GetParam().length), 0, 8); // the header alone
    ASSERT_TRUE(run_until([&] { return gone_total == 1; }));
    EXPECT_TRUE(peer_sees_close(fd));
    EXPECT_EQ(records[0].frames, 0);
    const message_server_close_stats st = close_stats_of(ms);
    EXPECT_EQ(st.bad_length, 1u);
    EXPECT_EQ(st.stalled, 0u);
    EXPECT_TRUE(logs.contains(" of uid " + std::to_string(geteuid()) +
                              " sent a frame header with the impossible length " +
                              std::to_string(GetParam().length) + ", closing"));
}

TEST_F(Server, CloseStatsCopyOnlyTheSizeTheCallerKnows)
{
    int fd = connect_raw();
    send_bytes(fd, frame(3, 2000), 0, 8);
    ASSERT_TRUE(run_until([&] { return gone_total == 1; }));
    message_server_close_stats st;
    // A known pattern in every byte makes a write beyond the given size visible.
    std::memset(&st, 0xEE, sizeof st);
    // The size covers the first counter alone, as from a caller that knows a shorter struct. The
    // second counter must keep its eight pattern bytes.
    ASSERT_EQ(message_server_get_close_stats(ms, &st, sizeof st.bad_length), 0);
    EXPECT_EQ(st.bad_length, 1u);
    EXPECT_EQ(st.stalled, 0xEEEEEEEEEEEEEEEEu) << "written past the size given";
    EXPECT_EQ(message_server_get_close_stats(nullptr, &st, sizeof st), -EINVAL);
    EXPECT_EQ(message_server_get_close_stats(ms, nullptr, sizeof st), -EINVAL);
}

// The values sit at the edges: 7 is one less than the header itself, 1025 one more than the
// largest length accepted, and 65535 the most the 16-bit field can hold. The names become part of
// the test names, so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lengths, ServerBadLength,
                         ::testing::Values(bad_length_case{"seven", 7},
                                           bad_length_case{"zero", 0},
                                           bad_length_case{"over_max", 1025},
                                           bad_length_case{"huge", 65535}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Server, NegativeResultClosesAndReportsGoneExactlyOnce)
{
    frame_hook = [](message_entry *, const std::vector<unsigned char> &) { return -3; };
    int fd = connect_raw();
    auto f = frame(1, 24);
    std::vector<unsigned char> two(f);
    two.insert(two.end(), f.begin(), f.end());
    // Both frames go out in one write, so the second can already be buffered when the first is
    // refused.
    send_bytes(fd, two);
    ASSERT_TRUE(run_until([&] { return gone_total == 1; }));
    EXPECT_EQ(records[0].frames, 1); // the second frame is not delivered
    EXPECT_TRUE(peer_sees_close(fd));
    EXPECT_FALSE(run_until([&] { return gone_total > 1; }, 30));
    // A whole frame its reader refused is no bad length.
    const message_server_close_stats st = close_stats_of(ms);
    EXPECT_EQ(st.bad_length + st.stalled, 0u);
}

TEST_F(Server, EntryFreedFromItsOwnReadCallbackIsNotReportedGone)
{
    frame_hook = [this](message_entry *me, const std::vector<unsigned char> &) {
        // The fixture's list has to drop the pointer before the entry is freed, or it would be
        // left holding a dangling one.
        std::erase(entries, me);
        message_entry_free(me);
        return 0;
    };
    int fd = connect_raw();
    auto f = frame(3, 16);
    std::vector<unsigned char> two(f);
    two.insert(two.end(), f.begin(), f.end());
    send_bytes(fd, two);
    ASSERT_TRUE(run_until([&] { return received.size() == 1; }));
    EXPECT_TRUE(peer_sees_close(fd));
    // The second frame was sent along with the first and must go down with the entry. Freeing it
    // is the owner's own act, so no gone report follows either.
    EXPECT_FALSE(run_until([&] { return gone_total != 0 || received.size() > 1; }, 30));
    EXPECT_EQ(message_server_entry_count(ms), 0u);
}

TEST_F(Server, EntryFreedFromAnotherEntrysReadCallbackGetsNoMoreCallbacks)
{
    int first = connect_raw();
    int second = connect_raw();
    ASSERT_TRUE(run_until([&] { return accepted == 2; }));
    // Taken before the hook changes the list: once the victim is erased, index 0 names the other
    // entry.
    message_entry *victim = entries[0];
    frame_hook = [&](message_entry *me, const std::vector<unsigned char> &) {
        // Does nothing when the victim itself is read first. The other connection sends a single
        // frame, so the victim is freed just once.
        if (me != victim) {
            std::erase(entries, victim);
            message_entry_free(victim);
        }
        return 0;
    };
    // Both send at once: whichever is read first, the victim never reads
    // again after the other one freed it.
    send_bytes(first, frame(3, 16));
    send_bytes(second, frame(3, 16));
    // Only the second connection's frame is certain to arrive; the victim may or may not have been
    // served before it was freed.
    ASSERT_TRUE(run_until([&] { return records[1].frames == 1; }));
    EXPECT_TRUE(peer_sees_close(first));
    EXPECT_EQ(gone_total, 0);
    EXPECT_EQ(message_server_entry_count(ms), 1u);
}

TEST_F(Server, DeleteReportsEveryLiveEntryGoneAndRemovesTheSocketFile)
{
    connect_raw();
    connect_raw();
    ASSERT_TRUE(run_until([&] { return accepted == 2; }));
    message_server_delete(ms);
    // The server is freed by now; clearing the pointer keeps the fixture from using it again.
    ms = nullptr;
    EXPECT_EQ(gone_total, 2);
    EXPECT_EQ(records[0].gone, 1);
    EXPECT_EQ(records[1].gone, 1);
    struct stat st;
    // The name itself must be gone from the directory, so lstat has to fail.
    EXPECT_NE(lstat(path.c_str(), &st), 0);
    for (int fd : raw) {
        EXPECT_TRUE(peer_sees_close(fd));
    }
}

// Does not insert the event again, so the count also shows that a write event fires once per
// insert.
int write_ready(tavo_thread *ev)
{
    ++*static_cast<int *>(ev->arg);
    return 0;
}

TEST_F(Server, WriteEventOnAnEntryCombinesWithItsReadWatch)
{
    int fd = connect_raw();
    ASSERT_TRUE(run_until([&] { return accepted == 1; }));
    tavo_thread ev{};
    int writable = 0;
    // Uses the very descriptor the server already watches for reading. Both interests have to be
    // held together: replacing one with the other would lose either this event or the frame sent
    // next.
    ASSERT_EQ(tavo_thread_insert_write(m, &ev, write_ready, &writable, entries[0]->fd,
                                       "pwd_policy_srv_w"),
              0);
    send_bytes(fd, frame(3, 16));
    ASSERT_TRUE(run_until([&] { return writable == 1 && received.size() == 1; }));
    // Read interest survives the write event.
    send_bytes(fd, frame(3, 16));
    ASSERT_TRUE(run_until([&] { return received.size() == 2; }));
    EXPECT_EQ(writable, 1);
}

TEST_F(Server, RunningOutOfDescriptorsPausesAcceptingInsteadOfSpinning)
{
    log_capture logs;
    // Connections wait in the backlog while no descriptor is free.
    int pending[3];
    for (int &fd : pending) {
        // The connects succeed without the loop running, because the kernel queues them on the
        // listening socket. The server needs a descriptor of its own only when it accepts.
        fd = connect_raw();
        ASSERT_GE(fd, 0);
    }
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    // New descriptors take the lowest free number: make that one too high.
    int lowest_free = dup(0);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    low.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    int wakeups = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until) {
        // Counts just the passes that ran something. Waiting connections keep the listener
        // readable, so a server that went on trying would come back at once each time and pass 20
        // well within the 300 ms.
        if (tavo_master_run_once(m, 50) > 0) {
            ++wakeups;
        }
    }
    // The limit applies to the whole process, so it is raised again before the checks. The last
    // wait then shows that accepting resumes by itself and that no waiting connection was lost.
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_TRUE(logs.contains("pausing accepts"));
    EXPECT_LT(wakeups, 20) << "the listener kept the loop busy";
    EXPECT_EQ(accepted, 0);
    ASSERT_TRUE(run_until([&] { return accepted == 3; }));
}

// ---- Message client --------------------------------------------------

struct client_probe {
    int connected = 0;
    int gone = 0;
    int frames = 0;
    int eof_reads = 0;
    int start_depth = 0;       // non-zero while message_client_start runs
    int connected_in_start = 0;
    // These flags choose what the callbacks do from within the library's call, where reading,
    // stopping or deleting the client is most delicate.
    bool read_on_connect = false;
    bool stop_in_gone = false;
    bool delete_on_frame = false;
    // Set by make_client, and null again once the client has deleted itself in its read callback.
    message_client *mc = nullptr;
    std::vector<std::vector<unsigned char>> got;
};

int client_connected(message_client *mc)
{
    auto *p = static_cast<client_probe *>(mc->user);
    ++p->connected;
    // Tells a report made inside message_client_start from one made by the loop; the tests expect
    // the former never to happen.
    if (p->start_depth != 0) {
        ++p->connected_in_start;
    }
    if (p->read_on_connect) {
        // Builds by hand the event the loop would pass, with just the client and its descriptor
        // filled in. It lives on the stack and is valid for this call alone.
        tavo_thread ev{};
        ev.arg = mc;
        ev.fd = mc->fd;
        message_client_read(&ev);
    }
    return 0;
}

int client_gone(message_client *mc)
{
    auto *p = static_cast<client_probe *>(mc->user);
    ++p->gone;
    if (p->stop_in_gone) {
        message_client_stop(mc); // as the library does from its own callback
    }
    return 0;
}

// The client's read callback has a middle argument that is expected to be null, where the server's
// has the entry. It is registered through a cast, so the compiler does not check that the
// parameters match.
int client_readable(message_client *mc, void *unused, int fd)
{
    EXPECT_EQ(unused, nullptr);
    auto *p = static_cast<client_probe *>(mc->user);
    std::vector<unsigned char> f;
    int r = tavo_test::read_frame_like_library(fd, &f);
    // The end of the stream also gives a negative result, so the client closes and the gone
    // callback follows.
    if (r == 0) {
        ++p->eof_reads;
        return -6;
    }
    if (r < 0) {
        return r;
    }
    ++p->frames;
    p->got.push_back(f);
    if (p->delete_on_frame) {
        // After this the client must not be touched. The probe belongs to the test and the frame
        // is a local, so both can still be used.
        message_client_delete(mc);
        p->mc = nullptr;
    }
    return static_cast<int>(f.size());
}

class Client : public ServerFixture {
protected:
    message_client *make_client(client_probe *p, int frame_timeout_ms = 0)
    {
        message_client *mc = message_client_create(m, 0, frame_timeout_ms, 0);
        EXPECT_NE(mc, nullptr);
        EXPECT_EQ(mc->fd, -1);
        mc->user = p;
        p->mc = mc;
        // The default target is the fixture's own server. A test that wants another one sets the
        // path again before it starts the client.
        message_client_set_style_domain(mc, path.c_str());
        message_client_set_callback(mc, MESSAGE_CB_CONNECTED,
                                    reinterpret_cast<message_callback>(&client_connected));
        message_client_set_callback(mc, MESSAGE_CB_DISCONNECTED,
                                    reinterpret_cast<message_callback>(&client_gone));
        message_client_set_callback(mc, MESSAGE_CB_READABLE,
                                    reinterpret_cast<message_callback>(&client_readable));
        return mc;
    }
    int start(client_probe *p)
    {
        ++p->start_depth;
        int r = message_client_start(p->mc);
        --p->start_depth;
        return r;
    }
};

// A listener whose queue the test fills and drains by hand.
class busy_listener {
public:
    explicit busy_listener(const std::string &path) : path_(path)
    {
        // Non-blocking: taking from an empty queue fails instead of waiting.
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // If the socket, the bind or the listen fails, fd_ ends up as -1 and ok() reports it. The
        // backlog of 0 asks for the shortest queue, so a few connections fill it.
        sockaddr_un addr = address();
        if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(fd_, 0) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    // Closes the sockets but leaves the socket file in place, which is what the stale_socket case
    // relies on.
    ~busy_listener()
    {
        for (int fd : queued_) {
            close(fd);
        }
        for (int fd : accepted_) {
            close(fd);
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool ok() const { return fd_ >= 0; }
    // Connects until the queue refuses one more; whether it did.
    bool fill()
    {
        // A non-blocking connect to a Unix socket with a full queue fails with EAGAIN. Any other
        // error, a refusal before the first success, or 64 connects without a refusal means the
        // queue was not filled.
        for (int i = 0; i < 64; ++i) {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_un addr = address();
            if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
                queued_.push_back(fd);
                continue;
            }
            int err = errno;
            close(fd);
            return err == EAGAIN && !queued_.empty();
        }
        return false;
    }
    // Counts the fillers ever connected, including those already taken by accept_one.
    std::size_t queued() const { return queued_.size(); }
    // Takes the oldest waiting connection; its descriptor, or -1.
    int accept_one()
    {
        // The descriptor stays owned by this object and is closed in its destructor, so callers
        // must not close it.
        int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            accepted_.push_back(fd);
        }
        return fd;
    }

private:
    sockaddr_un address() const
    {
        // Zeroed first, and one byte less than the field is copied, so the path always ends in a
        // null byte.
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        return addr;
    }
    std::string path_;
    int fd_ = -1;
    std::vector<int> queued_;   // the fillers' own ends
    std::vector<int> accepted_;
};

struct refused_start_case {
    const char *name;
    int expected_errno;
};

class ClientRefusedStart : public Client,
                           public ::testing::WithParamInterface<refused_start_case> {};

TEST_P(ClientRefusedStart, StartFailsAtOnceWhenNobodyListens)
{
    const std::string target = dir.sub("nowhere.sock");
    if (GetParam().expected_errno == ECONNREFUSED) {
        // A socket file left behind by a listener that is gone.
        busy_listener gone(target);
        ASSERT_TRUE(gone.ok());
    }
    client_probe p;
    message_client *mc = make_client(&p);
    message_client_set_style_domain(mc, target.c_str());
    // A lasting failure is told by the result of start and kept as the last error. No callback may
    // report it a second time.
    EXPECT_EQ(start(&p), -GetParam().expected_errno);
    EXPECT_EQ(message_client_last_error(mc), -GetParam().expected_errno);
    EXPECT_EQ(mc->fd, -1);
    EXPECT_FALSE(run_until([&] { return p.connected != 0 || p.gone != 0; }, 30));
    message_client_delete(mc);
}

INSTANTIATE_TEST_SUITE_P(Targets, ClientRefusedStart,
                         ::testing::Values(refused_start_case{"missing_path", ENOENT},
                                           refused_start_case{"stale_socket", ECONNREFUSED}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Client, FullListenQueueIsRetriedAndConnectsOnceThereIsRoom)
{
    busy_listener busy(dir.sub("busy.sock"));
    ASSERT_TRUE(busy.ok());
    ASSERT_TRUE(busy.fill());
    client_probe p;
    message_client *mc = make_client(&p);
    message_client_set_style_domain(mc, dir.sub("busy.sock").c_str());
    ASSERT_EQ(start(&p), 0); // busy, not failed: slot 0 or 1 follows
    EXPECT_EQ(mc->fd, -1);
    EXPECT_EQ(start(&p), 0); // already under way
    // While the queue stays full, nothing is reported.
    EXPECT_FALSE(run_until([&] { return p.connected != 0 || p.gone != 0; }, 30));
    // Taking one connection makes room for exactly the one the client is trying to add.
    ASSERT_GE(busy.accept_one(), 0);
    // Well before an owner's reconnect timer of a second would retry.
    ASSERT_TRUE(run_until([&] { return p.connected == 1; }, 900));
    EXPECT_EQ(p.connected_in_start, 0);
    EXPECT_EQ(p.gone, 0);
    // The client's connection queued behind the fillers still waiting.
    int server_end = -1;
    // With one filler, it was taken above and this single pass gets the client. With three, two
    // fillers remain and the third pass gets it. So the number of fillers is the right number of
    // passes, and the last descriptor is the client's.
    for (std::size_t i = 0; i < busy.queued(); ++i) {
        server_end = busy.accept_one();
        ASSERT_GE(server_end, 0);
    }
    auto f = frame(2, 24);
    ASSERT_EQ(writen(server_end, f.data(), static_cast<int>(f.size())), 24);
    ASSERT_TRUE(run_until([&] { return p.frames == 1; }));
    EXPECT_EQ(p.got[0], f);
    message_client_delete(mc);
}

TEST_F(Client, ListenQueueThatNeverDrainsIsReportedAsOneDisconnect)
{
    log_capture logs;
    busy_listener busy(dir.sub("busy.sock"));
    ASSERT_TRUE(busy.ok());
    ASSERT_TRUE(busy.fill());
    // Measured after the queue is filled, so the fillers' descriptors are in the baseline and any
    // increase comes from the client's attempts.
    const int fds_before = tavo_test::open_fd_count();
    client_probe p;
    message_client *mc = make_client(&p);
    message_client_set_style_domain(mc, dir.sub("busy.sock").c_str());
    ASSERT_EQ(start(&p), 0);
    ASSERT_TRUE(run_until([&] { return p.gone == 1; }, 5000));
    EXPECT_EQ(p.connected, 0);
    EXPECT_EQ(mc->fd, -1);
    EXPECT_TRUE(logs.contains("listen queue still full"));
    EXPECT_EQ(tavo_test::open_fd_count(), fds_before);
    EXPECT_FALSE(run_until([&] { return p.gone > 1 || p.connected > 0; }, 50));
    // The owner's reconnect starts it over, and it gets through once there is room.
    ASSERT_EQ(start(&p), 0);
    ASSERT_GE(busy.accept_one(), 0);
    ASSERT_TRUE(run_until([&] { return p.connected == 1; }));
    EXPECT_EQ(p.gone, 1);
    message_client_delete(mc);
}

TEST_F(Client, StopOrDeleteWhileWaitingForRoomEndsTheRetriesQuietly)
{
    busy_listener busy(dir.sub("busy.sock"));
    ASSERT_TRUE(busy.ok());
    ASSERT_TRUE(busy.fill());
    const int fds_before = tavo_test::open_fd_count();
    client_probe p;
    message_client *mc = make_client(&p);
    message_client_set_style_domain(mc, dir.sub("busy.sock").c_str());
    ASSERT_EQ(start(&p), 0);
    message_client_stop(mc);
    // Checked before the loop runs again: stop itself must release whatever the attempt had
    // opened.
    EXPECT_EQ(tavo_test::open_fd_count(), fds_before);
    ASSERT_GE(busy.accept_one(), 0); // room that a live retry would take
    // Past several retry pauses: a retry still armed would have connected.
    EXPECT_FALSE(run_until([&] { return p.connected != 0 || p.gone != 0; }, 150));
    // The queue is empty after the accept above, so a connection found here would come from a
    // retry that outlived the stop.
    EXPECT_LT(busy.accept_one(), 0);

    ASSERT_TRUE(busy.fill());
    const int fds_refilled = tavo_test::open_fd_count();
    ASSERT_EQ(start(&p), 0);
    // The same again with delete in place of stop. A retry left armed would now act on a freed
    // client.
    message_client_delete(mc);
    EXPECT_EQ(tavo_test::open_fd_count(), fds_refilled);
    ASSERT_GE(busy.accept_one(), 0);
    EXPECT_FALSE(run_until([&] { return p.connected != 0 || p.gone != 0; }, 150));
}

TEST_F(Client, ConnectIsReportedFromTheLoopAndASecondStartChangesNothing)
{
    client_probe p;
    message_client *mc = make_client(&p);
    ASSERT_EQ(start(&p), 0);
    // Even a connect that completes at once is not reported from within start, so the caller can
    // finish its own setup first.
    EXPECT_EQ(p.connected, 0);
    ASSERT_TRUE(run_until([&] { return p.connected == 1 && accepted == 1; }));
    EXPECT_EQ(p.connected_in_start, 0);
    int fd = mc->fd;
    EXPECT_GE(fd, 0);
    EXPECT_EQ(start(&p), 0);
    EXPECT_EQ(mc->fd, fd);
    EXPECT_FALSE(run_until([&] { return p.connected > 1 || accepted > 1; }, 30));
    message_client_delete(mc);
}

TEST_F(Client, ReadRightAfterConnectDispatchesAFrameAlreadyWaiting)
{
    // Sends the frame while the server is accepting, so the client can find it waiting when it
    // reads from its connected callback, before any read event of its own.
    accept_hook = [](message_entry *me) {
        auto f = frame(2, 24);
        EXPECT_EQ(writen(me->fd, f.data(), static_cast<int>(f.size())), 24);
        return 0;
    };
    // Accept before the client hears of its connection.
    client_probe p;
    p.read_on_connect = true;
    message_client *mc = make_client(&p);
    ASSERT_EQ(start(&p), 0);
    ASSERT_TRUE(run_until([&] { return p.connected == 1; }));
    ASSERT_TRUE(run_until([&] { return p.frames == 1; }));
    EXPECT_EQ(p.got[0], frame(2, 24));
    message_client_delete(mc);
}

TEST_F(Client, PeerCloseIsReadOnceThenReportedGoneOnce)
{
    client_probe p;
    // Stopping from inside the gone callback must neither report again nor keep the client from
    // being started later.
    p.stop_in_gone = true;
    message_client *mc = make_client(&p);
    ASSERT_EQ(start(&p), 0);
    ASSERT_TRUE(run_until([&] { return p.connected == 1 && accepted == 1; }));
    auto f = frame(2, 24);
    // Thirteen of 24 bytes leave the frame incomplete, so the client has to give up on it at the
    // end of the stream and not deliver it.
    writen(entries[0]->fd, f.data(), 13); // part of a frame, then the server leaves
    message_entry_free(entries[0]);
    ASSERT_TRUE(run_until([&] { return p.gone == 1; }));
    EXPECT_EQ(p.eof_reads, 1);
    EXPECT_EQ(mc->fd, -1);
    EXPECT_FALSE(run_until([&] { return p.gone > 1; }, 30));
    // It can start again.
    ASSERT_EQ(start(&p), 0);
    ASSERT_TRUE(run_until([&] { return p.connected == 2; }));
    message_client_delete(mc);
}

TEST_F(Client, DisconnectReportsGoneOnceAndStopReportsNothing)
{
    client_probe p;
    message_client *mc = make_client(&p);
    ASSERT_EQ(start(&p), 0);
    ASSERT_TRUE(run_until([&] { return p.connected == 1; }));
    // Reported within the call itself, as no loop runs before the check below. The second call,
    // with no descriptor, must add nothing.
    message_client_disconnect(mc, mc->fd);
    message_client_disconnect(mc, -1);
    EXPECT_EQ(p.gone, 1);
    ASSERT_EQ(start(&p), 0);
    ASSERT_TRUE(run_until([&] { return p.connected == 2; }));
    message_client_stop(mc);
    EXPECT_EQ(p.gone, 1);
    EXPECT_EQ(mc->fd, -1);
    // The server saw both connections end, so stop did close its socket although it reported
    // nothing to the client.
    ASSERT_TRUE(run_until([&] { return gone_total == 2; }));
    message_client_delete(mc);
}

TEST_F(Client, ClientDeletedFromItsOwnReadCallbackIsReleasedSafely)
{
    client_probe p;
    p.delete_on_frame = true;
    // The returned pointer is dropped on purpose: the client deletes itself, and p.mc shows
    // whether it has.
    make_client(&p);
    ASSERT_EQ(start(&p), 0);
    ASSERT_TRUE(run_until([&] { return p.connected == 1 && accepted == 1; }));
    auto f = frame(2, 16);
    std::vector<unsigned char> two(f);
    two.insert(two.end(), f.begin(), f.end());
    // Both frames travel in one write, so the second may already be buffered when the first one's
    // callback deletes the client. It must not be delivered.
    writen(entries[0]->fd, two.data(), static_cast<int>(two.size()));
    ASSERT_TRUE(run_until([&] { return p.frames == 1; }));
    EXPECT_EQ(p.mc, nullptr);
    // The server seeing the connection end proves that the deleted client's descriptor was closed.
    ASSERT_TRUE(run_until([&] { return gone_total == 1; }));
    EXPECT_EQ(p.frames, 1);
    EXPECT_EQ(p.gone, 0);
}

TEST_F(Client, StalledPartialFrameFromTheServerClosesWithinItsLimit)
{
    log_capture logs;
    client_probe p;
    // The client gets a limit of its own, 100 ms. The 9 bytes sent below are the whole header and
    // one byte of payload, so the length is valid and just the time can end it.
    message_client *mc = make_client(&p, 100);
    ASSERT_EQ(start(&p), 0);
    ASSERT_TRUE(run_until([&] { return p.connected == 1 && accepted == 1; }));
    auto f = frame(2, 24);
    writen(entries[0]->fd, f.data(), 9);
    ASSERT_TRUE(run_until([&] { return p.gone == 1; }));
    EXPECT_EQ(p.frames, 0);
    EXPECT_TRUE(logs.contains("partial frame"));
    message_client_delete(mc);
}

TEST_F(Client, ThousandClientsConnectAndLeaveWithoutLeavingDescriptors)
{
    constexpr int n = 1000;
    const int fds_before = tavo_test::open_fd_count();
    // Each client keeps a pointer to its probe, so the probes must not move. The container is
    // sized once and outlives the clients.
    std::deque<client_probe> probes(n);
    for (auto &p : probes) {
        make_client(&p);
        ASSERT_EQ(start(&p), 0);
        // Keep the backlog short: accept as we go.
        tavo_master_run_once(m, 0);
    }
    ASSERT_TRUE(run_until(
        [&] {
            // Counted afresh on every check, since the callbacks update each probe separately. The
            // server's count must match too, as a client can be connected while still waiting to
            // be accepted.
            int c = 0;
            for (auto &p : probes) {
                c += p.connected;
            }
            return c == n && accepted == n;
        },
        20000));
    EXPECT_EQ(message_server_entry_count(ms), static_cast<uint32_t>(n));
    for (auto &p : probes) {
        message_client_delete(p.mc);
    }
    ASSERT_TRUE(run_until([&] { return gone_total == n; }, 20000));
    EXPECT_EQ(message_server_entry_count(ms), 0u);
    // Both ends of each connection are in this process, about 2000 descriptors at the peak.
    // Returning to the starting count shows that neither the clients nor the server kept one.
    EXPECT_EQ(tavo_test::open_fd_count(), fds_before);
}

} // namespace
