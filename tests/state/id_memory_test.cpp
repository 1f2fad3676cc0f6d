// The id memory: reservations after a start, their end, the caps in total
// and per user, and the lowest id it leaves free.
#include <gtest/gtest.h>

#include "state/id_memory.h"
#include "state/id_runs.h"

namespace tools {
namespace {

constexpr uint64_t kDeadline = 1000;

IdOwner owner(uint32_t protocol, uint64_t seen) { return IdOwner{protocol, 1000, seen}; }

TEST(IdMemory, loaded_ids_stay_reserved_for_their_owners_until_the_deadline)
{
    IdMemory m(10);
    m.load({{1, owner(7, 50)}, {2, owner(8, 60)}}, kDeadline);
    EXPECT_TRUE(m.reserved(1, 0));
    EXPECT_TRUE(m.reserved(2, kDeadline - 1));
    EXPECT_FALSE(m.reserved(2, kDeadline));
    EXPECT_FALSE(m.reserved(3, 0));
    EXPECT_EQ(m.deadline(), kDeadline);
    EXPECT_EQ(m.find(1)->owner, owner(7, 50));

    // A disconnect naming a reserved id (its owner is not back) forgets
    // nothing: the reservation is its owner's until the deadline.
    EXPECT_FALSE(m.disconnected(2, 80, 0));
    EXPECT_TRUE(m.reserved(2, 0));
    EXPECT_EQ(m.reservations(), 2u);

    // The owner of 1 comes back: connected, no longer a reservation.
    uint32_t released = 9;
    ASSERT_TRUE(m.connected(1, owner(7, 70), &released));
    EXPECT_EQ(released, 0u);
    EXPECT_FALSE(m.reserved(1, 0));
    EXPECT_EQ(m.reservations(), 1u);

    EXPECT_TRUE(m.expire(kDeadline - 1).empty());
    EXPECT_EQ(m.expire(kDeadline), std::vector<uint32_t>{2});
    EXPECT_FALSE(m.find(2).has_value());
    EXPECT_TRUE(m.find(1)->connected);
    EXPECT_FALSE(m.deadline().has_value());

    // Without a grace period a connection that ends gives its id up.
    EXPECT_TRUE(m.disconnected(1, 80, 0));
    EXPECT_FALSE(m.find(1).has_value());
    EXPECT_FALSE(m.disconnected(1, 80, 0));
}

TEST(IdMemory, an_id_whose_connection_ends_is_reserved_for_its_own_grace_period)
{
    IdMemory m(10);
    m.load({{1, owner(7, 50)}}, kDeadline);
    uint32_t released = 0;
    ASSERT_TRUE(m.connected(2, owner(8, 60), &released));
    // Id 2 ends later than the loaded reservations: its grace runs longer.
    EXPECT_FALSE(m.disconnected(2, 90, 3 * kDeadline));
    EXPECT_TRUE(m.reserved(2, 2 * kDeadline));
    EXPECT_EQ(m.find(2)->owner, owner(8, 90));
    EXPECT_EQ(m.deadline(), kDeadline);
    EXPECT_EQ(m.expire(kDeadline), std::vector<uint32_t>{1});
    EXPECT_EQ(m.deadline(), 3 * kDeadline);
    EXPECT_TRUE(m.reserved_any(3 * kDeadline - 1));
    EXPECT_TRUE(m.expire(3 * kDeadline - 1).empty());
    EXPECT_EQ(m.expire(3 * kDeadline), std::vector<uint32_t>{2});
    EXPECT_FALSE(m.reserved_any(0));
    // Back in time: connected again, no longer reserved.
    ASSERT_TRUE(m.connected(3, owner(9, 100), &released));
    EXPECT_FALSE(m.disconnected(3, 110, kDeadline));
    ASSERT_TRUE(m.connected(3, owner(9, 120), &released));
    EXPECT_FALSE(m.reserved(3, 0));
    EXPECT_FALSE(m.deadline().has_value());
}

TEST(IdMemory, at_the_cap_the_reservation_seen_longest_ago_gives_way)
{
    IdMemory m(3);
    m.load({{1, owner(7, 300)}, {2, owner(7, 100)}, {3, owner(7, 200)}}, kDeadline);
    uint32_t released = 0;
    ASSERT_TRUE(m.connected(4, owner(9, 400), &released));
    EXPECT_EQ(released, 2u);
    ASSERT_TRUE(m.connected(5, owner(9, 400), &released));
    EXPECT_EQ(released, 3u);
    ASSERT_TRUE(m.connected(6, owner(9, 400), &released));
    EXPECT_EQ(released, 1u);
    // Every remembered id is connected now: a newcomer is not remembered.
    EXPECT_FALSE(m.connected(7, owner(9, 400), &released));
    EXPECT_EQ(released, 0u);
    EXPECT_FALSE(m.find(7).has_value());
    EXPECT_EQ(m.entries().size(), 3u);
}

TEST(IdMemory, restore_puts_an_id_back_as_it_was)
{
    IdMemory m(10);
    m.load({{1, owner(7, 50)}}, kDeadline);
    const auto before = m.find(1);
    uint32_t released = 0;
    ASSERT_TRUE(m.connected(1, owner(7, 60), &released));
    ASSERT_TRUE(m.connected(2, owner(8, 60), &released));
    m.restore(2, std::nullopt);
    m.restore(1, before);
    EXPECT_TRUE(m.reserved(1, 0));
    EXPECT_EQ(m.find(1)->owner, owner(7, 50));
    EXPECT_FALSE(m.find(2).has_value());
    EXPECT_EQ(m.expire(kDeadline), std::vector<uint32_t>{1});
}

IdOwner of_user(uint32_t uid, uint64_t seen) { return IdOwner{7, uid, seen}; }

TEST(IdMemory, a_user_at_its_bound_forgets_its_own_oldest_never_another_users_reservation)
{
    IdMemory m(8); // two ids a user
    ASSERT_EQ(m.user_capacity(), 2u);
    uint32_t released = 0;
    ASSERT_TRUE(m.connected(1, of_user(500, 10), &released));
    EXPECT_FALSE(m.disconnected(1, 10, kDeadline)); // the victim's id, reserved
    // One uid churns ids: each new one pushes out its own oldest reservation.
    for (uint32_t id = 2; id < 2000; ++id) {
        ASSERT_TRUE(m.connected(id, of_user(666, id), &released));
        EXPECT_TRUE(released == 0 || m.find(released) == std::nullopt);
        EXPECT_FALSE(m.disconnected(id, id, kDeadline));
        EXPECT_LE(m.remembered_for(666), 2u);
        ASSERT_TRUE(m.reserved(1, 0)) << "after id " << id;
    }
    // Its live connections past the bound are served, not remembered.
    ASSERT_TRUE(m.connected(3000, of_user(666, 1), &released));
    ASSERT_TRUE(m.connected(3001, of_user(666, 1), &released));
    EXPECT_FALSE(m.connected(3002, of_user(666, 1), &released));
    EXPECT_TRUE(m.reserved(1, 0));
    // The owner comes back for it.
    ASSERT_TRUE(m.connected(1, of_user(500, 20), &released));
    EXPECT_EQ(released, 0u);
}

TEST(IdMemory, when_the_memory_is_full_the_user_holding_the_most_reservations_gives_one_up)
{
    IdMemory m(4); // one id a user
    m.load({{1, of_user(10, 100)}, {2, of_user(11, 50)}, {3, of_user(12, 300)},
            {4, of_user(12, 200)}},
           kDeadline);
    uint32_t released = 0;
    ASSERT_TRUE(m.connected(5, of_user(13, 400), &released));
    EXPECT_EQ(released, 4u); // user 12's oldest, though user 11's was seen longer ago
    ASSERT_TRUE(m.connected(6, of_user(14, 400), &released));
    EXPECT_NE(released, 0u);
    EXPECT_EQ(m.entries().size(), 4u);
}

TEST(IdMemory, churn_at_full_size_never_takes_a_reserved_id_from_its_owner)
{
    IdMemory m(65536);
    uint32_t released = 0;
    ASSERT_TRUE(m.connected(1, of_user(500, 1), &released));
    EXPECT_FALSE(m.disconnected(1, 1, kDeadline));
    for (uint32_t n = 0; n < 70000; ++n) {
        const uint32_t id = m.first_unremembered(1);
        ASSERT_NE(id, 1u);
        ASSERT_TRUE(m.connected(id, of_user(666, n), &released));
        ASSERT_NE(released, 1u);
        m.disconnected(id, n, kDeadline);
    }
    EXPECT_TRUE(m.reserved(1, 0));
    EXPECT_EQ(m.remembered_for(666), m.user_capacity());
}

TEST(IdMemory, the_lowest_id_not_remembered_skips_connected_and_reserved_ones)
{
    IdMemory m(100);
    m.load({{1, owner(7, 1)}, {2, owner(7, 1)}, {4, owner(7, 1)}}, kDeadline);
    EXPECT_EQ(m.first_unremembered(1), 3u);
    uint32_t released = 0;
    ASSERT_TRUE(m.connected(3, owner(8, 2), &released));
    EXPECT_EQ(m.first_unremembered(1), 5u);
    m.expire(kDeadline);
    EXPECT_EQ(m.first_unremembered(1), 1u);
    EXPECT_EQ(m.first_unremembered(3), 4u);
}

TEST(IdRuns, keeps_runs_and_finds_the_first_id_outside_them)
{
    struct Step {
        char op; // + insert, - erase
        uint32_t id;
        uint32_t from, first_absent;
        size_t runs;
    };
    const Step steps[] = {
        {'+', 1, 1, 2, 1},   {'+', 3, 1, 2, 2},  {'+', 2, 1, 4, 1},  // 2 joins 1 and 3
        {'+', 2, 1, 4, 1},   {'-', 2, 1, 2, 2},  {'-', 2, 2, 2, 2},  // split, then nothing
        {'-', 9, 3, 4, 2},   {'+', 5, 4, 4, 3},  {'+', 4, 3, 6, 2},  // 3..5 joined
        {'-', 1, 1, 1, 1},   {'-', 5, 3, 5, 1},  {'-', 3, 3, 3, 1},
        {'+', UINT32_MAX, UINT32_MAX, 0, 2}, {'+', UINT32_MAX - 1, UINT32_MAX - 1, 0, 2},
    };
    IdRuns runs;
    for (const Step &s : steps) {
        if (s.op == '+') {
            runs.insert(s.id);
        } else {
            runs.erase(s.id);
        }
        EXPECT_EQ(runs.first_absent(s.from), s.first_absent) << s.op << s.id;
        EXPECT_EQ(runs.runs(), s.runs) << s.op << s.id;
    }
}

} // namespace
} // namespace tools
