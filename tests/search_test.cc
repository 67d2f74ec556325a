// Key search: the descent, the parent stack, the neighbour probes that find
// equal keys across a leaf boundary, and the comparison of stored entries.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "tests/support/hand_tree.h"

namespace {

// A three-level tree:
//
//   1: ["" -> 2, "m" -> 3]
//   2: ["" -> 4, "e" -> 5]              3: ["p" -> 6, "t" -> 7]
//   4: [a c]   5: [e g n]               6: leaf6 (default [p q])   7: [t w]
//
// Pages 2..7 are numbered in that order; sibling links run 2-3 and 4-5-6-7.
void three_levels(hand_tree &h, const std::vector<std::string> &leaf6 = {"p", "q"},
                  const std::vector<std::string> &leaf5 = {"e", "g", "n"}) {
    std::vector<uint32_t> p = h.new_pages(6);
    ASSERT_EQ(p.front(), 2u);
    h.internal(1, {{"", 2}, {"m", 3}});
    h.internal(2, {{"", 4}, {"e", 5}}, 0, 3);
    h.internal(3, {{"p", 6}, {"t", 7}}, 2, 0);
    h.leaf(4, {"a", "c"}, 0, 5);
    h.leaf(5, leaf5, 4, 6);
    h.leaf(6, leaf6, 5, 7);
    h.leaf(7, {"t", "w"}, 6, 0);
}

using path = std::vector<std::pair<uint32_t, uint16_t>>;

path stack_of(const btree_state *t) {
    path v;
    for (const stack_entry *e = t->parent_stack; e != t->stack_top; ++e)
        v.emplace_back(e->page_no, e->index);
    return v;
}

struct lookup {
    const char *key;
    bool nodups;
    uint32_t page;
    uint16_t index;
    int exact;
    path stack;
};

void check_lookups(const std::vector<lookup> &cases,
                   const std::vector<std::string> &leaf6 = {"p", "q"},
                   const std::vector<std::string> &leaf5 = {"e", "g", "n"}) {
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "key " << c.key << (c.nodups ? " nodups" : " dups"));
        hand_tree h(512, c.nodups);
        three_levels(h, leaf6, leaf5);
        std::string k = c.key;
        db_item key = item(k);
        int exact = -1;
        page_pos *e = btree_search(h.t, &key, &exact);
        ASSERT_EQ(e, &h.t->current);
        EXPECT_EQ(pg_page_no(e->page), c.page);
        EXPECT_EQ(e->index, c.index);
        EXPECT_EQ(exact, c.exact);
        EXPECT_EQ(stack_of(h.t), c.stack);
        EXPECT_EQ(h.pinned(), 1);  // only the leaf of the answer
        mpool_release(h.t->pool, e->page, 0);
    }
}

TEST(Search, EmptyTreeGivesRootAtZero) {
    for (bool nodups : {false, true}) {
        hand_tree h(512, nodups);
        std::string k = "k";
        db_item key = item(k);
        int exact = -1;
        page_pos *e = btree_search(h.t, &key, &exact);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(pg_page_no(e->page), ROOT_PGNO);
        EXPECT_EQ(e->index, 0);
        EXPECT_EQ(exact, 0);
        EXPECT_EQ(h.t->stack_top, h.t->parent_stack);
        mpool_release(h.t->pool, e->page, 0);
        EXPECT_EQ(h.pinned(), 0);
    }
}

TEST(Search, DescentAnswersAndParentPaths) {
    check_lookups({
        // Smaller than every key: leftmost leaf, slot 0.
        {"0", false, 4, 0, 0, {{1, 0}, {2, 0}}},
        // Greater than every key: rightmost leaf, after its last entry.
        {"z", false, 7, 2, 0, {{1, 1}, {3, 1}}},
        // Equal to a separator: the separator's own child, not the one left of it.
        {"e", false, 5, 0, 1, {{1, 0}, {2, 1}}},
        {"t", true, 7, 0, 1, {{1, 1}, {3, 1}}},
        // Equal to key 0 of an internal page that has a left sibling.
        {"p", false, 6, 0, 1, {{1, 1}, {3, 0}}},
        // Smaller than that key 0 still goes through child 0.
        {"m", false, 6, 0, 0, {{1, 1}, {3, 0}}},
        {"o", true, 6, 0, 0, {{1, 1}, {3, 0}}},
        {"c", false, 4, 1, 1, {{1, 0}, {2, 0}}},
        {"d", false, 4, 2, 0, {{1, 0}, {2, 0}}},
        {"h", false, 5, 2, 0, {{1, 0}, {2, 1}}},
    });
}

