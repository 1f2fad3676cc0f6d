// Parts of the reference server beside its state: the bounded output queue,
// the policy table's bounds, and JSON strings for any bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "common/json_line.h"
#include "policy/output_queue.h"
#include "state/policy_table.h"
#include "tavo.h"

namespace tools {
namespace {

std::string read_all_now(int fd)
{
    std::string got;
    char b[65536];
    for (ssize_t n; (n = read(fd, b, sizeof b)) > 0;) {
        got.append(b, static_cast<size_t>(n));
    }
    return got;
}

TEST(OutputQueue, a_reader_that_does_not_read_costs_a_bounded_buffer_and_drops_whole_texts)
{
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    fcntl(p[1], F_SETPIPE_SZ, 4096);
    tavo_master *m = tavo_master_create();
    {
        OutputQueue out(m, p[1], 10000);
        const std::string line(999, 'x');
        for (int i = 0; i < 40; ++i) {
            out.put(line + "\n"); // returns at once, full pipe or not
        }
        EXPECT_LE(out.queued(), 10000u);
        EXPECT_GT(out.dropped_texts(), 0u);
        EXPECT_EQ(out.dropped_bytes(), out.dropped_texts() * 1000);
        // Read as the loop runs: what was kept comes out whole, in order.
        std::string got;
        for (int i = 0; i < 1000 && out.queued() > 0; ++i) {
            got += read_all_now(p[0]);
            tavo_master_run_once(m, 100);
        }
        got += read_all_now(p[0]);
        EXPECT_EQ(out.queued(), 0u);
        EXPECT_EQ(got.size() + out.dropped_bytes(), 40u * 1000);
        EXPECT_EQ(got.find_first_not_of("x\n"), std::string::npos);
        for (size_t at = 999; at < got.size(); at += 1000) {
            EXPECT_EQ(got[at], '\n') << at;
        }
    }
    tavo_master_destroy(m);
    close(p[0]);
    close(p[1]);
}

TEST(OutputQueue, a_reader_that_lags_behind_costs_a_bounded_buffer)
{
    // The reader takes about what is put, never all of it: the queue is
    // never empty, and what was written must still be given back.
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    fcntl(p[1], F_SETPIPE_SZ, 4096);
    tavo_master *m = tavo_master_create();
    {
        OutputQueue out(m, p[1], 10000);
        const std::string line(99, 'y');
        ASSERT_EQ(fcntl(p[0], F_SETFL, fcntl(p[0], F_GETFL) | O_NONBLOCK), 0);
        for (int i = 0; i < 60; ++i) {
            out.put(line + "\n");
        }
        size_t most = 0;
        char b[100];
        for (int i = 0; i < 5000; ++i) {
            out.put(line + "\n");
            ASSERT_GT(read(p[0], b, sizeof b), 0);
            tavo_master_run_once(m, 0);
            most = std::max(most, out.held());
        }
        EXPECT_GT(out.queued(), 0u) << "the reader was to lag all along";
        EXPECT_LE(most, 2u * 10000) << "the written prefix is never given back";
    }
    tavo_master_destroy(m);
    close(p[0]);
    close(p[1]);
}

constexpr uint32_t kServerUid = 1000;

TEST(PolicyTable, one_user_adds_its_share_and_an_undo_gives_it_back)
{
    PolicyTable t(6, 2, kServerUid); // one entry kept for root and the server
    const auto added = t.update(1, 10, 7);
    EXPECT_EQ(added.outcome, PolicyTable::Outcome::stored);
    EXPECT_EQ(added.owner, 7u) << "a new type is charged to its user";
    EXPECT_EQ(t.update(2, 20, 7).outcome, PolicyTable::Outcome::stored);
    EXPECT_EQ(t.update(3, 30, 7).outcome, PolicyTable::Outcome::share_full);
    // Changing a type it has is no new share.
    const auto change = t.update(1, 11, 7);
    EXPECT_EQ(change.outcome, PolicyTable::Outcome::stored);
    EXPECT_TRUE(change.changed);
    EXPECT_EQ(change.before, 10);
    EXPECT_FALSE(change.owner.has_value());
    EXPECT_EQ(t.update(3, 30, 8).outcome, PolicyTable::Outcome::stored);
    EXPECT_EQ(t.update(4, 40, 9).outcome, PolicyTable::Outcome::stored);
    EXPECT_EQ(t.update(5, 50, 10).outcome, PolicyTable::Outcome::stored);
    EXPECT_EQ(t.update(6, 60, 11).outcome, PolicyTable::Outcome::table_full);
    EXPECT_FALSE(t.find(6).has_value());
    // Commits failed: the shares come back.
    t.restore(2, std::nullopt);
    t.restore(5, std::nullopt);
    EXPECT_EQ(t.update(6, 60, 7).outcome, PolicyTable::Outcome::stored);
    EXPECT_EQ(t.find(1), 11);
    EXPECT_EQ(t.size(), 4u);
}

// Users one after another take what they can of a table of 16 with a
// share of 4: each later one finds less, one not yet writing finds room
// while any is open, and the last two entries stay for root and the
// server's own user, who are charged nothing.
TEST(PolicyTable, shares_leave_room_for_later_users_and_for_root_and_the_server)
{
    PolicyTable t(16, 4, kServerUid);
    EXPECT_EQ(t.reserve(), 2u);
    int32_t type = 0;
    using O = PolicyTable::Outcome;
    std::vector<uint32_t> taken;
    std::vector<O> stopped;
    for (uint32_t uid = 101; uid <= 106; ++uid) {
        uint32_t n = 0;
        O last;
        while ((last = t.update(++type, 1, uid).outcome) == O::stored) {
            ++n;
        }
        taken.push_back(n);
        stopped.push_back(last);
    }
    EXPECT_EQ(taken, (std::vector<uint32_t>{4, 4, 3, 2, 1, 0}));
    EXPECT_EQ(stopped, (std::vector<O>{O::share_full, O::share_full, O::share_full, O::share_full,
                                       O::table_full, O::table_full}));
    EXPECT_EQ(t.update(++type, 1, 0).outcome, PolicyTable::Outcome::stored);
    EXPECT_EQ(t.update(++type, 1, kServerUid).outcome, PolicyTable::Outcome::stored);
    EXPECT_EQ(t.update(++type, 1, 0).outcome, PolicyTable::Outcome::table_full);
    EXPECT_EQ(t.size(), 16u);
}

// Who added which type comes back with the state: a user that held its
// share before a restart still holds it.
TEST(PolicyTable, a_loaded_table_keeps_each_users_share)
{
    PolicyTable t(16, 2, kServerUid);
    t.load({{1, 10}, {2, 20}, {3, 30}}, {{1, 7}, {2, 7}});
    EXPECT_EQ(t.held_by(7), 2u);
    EXPECT_EQ(t.update(4, 40, 7).outcome, PolicyTable::Outcome::share_full);
    EXPECT_EQ(t.update(4, 40, 8).outcome, PolicyTable::Outcome::stored);
    EXPECT_EQ(t.owners(), (std::map<int32_t, uint32_t>{{1, 7}, {2, 7}, {4, 8}}));
    t.restore(1, std::nullopt);
    EXPECT_EQ(t.update(5, 50, 7).outcome, PolicyTable::Outcome::stored);
}

TEST(JsonString, any_bytes_give_valid_utf8_json)
{
    EXPECT_EQ(json_string("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
    EXPECT_EQ(json_string("\xc3\xa9"), "\"\xc3\xa9\"") << "well-formed UTF-8 stays";
    EXPECT_EQ(json_string("\xff\xfe"), "\"\\u00ff\\u00fe\"");
    EXPECT_EQ(json_string("\xc0\xaf"), "\"\\u00c0\\u00af\"") << "an overlong form";
    EXPECT_EQ(json_string("\xed\xa0\x80"), "\"\\u00ed\\u00a0\\u0080\"") << "a surrogate";
    EXPECT_EQ(json_string("\xe2\x82"), "\"\\u00e2\\u0082\"") << "cut short";
    EXPECT_EQ(json_string(std::string("\x01\x7f", 2)), "\"\\u0001\\u007f\"");
}

} // namespace
} // namespace tools
