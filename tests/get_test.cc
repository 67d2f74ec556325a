// Exact-key get, the record return and the one page kept pinned between calls.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "tests/support/hand_tree.h"

namespace {

bool inside_page(const hand_tree &h, const uint8_t *page, const void *p) {
    auto q = static_cast<const uint8_t *>(p);
    return page != nullptr && q >= page && q <= page + h.t->page_size;
}

// Root leaf: "a" -> "apple", "big" -> 1000 bytes on a chain, "e" -> empty,
// "k" (a 700-byte key on a chain) -> "kd".
struct get_tree {
    hand_tree h;
    std::string big_data = std::string(1000, 'D');
    std::string big_key = std::string(700, 'k');
    explicit get_tree(bool nopin = false) : h(512) {
        std::string dref = h.chain(big_data);
        std::string kref = h.chain(big_key);
        h.write_page(
            1, PG_LEAF,
            {{"a", "apple"}, {"big", dref, ENTRY_BIGDATA}, {"e", ""}, {kref, "kd", ENTRY_BIGKEY}});
        if (nopin) h.t->flags |= TREE_NOPIN;
    }
    int get(const std::string &k, db_item *data, int flags = 0) {
        db_item key = item(k);
        return btree_get(&h.db, &key, data, flags);
    }
};

TEST(Get, FoundRecordsPointIntoThePinnedLeafOrTheDataBuffer) {
    get_tree g;
    hand_tree &h = g.h;
    db_item d{};

    ASSERT_EQ(g.get("a", &d), 0);
    EXPECT_EQ(str(d), "apple");
    EXPECT_TRUE(inside_page(h, h.t->pinned_page, d.data));
    EXPECT_EQ(pg_page_no(h.t->pinned_page), ROOT_PGNO);
    EXPECT_EQ(h.pinned(), 1);

    ASSERT_EQ(g.get("e", &d), 0);  // empty data: a pointer into the page, size 0
    EXPECT_EQ(d.size, 0u);
    EXPECT_TRUE(inside_page(h, h.t->pinned_page, d.data));

    ASSERT_EQ(g.get("big", &d), 0);  // overflow data: in return_data, grown exactly
    EXPECT_EQ(d.data, h.t->return_data.data);
    EXPECT_EQ(h.t->return_data.size, 1000u);
    EXPECT_EQ(str(d), g.big_data);
    EXPECT_EQ(h.pinned(), 1);

    ASSERT_EQ(g.get(g.big_key, &d), 0);  // key on a chain
    EXPECT_EQ(str(d), "kd");
    EXPECT_EQ(h.t->return_data.size, 1000u);  // never shrinks
    EXPECT_EQ(h.pinned(), 1);
}

TEST(Get, NoPinCopiesEverythingAndKeepsNoPage) {
    get_tree g(true);
    hand_tree &h = g.h;
    db_item d{};
    ASSERT_EQ(g.get("e", &d), 0);
    EXPECT_EQ(d.data, h.t->return_data.data);
    EXPECT_EQ(d.size, 0u);
    EXPECT_EQ(h.t->return_data.size, 1u);  // one more than the data
    EXPECT_EQ(h.t->pinned_page, nullptr);
    EXPECT_EQ(h.pinned(), 0);

    ASSERT_EQ(g.get("a", &d), 0);
    EXPECT_EQ(str(d), "apple");
    EXPECT_EQ(d.data, h.t->return_data.data);
    EXPECT_EQ(h.t->return_data.size, 6u);
    EXPECT_EQ(h.pinned(), 0);

    ASSERT_EQ(g.get("big", &d), 0);
    EXPECT_EQ(str(d), g.big_data);
    EXPECT_EQ(h.pinned(), 0);
}

TEST(Get, AbsentKeysLeaveDataAloneAndPinNothing) {
    get_tree g;
    char sentinel = 'x';
    for (const char *k : {"0", "b", "zzz", "bigger"}) {
        SCOPED_TRACE(k);
        db_item d{&sentinel, 77};
        ASSERT_EQ(g.get("a", &d), 0);  // something pinned before
        d = {&sentinel, 77};
        EXPECT_EQ(g.get(k, &d), 1);
        EXPECT_EQ(d.data, &sentinel);
        EXPECT_EQ(d.size, 77u);
        EXPECT_EQ(g.h.t->pinned_page, nullptr);
        EXPECT_EQ(g.h.pinned(), 0);
    }
    hand_tree empty(512);
    db_item d{&sentinel, 77};
    std::string k = "a";
    db_item key = item(k);
    EXPECT_EQ(btree_get(&empty.db, &key, &d, 0), 1);
    EXPECT_EQ(d.data, &sentinel);
    EXPECT_EQ(empty.pinned(), 0);
}

TEST(Get, BadFlagsReleaseThePreviousPin) {
    get_tree g;
    db_item d{};
    ASSERT_EQ(g.get("a", &d), 0);
    ASSERT_EQ(g.h.pinned(), 1);
    for (int flags : {1, 3, 8, -1}) {
        errno = 0;
        EXPECT_EQ(g.get("a", &d, flags), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(g.h.t->pinned_page, nullptr);
        EXPECT_EQ(g.h.pinned(), 0);
    }
}

TEST(Get, UnreadableOverflowDataFailsButKeepsTheLeafPinned) {
    hand_tree h(512);
    std::string ref(8, '\0');
    oref_store(reinterpret_cast<uint8_t *>(ref.data()), 1, 300);  // names the root
    h.write_page(1, PG_LEAF, {{"a", ref, ENTRY_BIGDATA}});
    std::string k = "a";
    db_item key = item(k), d{};
    errno = 0;
    EXPECT_EQ(btree_get(&h.db, &key, &d, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(h.t->pinned_page, nullptr);
    EXPECT_EQ(h.pinned(), 1);
}

// An entry whose flags carry bits no record has comes from a damaged file:
// its bytes may be a chain reference read as data. Lookups and steps onto it
// fail; its neighbours still read.
TEST(Get, EntriesWithUnknownFlagsAreRefused) {
    for (uint8_t flags : {uint8_t{0x04}, uint8_t{0x80}, uint8_t{ENTRY_BIGDATA | 0x10}}) {
        SCOPED_TRACE(static_cast<int>(flags));
        hand_tree h(512);
        std::string dref = h.chain("bdata");
        h.write_page(1, PG_LEAF, {{"a", "apple"}, {"b", dref, flags}, {"c", "cherry"}});
        std::string kb = "b", kc = "c";
        db_item key = item(kb), d{}, k{};
        errno = 0;
        EXPECT_EQ(btree_get(&h.db, &key, &d, 0), -1);
        EXPECT_EQ(errno, EINVAL);
        key = item(kc);
        ASSERT_EQ(btree_get(&h.db, &key, &d, 0), 0);
        EXPECT_EQ(str(d), "cherry");
        // The step from "a" to "b" on the leaf still pinned.
        ASSERT_EQ(btree_sequence(&h.db, &k, &d, OP_FIRST), 0);
        EXPECT_EQ(str(d), "apple");
        errno = 0;
        EXPECT_EQ(btree_sequence(&h.db, &k, &d, OP_NEXT), -1);
        EXPECT_EQ(errno, EINVAL);
    }
}

// A reference to an empty chain (only a damaged file has one under a record)
// reads as an empty item before any big item grew the tree's buffers: it
// must still point somewhere, as every item handed out does.
TEST(Get, EmptyItemsOnChainsAreNeverNull) {
    hand_tree h(512);
    std::string empty = h.chain("");
    h.write_page(1, PG_LEAF, {{empty, "b", ENTRY_BIGKEY}, {"a", empty, ENTRY_BIGDATA}});
    std::string ka = "a";
    db_item key = item(ka), d{}, k{};
    ASSERT_EQ(btree_get(&h.db, &key, &d, 0), 0);
    EXPECT_NE(d.data, nullptr);
    EXPECT_EQ(d.size, 0u);
    ASSERT_EQ(btree_sequence(&h.db, &k, &d, OP_FIRST), 0);
    EXPECT_NE(k.data, nullptr);
    EXPECT_EQ(k.size, 0u);
    EXPECT_EQ(str(d), "b");
}

TEST(Get, EqualKeysOverSeveralLeavesGiveOneOfThem) {
    hand_tree h(512);
    h.new_pages(3);
    h.internal(1, {{"", 2}, {"b", 3}, {"b", 4}});
    h.leaf(2, {"a", "b", "b"}, 0, 3);
    h.leaf(3, {"b", "b"}, 2, 4);
    h.leaf(4, {"b", "c"}, 3, 0);
    std::string k = "b";
    db_item key = item(k), d{};
    ASSERT_EQ(btree_get(&h.db, &key, &d, 0), 0);
    EXPECT_EQ(str(d).substr(0, 2), "b#");
    EXPECT_EQ(h.pinned(), 1);
}

TEST(ReturnPair, ForcedCopyIntoTheItemsOwnBuffer) {
    // The cursor keeps a deleted record's key in one item that is both the
    // output and its buffer.
    get_tree g;
    hand_tree &h = g.h;
    uint8_t *leaf = mpool_fetch(h.t->pool, ROOT_PGNO);
    db_item own{nullptr, 0};
    page_pos at_a{leaf, 0}, at_big_key{leaf, 3};
    ASSERT_EQ(btree_return_pair(h.t, &at_a, &own, &own, nullptr, nullptr, 1), 0);
    EXPECT_EQ(str(own), "a");
    EXPECT_FALSE(inside_page(h, leaf, own.data));
    ASSERT_EQ(btree_return_pair(h.t, &at_big_key, &own, &own, nullptr, nullptr, 1), 0);
    EXPECT_EQ(str(own), g.big_key);
    ASSERT_EQ(btree_return_pair(h.t, &at_a, &own, &own, nullptr, nullptr, 1), 0);
    EXPECT_EQ(str(own), "a");
    std::free(own.data);
    mpool_release(h.t->pool, leaf, 0);
}

}  // namespace