TEST(Search, ProbePreviousLeafFindsEqualKeyAndMovesTheStack) {
    check_lookups({
        // "n" is routed to leaf 6 (all greater); leaf 5 ends with "n". The stack
        // climbs to the root and comes down the right edge of page 2.
        {"n", false, 5, 2, 1, {{1, 0}, {2, 1}}},
        // Without duplicates no probe runs.
        {"n", true, 6, 0, 0, {{1, 1}, {3, 0}}},
    });
}

TEST(Search, ProbeUnderTheSameParentStepsOnlyTheLastStackEntry) {
    hand_tree h(512);
    three_levels(h);
    h.leaf(4, {"a", "e"}, 0, 5);  // "e" now ends leaf 4, and leaf 5 starts above it
    h.leaf(5, {"f", "g", "n"}, 4, 6);
    std::string k = "e";
    db_item key = item(k);
    int exact = 0;
    page_pos *e = btree_search(h.t, &key, &exact);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(exact, 1);
    EXPECT_EQ(pg_page_no(e->page), 4u);
    EXPECT_EQ(e->index, 1);
    EXPECT_EQ(stack_of(h.t), (path{{1, 0}, {2, 0}}));
    mpool_release(h.t->pool, e->page, 0);
    EXPECT_EQ(h.pinned(), 0);
}

TEST(Search, ProbeNextLeafFindsEqualKeyAndMovesTheStack) {
    // Leaf 6 starts with "h", below the root separator "m": "h" is routed to
    // leaf 5 [e g], where it is greater than every key.
    check_lookups({{"h", false, 6, 0, 1, {{1, 1}, {3, 0}}}, {"h", true, 5, 2, 0, {{1, 0}, {2, 1}}}},
                  {"h", "q"}, {"e", "g"});
}

TEST(Search, EqualKeysOnOneLeaf) {
    hand_tree h(512);
    h.leaf(1, {"a", "b", "b", "b", "b", "c"});
    std::string k = "b";
    db_item key = item(k);
    int exact = 0;
    page_pos *e = btree_search(h.t, &key, &exact);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(exact, 1);
    EXPECT_GE(e->index, 1);
    EXPECT_LE(e->index, 4);
    mpool_release(h.t->pool, e->page, 0);
}

