// The list container: copying, locate, positional access from every start point, deletion
// refused during a walk, node reuse.
#include "foundation/list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The fixed size lets one meter answer for every element, and name gives the copy test bytes
// beyond the id to compare.
struct Rec {
    int id;
    char name[12];
};

size_t RecMeter(const void*) { return sizeof(Rec); }
// Returns 0 for a match and 1 for any difference, so it gives no ordering. The key is a bare int,
// not a Rec, which is why list_locate is called with the address of an id.
int RecById(const void* key, const void* el)
{
    return *static_cast<const int*>(key) == static_cast<const Rec*>(el)->id ? 0 : 1;
}

// Gives each test an empty list that copies Rec elements and finds them by id. Tests of the
// default behaviour have to build their own list.
class ListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        list_init(&l_);
        list_attributes_copy(&l_, RecMeter, 1);
        list_attributes_comparator(&l_, RecById);
    }
    void TearDown() override { list_destroy(&l_); }
    void Fill(int n)
    {
        for (int i = 0; i < n; ++i) {
            // The record dies at the end of each round, so this helper only works on a list that
            // stores copies.
            Rec r{i, {}};
            ASSERT_EQ(list_append(&l_, &r), 1);
        }
    }
    std::vector<int> Ids()
    {
        std::vector<int> ids;
        // Reads each position through a separate list_get_at call instead of the iterator, so one
        // comparison of the result checks every lookup from 0 to count - 1.
        for (unsigned int i = 0; i < l_.count; ++i) {
            ids.push_back(static_cast<Rec*>(list_get_at(&l_, i))->id);
        }
        return ids;
    }
    list_t l_;
};

}  // namespace

TEST_F(ListTest, CopyIsIndependentOfTheCallersRecord)
{
    Rec r{7, "car-7"};
    ASSERT_EQ(list_append(&l_, &r), 1);
    r.id = 99;
    strcpy(r.name, "changed");
    Rec* stored = static_cast<Rec*>(list_get_at(&l_, 0));
    ASSERT_NE(stored, nullptr);
    EXPECT_NE(stored, &r);
    EXPECT_EQ(stored->id, 7);
    EXPECT_STREQ(stored->name, "car-7");
    stored->id = 8;  // writes through the pointer change the stored element
    EXPECT_EQ(static_cast<Rec*>(list_get_at(&l_, 0))->id, 8);
}

TEST_F(ListTest, LocateAndGetAtBounds)
{
    int key = 0;
    EXPECT_EQ(list_locate(&l_, &key), -1);  // empty
    EXPECT_EQ(list_get_at(&l_, 0), nullptr);
    Fill(5);
    EXPECT_EQ(list_locate(&l_, &key), 0);
    key = 4;
    EXPECT_EQ(list_locate(&l_, &key), 4);
    key = 5;
    EXPECT_EQ(list_locate(&l_, &key), -1);
    EXPECT_EQ(list_get_at(&l_, 5), nullptr);  // position equal to the count
    EXPECT_NE(list_get_at(&l_, 4), nullptr);
}

TEST(List, LocateWithoutComparatorMatchesThePointer)
{
    list_t l;
    list_init(&l);
    int a = 1;
    // Equal values at different addresses: a comparison by value would stop at position 0, a
    // comparison by pointer finds 1.
    int b = 1;
    list_append(&l, &a);
    list_append(&l, &b);
    EXPECT_EQ(list_locate(&l, &b), 1);
    EXPECT_EQ(list_get_at(&l, 0), &a);  // no copy without the attribute
    list_destroy(&l);
}

TEST_F(ListTest, PositionalAccessStaysRightThroughMixedDeletes)
{
    // Deletes at the front, the middle, the back and around the kept middle position; every
    // position is then read back from whichever start point is nearest.
    Fill(40);
    std::vector<int> model;
    for (int i = 0; i < 40; ++i) {
        model.push_back(i);
    }
    // Each position refers to the list as already shortened. After 0 goes, 39 elements remain and
    // 19 is their middle; after that 38 remain and 37 is the last.
    const unsigned int deletes[] = {0, 19, 37, 10, 10, 20, 5, 0, 25, 12, 13, 14, 1};
    for (unsigned int pos : deletes) {
        ASSERT_EQ(list_delete_at(&l_, pos), 0) << pos;
        model.erase(model.begin() + pos);
        ASSERT_EQ(Ids(), model) << "after deleting " << pos;
    }
    EXPECT_EQ(list_delete_at(&l_, l_.count), -1);
    Rec r{100, {}};
    list_append(&l_, &r);
    model.push_back(100);
    EXPECT_EQ(Ids(), model);
    while (l_.count > 0) {
        // Half the count is always a valid position while the list is not empty: 28 elements give
        // 14, and a single one gives 0.
        unsigned int pos = l_.count / 2;
        ASSERT_EQ(list_delete_at(&l_, pos), 0);
        model.erase(model.begin() + pos);
        ASSERT_EQ(Ids(), model);
    }
}

TEST_F(ListTest, IterationRefusesDeletionAndInsertion)
{
    Fill(3);
    ASSERT_EQ(list_iterator_start(&l_), 1);
    EXPECT_EQ(list_iterator_start(&l_), 0);
    std::vector<int> seen;
    while (list_iterator_hasnext(&l_)) {
        seen.push_back(static_cast<Rec*>(list_iterator_next(&l_))->id);
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
    // The walk has reached its end, but the session stays open until list_iterator_stop, so
    // changes are still refused here.
    EXPECT_EQ(list_delete_at(&l_, 0), -1);
    EXPECT_EQ(list_clear(&l_), -1);
    Rec r{9, {}};
    EXPECT_EQ(list_append(&l_, &r), -1);
    EXPECT_EQ(l_.count, 3u);
    EXPECT_EQ(list_iterator_stop(&l_), 1);
    EXPECT_EQ(list_iterator_stop(&l_), 0);
    EXPECT_EQ(list_delete_at(&l_, 0), 0);
}

TEST_F(ListTest, DeleteWhileWalkingByIndexWithStepBack)
{
    Fill(10);
    for (int i = 0; i < int(l_.count); ++i) {
        if (static_cast<Rec*>(list_get_at(&l_, unsigned(i)))->id % 3 != 0) {
            list_delete_at(&l_, unsigned(i));
            // The next element slides into the freed position and must be looked at too. With ids
            // 0, 1, 2, deleting at 1 moves id 2 to position 1, and the step back cancels the
            // loop's increment.
            --i;
        }
    }
    EXPECT_EQ(Ids(), (std::vector<int>{0, 3, 6, 9}));
}

TEST_F(ListTest, ClearCountsAndFreedNodesAreReused)
{
    Fill(8);
    EXPECT_EQ(list_clear(&l_), 8);
    EXPECT_EQ(l_.count, 0u);
    EXPECT_EQ(l_.spare_count, 5u);  // pool holds at most five
    Fill(3);
    EXPECT_EQ(l_.spare_count, 2u);  // three taken from the pool
    EXPECT_EQ(Ids(), (std::vector<int>{0, 1, 2}));
    // Copying without a meter is refused, as the list would have no element size to copy by.
    EXPECT_EQ(list_attributes_copy(&l_, nullptr, 1), -1);
}
