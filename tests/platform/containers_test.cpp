#include <gtest/gtest.h>

#include <vector>

#include "tavo.h"

namespace {

// Only the addresses matter. The table stores items 0 to 5, so item 7 is recognisable as the one
// set last.
int item[8];

struct vector_case {
    const char *name;
    std::vector<int> sets;   // item numbers stored in order
    std::vector<int> unsets; // indexes emptied afterwards
    int next_index;          // where the next vector_set lands
    uint32_t active;         // active count after the unsets
};

class VectorCase : public ::testing::TestWithParam<vector_case> {};

TEST_P(VectorCase, FillsTheLowestFreeSlotAndKeepsActiveOnePastTheTop)
{
    const vector_case &c = GetParam();
    tavo_vector *v = vector_init(4);
    ASSERT_NE(v, nullptr);
    for (std::size_t i = 0; i < c.sets.size(); ++i) {
        // With no holes yet, each set must append, so the returned index equals the position in
        // the list. Six sets on a vector made for 4 also force it to grow.
        EXPECT_EQ(vector_set(v, &item[c.sets[i]]), static_cast<int>(i));
    }
    for (int idx : c.unsets) {
        vector_unset(v, static_cast<uint32_t>(idx));
    }
    // Emptying the top slot must skip holes beneath it: in all_emptied, unsetting 0 leaves active
    // at 2, then unsetting 1 takes it straight to 0. A hole in the middle leaves it at 3.
    EXPECT_EQ(v->active, c.active);
    for (int idx : c.unsets) {
        EXPECT_EQ(vector_lookup_index(v, static_cast<uint32_t>(idx)), nullptr);
    }
    EXPECT_EQ(vector_set(v, &item[7]), c.next_index);
    EXPECT_EQ(vector_lookup_index(v, static_cast<uint32_t>(c.next_index)), &item[7]);
    EXPECT_EQ(v->slot[c.next_index], &item[7]);
    vector_free(v);
}

INSTANTIATE_TEST_SUITE_P(
    Vector, VectorCase,
    ::testing::Values(vector_case{"empty", {}, {}, 0, 0},
                      vector_case{"hole_in_the_middle", {0, 1, 2}, {1}, 1, 3},
                      vector_case{"top_emptied_shrinks", {0, 1, 2}, {2, 1}, 1, 1},
                      vector_case{"all_emptied", {0, 1}, {0, 1}, 0, 0},
                      vector_case{"lowest_of_two_holes", {0, 1, 2, 3}, {2, 0}, 0, 4},
                      vector_case{"beyond_initial_size", {0, 1, 2, 3, 4, 5}, {}, 6, 6}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Vector, LookupOutsideTheActiveRangeGivesNull)
{
    tavo_vector *v = vector_init(1);
    EXPECT_EQ(vector_lookup_index(v, 0), nullptr);
    EXPECT_EQ(vector_set(v, &item[0]), 0);
    // Index 1 equals active and is already out of range.
    EXPECT_EQ(vector_lookup_index(v, 1), nullptr);
    EXPECT_EQ(vector_lookup_index(v, 1000000), nullptr);
    vector_unset(v, 99); // ignored
    EXPECT_EQ(v->active, 1u);
    vector_free(v);
}

// A registry whose low slots wait empty while high ones come and go: the
// active range follows the highest filled slot across empty groups, as a
// walk over every slot would find it.
TEST(Vector, ActiveRangeFollowsTheHighestFilledSlotAcrossEmptyGroups)
{
    tavo_vector *v = vector_init(1);
    const uint32_t at[] = {5, 70, 4095, 4096, 5000, 200000};
    for (uint32_t i : at) ASSERT_EQ(vector_set_index(v, i, &item[1]), static_cast<int>(i));
    const struct {
        uint32_t unset, active;
    } steps[] = {{200000, 5001}, {4095, 5001}, {5000, 4097}, {4096, 71}, {5, 71}, {70, 0}};
    for (const auto &s : steps) {
        vector_unset(v, s.unset);
        EXPECT_EQ(v->active, s.active) << "after emptying " << s.unset;
    }
    // Against the walk, over a pseudo-random mix of fills and empties.
    uint32_t seed = 12345;
    for (int n = 0; n < 20000; ++n) {
        seed = seed * 1103515245u + 12345u;
        const uint32_t index = (seed >> 8) % 9000;
        if ((seed >> 4) % 3 == 0) {
            vector_set_index(v, index, &item[2]);
        } else {
            vector_unset(v, index);
        }
        uint32_t walk = v->alloced;
        while (walk > 0 && v->slot[walk - 1] == nullptr) --walk;
        ASSERT_EQ(v->active, walk) << "step " << n;
    }
    vector_free(v);
}

TEST(Vector, RefusesANullItemAndAZeroedVectorGrowsOnFirstUse)
{
    tavo_vector v{};
    // A null pointer is what lookup gives for an empty slot, so it cannot be stored as an item.
    EXPECT_LT(vector_set(&v, nullptr), 0);
    EXPECT_EQ(vector_set(&v, &item[1]), 0);
    EXPECT_EQ(v.active, 1u);
    // The vector itself is on the stack, so only its slot array is freed, not the whole with
    // vector_free.
    free(v.slot);
}

TEST(Vector, HundredThousandItemsFillAndRefillInOrder)
{
    constexpr int n = 100000;
    tavo_vector *v = vector_init(0);
    std::vector<int> items(n);
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(vector_set(v, &items[i]), i);
    }
    EXPECT_EQ(v->active, static_cast<uint32_t>(n));
    // Empty every other slot, then refill: each set takes the lowest hole.
    for (int i = 0; i < n; i += 2) {
        // The top index 99999 is odd and stays filled, so active does not shrink and every hole
        // lies inside the range.
        vector_unset(v, static_cast<uint32_t>(i));
    }
    for (int i = 0; i < n; i += 2) {
        ASSERT_EQ(vector_set(v, &items[i]), i);
    }
    for (int i = n - 1; i >= 0; --i) {
        vector_unset(v, static_cast<uint32_t>(i));
    }
    EXPECT_EQ(v->active, 0u);
    vector_free(v);
}

TEST(Vector, SetIndexStoresAtTheGivenSlotOnlyWhenFree)
{
    tavo_vector *v = vector_init(2);
    EXPECT_EQ(vector_set_index(v, 300, &item[0]), 300);
    EXPECT_EQ(v->active, 301u);
    EXPECT_LT(vector_set_index(v, 300, &item[1]), 0);
    // Slots 0 to 299 were skipped, not used, so the next plain set takes 0. Emptying 300 then
    // drops active from 301 to 1, past all of them.
    EXPECT_EQ(vector_set(v, &item[1]), 0);
    vector_unset(v, 300);
    EXPECT_EQ(v->active, 1u);
    vector_free(v);
}

TEST(List, AppendsAtTheTailAndDeletingFreesOnlyTheNode)
{
    tavo_list list{};
    int a = 1, b = 2, c = 3;
    tavo_listnode *na = listnode_add(&list, &a);
    tavo_listnode *nb = listnode_add(&list, &b);
    tavo_listnode *nc = listnode_add(&list, &c);
    ASSERT_TRUE(na && nb && nc);
    EXPECT_EQ(list.count, 3u);
    EXPECT_EQ(list.head, na);
    EXPECT_EQ(list.tail, nc);
    // Removing the middle, then the head, then the last node covers each relinking case; the final
    // one must clear both head and tail.
    list_delete_node(&list, nb);
    EXPECT_EQ(list.head->next, nc);
    EXPECT_EQ(nc->prev, na);
    list_delete_node(&list, na);
    EXPECT_EQ(list.head, nc);
    list_delete_node(&list, nc);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(a + b + c, 6); // data untouched
}

} // namespace