TEST(Search, StackRefusesAFiftyFirstEntry) {
    hand_tree h(512);
    for (int i = 0; i < PARENT_STACK_SIZE; ++i) ASSERT_EQ(stack_push(h.t, 7, 1), 0);
    errno = 0;
    EXPECT_EQ(stack_push(h.t, 7, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    stack_entry e;
    for (int i = 0; i < PARENT_STACK_SIZE; ++i) ASSERT_TRUE(stack_pop(h.t, &e));
    EXPECT_FALSE(stack_pop(h.t, &e));
}

int far_compare(const db_item *a, const db_item *b) { return 42 * bytes_compare(a, b); }

TEST(CompareEntry, ResultsAreNormalizedAndBigKeysAreReadWhole) {
    hand_tree h(512);
    three_levels(h);
    h.t->compare = far_compare;
    const std::string big(700, 'k');
    const std::string big_ref = h.chain(big);
    const uint32_t leaf = h.new_pages(1)[0];
    h.write_page(leaf, PG_LEAF, {{"j", "d"}, {big_ref, "d", ENTRY_BIGKEY}, {"l", "d"}});

    struct cmp {
        uint32_t page;
        uint16_t index;
        std::string key;
        int want;
    } cases[] = {
        {1, 0, "", 1},      // entry 0 of the leftmost page of a level: below everything
        {2, 0, "\x01", 1},  // the same one level down
        {3, 0, "p", 0},     // page 3 has a left sibling: its key 0 is compared
        {3, 0, "a", -1},         {3, 1, "z", 1},
        {leaf, 1, big, 0},  // the big key's real bytes, not its reference
        {leaf, 1, big + "x", 1}, {leaf, 1, std::string(699, 'k'), -1},
        {leaf, 0, "j", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "page " << c.page << " slot " << c.index);
        uint8_t *pg = mpool_fetch(h.t->pool, c.page);
        page_pos pos{pg, c.index};
        db_item key = item(c.key);
        EXPECT_EQ(btree_compare_entry(h.t, &key, &pos), c.want);
        mpool_release(h.t->pool, pg, 0);
    }

    // A search key that lives in return_data (data handed out earlier) is not
    // overwritten by the big key read for the comparison.
    uint8_t *pg = mpool_fetch(h.t->pool, leaf);
    page_pos pos{pg, 1};
    free(h.t->return_data.data);
    h.t->return_data.data = malloc(800);
    h.t->return_data.size = 800;
    memcpy(h.t->return_data.data, big.data(), big.size());
    static_cast<char *>(h.t->return_data.data)[699] = 'l';
    db_item inside{h.t->return_data.data, 700};
    EXPECT_EQ(btree_compare_entry(h.t, &inside, &pos), 1);
    EXPECT_EQ(static_cast<char *>(h.t->return_data.data)[699], 'l');
    mpool_release(h.t->pool, pg, 0);
    EXPECT_EQ(h.pinned(), 0);
}

// Damaged files: the search fails with EINVAL and leaves nothing pinned.
TEST(Search, DamagedTreesFailCleanly) {
    struct damage {
        const char *what;
        const char *key;
        void (*apply)(hand_tree &h);
    } cases[] = {
        {"root of the overflow kind", "a",
         [](hand_tree &h) { h.poke32(1, PH_FLAGS, PG_OVERFLOW); }},
        {"child of the overflow kind", "a",
         [](hand_tree &h) { h.poke32(4, PH_FLAGS, PG_OVERFLOW); }},
        {"child of a record-number kind", "a",
         [](hand_tree &h) { h.poke32(2, PH_FLAGS, PG_RINTERNAL); }},
        {"internal page without entries", "a", [](hand_tree &h) { h.internal(2, {}, 0, 3); }},
        {"child link to page 0", "a",
         [](hand_tree &h) {
             h.internal(2, {{"", 0}}, 0, 3);
         }},
        {"child link to the root", "a",
         [](hand_tree &h) {
             h.internal(2, {{"", 1}}, 0, 3);
         }},
        {"child link beyond the file", "a",
         [](hand_tree &h) {
             h.internal(2, {{"", 999}}, 0, 3);
         }},
        {"internal page that is its own child", "a",
         [](hand_tree &h) {
             h.internal(2, {{"", 2}}, 0, 3);
         }},
        {"big key on a bad chain", "c",
         [](hand_tree &h) {
             std::string ref(8, '\0');
             oref_store(reinterpret_cast<uint8_t *>(ref.data()), 7, 3);  // page 7 is a leaf
             h.write_page(4, PG_LEAF, {{"a", "d"}, {ref, "d", ENTRY_BIGKEY}}, 0, 5);
         }},
        {"probed neighbour is not a leaf", "n",
         [](hand_tree &h) { h.poke32(5, PH_FLAGS, PG_OVERFLOW); }},
        {"probed neighbour is empty", "n", [](hand_tree &h) { h.leaf(5, {}, 4, 6); }},
        {"leaf linked to itself", "n", [](hand_tree &h) { h.poke32(6, PH_PREV_PAGE, 6); }},
        {"sibling link to the root", "n", [](hand_tree &h) { h.poke32(6, PH_PREV_PAGE, 1); }},
        {"probe comparison cannot read its big key", "n",
         [](hand_tree &h) {
             std::string ref(8, '\0');
             oref_store(reinterpret_cast<uint8_t *>(ref.data()), 7, 3);
             h.write_page(5, PG_LEAF, {{"e", "d"}, {ref, "d", ENTRY_BIGKEY}}, 4, 6);
         }},
        {"parents disagree with the sibling links", "n",
         [](hand_tree &h) {
             uint32_t stray = h.new_pages(1)[0];
             h.leaf(stray, {"n"}, 0, 6);
             h.poke32(6, PH_PREV_PAGE, stray);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        hand_tree h(512);
        three_levels(h);
        c.apply(h);
        std::string k = c.key;
        db_item key = item(k);
        int exact = -1;
        errno = 0;
        EXPECT_EQ(btree_search(h.t, &key, &exact), nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(h.pinned(), 0);
    }
}

TEST(Search, UnreadableNeighbourIsNotAnError) {
    hand_tree h(512);
    three_levels(h);
    h.poke32(6, PH_PREV_PAGE, 999);  // beyond the end of the file
    std::string k = "n";
    db_item key = item(k);
    int exact = -1;
    page_pos *e = btree_search(h.t, &key, &exact);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(pg_page_no(e->page), 6u);
    EXPECT_EQ(e->index, 0);
    EXPECT_EQ(exact, 0);
    mpool_release(h.t->pool, e->page, 0);
    EXPECT_EQ(h.pinned(), 0);
}

}  // namespace
