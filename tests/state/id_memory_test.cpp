// The id memory: reservations after a start, their end, and the cap.
#include <gtest/gtest.h>

#include "state/id_memory.h"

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

} // namespace
} // namespace tools
