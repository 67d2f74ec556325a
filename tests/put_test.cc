// Insertion: overflow thresholds, the flags, duplicates and replacement, the
// in-order fast path and the cursor's index on the leaf.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "btree/btree_int.h"
#include "tests/support/open_tree.h"

namespace {

// `n` bytes that differ from one position to the next, seeded so different
// items differ too.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7 + seed * 13) % 53);
    return s;
}

// Entry 0 of the root leaf of a one-record tree.
struct stored_entry {
    uint32_t key_size;
    uint32_t data_size;
    uint8_t flags;
    uint32_t key_first;  // first chain page of a big key / big data, else 0
    uint32_t data_first;
};

stored_entry root_entry(open_tree &tr) {
    std::vector<uint8_t> pg = tr.page(ROOT_PGNO);
    EXPECT_EQ(pg_entry_count(pg.data()), 1u);
    const uint8_t *e = pg_entry(pg.data(), 0);
    stored_entry s{ent_key_size(e), ent_data_size(e), ent_flags(e), 0, 0};
    if (s.flags & ENTRY_BIGKEY) s.key_first = oref_first_page(ent_key(e));
    if (s.flags & ENTRY_BIGDATA) s.data_first = oref_first_page(ent_data(e));
    return s;
}

// Page size 4096: ovfl_size 2024.
TEST(PutOverflow, ItemsMoveByThePairSize) {
    struct row {
        uint32_t key, data;    // sizes given
        uint32_t skey, sdata;  // sizes on the page
        uint8_t flags;
    } rows[] = {
        {2014, 10, 2014, 10, 0},                           // exactly ovfl_size stays
        {2014, 11, 2014, 8, ENTRY_BIGDATA},                // one more: the data moves
        {2025, 10, 8, 10, ENTRY_BIGKEY},                   // key alone too long
        {2025, 2017, 8, 8, ENTRY_BIGKEY | ENTRY_BIGDATA},  // and the data after it
        {20, 2024, 20, 8, ENTRY_BIGDATA},                  // 28 fits, key stays
        {2000, 2000, 2000, 8, ENTRY_BIGDATA},              // data first, key then fits
        {2020, 100, 8, 8, ENTRY_BIGKEY | ENTRY_BIGDATA},   // key does not fit beside the ref
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "key " << r.key << " data " << r.data);
        open_tree tr(4096);
        ASSERT_EQ(tr.t()->ovfl_size, 2024);
        const std::string k = pattern(r.key, 1), d = pattern(r.data, 2);
        ASSERT_EQ(tr.put(k, d), 0);
        stored_entry e = root_entry(tr);
        EXPECT_EQ(e.key_size, r.skey);
        EXPECT_EQ(e.data_size, r.sdata);
        EXPECT_EQ(e.flags, r.flags);
        if (r.key == 2020) {
            EXPECT_LT(e.data_first, e.key_first) << "the data's chain is written first";
        }
        EXPECT_EQ(tr.get(k), d);
        auto first = tr.seq(OP_FIRST);
        EXPECT_EQ(first.first, k);
        EXPECT_EQ(first.second, d);
        tr.reopen();
        EXPECT_EQ(tr.get(k), d);
    }
}

// Page size 512: 492 payload bytes per overflow page.
TEST(PutOverflow, ChainOfOnePageAndOneByteMore) {
    for (uint32_t size : {492u, 493u}) {
        SCOPED_TRACE(size);
        open_tree tr(512);
        const std::string k = pattern(size, 3), d = pattern(size, 4);
        ASSERT_EQ(tr.put(k, d), 0);
        const uint32_t per_item = size == 492 ? 1 : 2;
        EXPECT_EQ(tr.page_count(), 2 + 2 * per_item);
        stored_entry e = root_entry(tr);
        EXPECT_EQ(e.flags, ENTRY_BIGKEY | ENTRY_BIGDATA);
        tr.reopen();
        EXPECT_EQ(tr.get(k), d);
        auto first = tr.seq(OP_FIRST);
        EXPECT_EQ(first.first, k);
        EXPECT_EQ(first.second, d);
    }
}

TEST(PutFlags, NoOverwrite) {
    open_tree tr(512);
    ASSERT_EQ(tr.put("key", "old", OP_NOOVERWRITE), 0);
    EXPECT_EQ(tr.put("key", "new", OP_NOOVERWRITE), 1);
    EXPECT_EQ(tr.get("key"), "old");
    EXPECT_EQ(tr.scan().size(), 1u);
    // A refused pair whose data would have gone to a chain leaves no page behind.
    const uint32_t pages = tr.page_count();
    EXPECT_EQ(tr.put("key", pattern(1000, 5), OP_NOOVERWRITE), 1);
    EXPECT_EQ(tr.page_count(), pages);
    EXPECT_EQ(tr.t()->free_head, 0u);
}

// A duplicate goes in right before the equal entry the search found.
TEST(PutFlags, DuplicateGoesBeforeTheOlderOne) {
    open_tree tr(512, true);
    ASSERT_EQ(tr.put("j", "other"), 0);
    ASSERT_EQ(tr.put("k", "first"), 0);
    ASSERT_EQ(tr.put("k", "second"), 0);
    auto recs = tr.scan();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[1].second, "second");
    EXPECT_EQ(recs[2].second, "first");
}

TEST(PutFlags, NoDupsTreeReplaces) {
    open_tree tr(512, false);
    ASSERT_EQ(tr.put("a", "x"), 0);
    ASSERT_EQ(tr.put("k", "old"), 0);
    ASSERT_EQ(tr.put("k", "new"), 0);
    EXPECT_EQ(pg_entry_count(tr.page(ROOT_PGNO).data()), 2u);
    EXPECT_EQ(tr.get("k"), "new");
    // Replacing big data frees the old chain.
    ASSERT_EQ(tr.put("k", pattern(600, 1)), 0);
    EXPECT_EQ(tr.t()->free_head, 0u);
    ASSERT_EQ(tr.put("k", pattern(600, 2)), 0);
    EXPECT_NE(tr.t()->free_head, 0u);
    EXPECT_EQ(tr.get("k"), pattern(600, 2));
    EXPECT_EQ(pg_entry_count(tr.page(ROOT_PGNO).data()), 2u);
}

TEST(PutFlags, ReadOnlyRefusedBeforeTheFlag) {
    open_tree tr(512);
    ASSERT_EQ(tr.put("k", "v"), 0);
    tr.reopen(O_RDONLY);
    for (int flags : {0, OP_NOOVERWRITE, OP_SETCURSOR, 2}) {
        errno = 0;
        EXPECT_EQ(tr.put("k", "w", flags), -1);
        EXPECT_EQ(errno, EPERM) << "flags " << flags;
    }
    EXPECT_EQ(tr.get("k"), "v");
}

TEST(PutFlags, OtherFlagsRefused) {
    open_tree tr(512);
    for (int flags : {2, 3, 4, 6, 7, 9, OP_SETCURSOR, 16, -1}) {
        errno = 0;
        EXPECT_EQ(tr.put("k", "v", flags), -1);
        EXPECT_EQ(errno, EINVAL) << "flags " << flags;
    }
    EXPECT_TRUE(tr.scan().empty());
}

TEST(PutCursor, RefusedUnlessOnALiveRecord) {
    open_tree tr(512);
    errno = 0;
    EXPECT_EQ(tr.put("k", "v", OP_CURSOR), -1) << "cursor never placed";
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(tr.put("a", "1"), 0);
    ASSERT_EQ(tr.put("b", "2"), 0);
    ASSERT_EQ(tr.seq(OP_FIRST).first, "a");
    db_item none{};
    ASSERT_EQ(tr.db->remove(tr.db, &none, OP_CURSOR), 0);
    errno = 0;
    EXPECT_EQ(tr.put("a", "x", OP_CURSOR), -1) << "record under the cursor deleted";
    EXPECT_EQ(errno, EINVAL);
    // Another key than the one under the cursor would break the key order.
    ASSERT_EQ(tr.seq(OP_FIRST).first, "b");
    errno = 0;
    EXPECT_EQ(tr.put("c", "x", OP_CURSOR), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(tr.get("b"), "2");
}

TEST(PutCursor, ReplacesTheRecordAndStaysOnIt) {
    open_tree tr(512);
    for (const char *k : {"a", "b", "c"}) {
        ASSERT_EQ(tr.put(k, std::string("old ") + k), 0);
    }
    ASSERT_EQ(tr.seq(OP_CURSOR, "b").first, "b");
    ASSERT_EQ(tr.put("b", "new b", OP_CURSOR), 0);
    // The cursor stands on the new record, placed and plain, so a scan goes
    // on after it instead of returning it again.
    EXPECT_EQ(tr.t()->cursor.flags, CURSOR_INIT);
    EXPECT_EQ(tr.t()->cursor.page_no, ROOT_PGNO);
    EXPECT_EQ(tr.t()->cursor.index, 1);
    auto recs = tr.scan();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[1].second, "new b");
}

// A replacement under the cursor that no longer fits its leaf, with the
// cursor on a leaf other than the one the last search reached.
TEST(PutCursor, ReplacementThatSplitsUsesTheCursorsPath) {
    open_tree tr(512);
    std::vector<std::string> keys;
    for (int i = 0; i < 200; ++i) {
        char k[8];
        std::snprintf(k, sizeof k, "k%03d", i);
        keys.push_back(k);
        ASSERT_EQ(tr.put(k, pattern(40, i)), 0);
    }
    ASSERT_EQ(tr.seq(OP_CURSOR, "k050").first, "k050");
    ASSERT_EQ(tr.put("k199", "x"), 0);
    ASSERT_EQ(tr.get("k199"), "x");  // the last descent now leads elsewhere
    ASSERT_EQ(tr.put("k050", pattern(220, 9), OP_CURSOR), 0);
    EXPECT_EQ(tr.seq(OP_NEXT).first, "k051");
    EXPECT_EQ(tr.get("k050"), pattern(220, 9));
    std::vector<std::string> got = tr.check();
    keys.insert(keys.end(), "k199");
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(got, keys);
}

// A root split through the cursor forgets the remembered position on page 1.
TEST(PutCursor, RootSplitForgetsTheFastPath) {
    open_tree tr(512);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(tr.put("k00" + std::to_string(i), pattern(60, i)), 0);
    ASSERT_EQ(tr.t()->insert_order, ORDER_FORWARD);
    ASSERT_EQ(tr.seq(OP_CURSOR, "k002").first, "k002");
    ASSERT_EQ(tr.put("k002", pattern(200, 7), OP_CURSOR), 0);
    EXPECT_EQ(pg_kind(tr.page(ROOT_PGNO).data()), PG_INTERNAL);
    EXPECT_EQ(tr.t()->insert_order, ORDER_NONE);
    ASSERT_EQ(tr.put("k006", "x"), 0);
    EXPECT_EQ(tr.check().size(), 7u);
    EXPECT_EQ(tr.get("k002"), pattern(200, 7));
}

TEST(PutFastPath, AscendingKeysSkipTheSearch) {
    open_tree tr(512);
    btree_state *t = tr.t();
    // A search resets the parent stack; the fast path leaves it alone.
    auto put_marked = [&](int i, bool *searched) {
        char k[8];
        std::snprintf(k, sizeof k, "k%03d", i);
        t->stack_top = t->parent_stack + 7;
        ASSERT_EQ(tr.put(k, pattern(60, i)), 0);
        *searched = t->stack_top != t->parent_stack + 7;
    };
    bool searched = false;
    put_marked(0, &searched);
    EXPECT_TRUE(searched);
    EXPECT_EQ(t->insert_order, ORDER_FORWARD);
    EXPECT_EQ(t->last_insert.page_no, ROOT_PGNO);
    EXPECT_EQ(t->last_insert.index, 0);
    // 76-byte entries: six fit on the root leaf.
    for (int i = 1; i < 6; ++i) {
        put_marked(i, &searched);
        EXPECT_FALSE(searched) << i;
        EXPECT_EQ(t->last_insert.index, i);
    }
    put_marked(6, &searched);  // does not fit: searched, and the root splits
    EXPECT_TRUE(searched);
    EXPECT_EQ(t->insert_order, ORDER_NONE);
    put_marked(7, &searched);  // searched, then in place at the end
    EXPECT_TRUE(searched);
    EXPECT_EQ(t->insert_order, ORDER_FORWARD);
    put_marked(8, &searched);
    EXPECT_FALSE(searched);
    // Equal to the last key: placed by the fast path before it; the next
    // attempt misses.
    ASSERT_EQ(tr.put("k008", "again"), 0);
    EXPECT_EQ(t->insert_order, ORDER_FORWARD);
    put_marked(9, &searched);
    EXPECT_TRUE(searched);
    EXPECT_EQ(tr.check().size(), 11u);
}

TEST(PutFastPath, DescendingKeysUseTheLeftmostLeaf) {
    open_tree tr(512);
    btree_state *t = tr.t();
    int fast = 0;
    for (int i = 99; i >= 0; --i) {
        char k[8];
        std::snprintf(k, sizeof k, "k%03d", i);
        t->stack_top = t->parent_stack + 7;
        ASSERT_EQ(tr.put(k, pattern(30, i)), 0);
        if (t->stack_top == t->parent_stack + 7) {
            ++fast;
            // Only ever at index 0 of the leftmost leaf, never on the lone root leaf.
            EXPECT_EQ(t->insert_order, ORDER_BACKWARD);
            EXPECT_NE(t->last_insert.page_no, ROOT_PGNO);
            EXPECT_EQ(t->last_insert.index, 0);
            EXPECT_EQ(tr.leaf_keys(t->last_insert.page_no).front(), k);
        }
        if (i == 98) {
            EXPECT_EQ(t->insert_order, ORDER_NONE) << "one leaf: no backward order";
        }
    }
    EXPECT_GE(fast, 40);
    EXPECT_EQ(tr.check().size(), 100u);
}

// A big key whose chain cannot be read makes the put fail; it is not taken
// for a smaller key.
TEST(PutCompare, UnreadableBigKeyFailsThePut) {
    for (bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "fast path" : "search");
        open_tree tr(512);
        const std::string big = "m" + pattern(300, 1);
        ASSERT_EQ(tr.put("a", "1"), 0);
        ASSERT_EQ(tr.put(big, "2"), 0);  // last of the rightmost leaf
        ASSERT_EQ(tr.t()->insert_order, ORDER_FORWARD);
        std::vector<uint8_t> leaf = tr.page(ROOT_PGNO);
        const uint32_t chain = oref_first_page(ent_key(pg_entry(leaf.data(), 1)));
        uint8_t *pg = mpool_fetch(tr.t()->pool, chain);
        ASSERT_NE(pg, nullptr);
        pg_set_flags(pg, PG_LEAF);  // no longer an overflow page
        mpool_release(tr.t()->pool, pg, BUF_DIRTY);
        if (!fast) tr.t()->insert_order = ORDER_NONE;
        errno = 0;
        EXPECT_EQ(tr.put("z", "3"), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(pg_entry_count(tr.page(ROOT_PGNO).data()), 2u);
    }
}

TEST(PutCursorIndex, InsertionBeforeTheCursorShiftsIt) {
    open_tree tr(512);
    for (const char *k : {"b", "d", "f"}) {
        ASSERT_EQ(tr.put(k, "v"), 0);
    }
    ASSERT_EQ(tr.seq(OP_CURSOR, "d").first, "d");
    ASSERT_EQ(tr.t()->cursor.index, 1);
    ASSERT_EQ(tr.put("e", "v"), 0);
    EXPECT_EQ(tr.t()->cursor.index, 1) << "after the cursor";
    ASSERT_EQ(tr.put("a", "v"), 0);
    EXPECT_EQ(tr.t()->cursor.index, 2) << "before the cursor";
    ASSERT_EQ(tr.put("d", "dup"), 0);  // an equal key goes in before it
    EXPECT_EQ(tr.t()->cursor.index, 3);
    EXPECT_EQ(tr.scan()[3].second, "v") << "still the record it was on";
}

// Data handed out by a get, stored again under another key: the search for
// the new key reads big keys into the same buffer the data lives in.
TEST(PutItems, DataHandedOutByTheTreeIsStoredIntact) {
    for (uint32_t size : {100u, 600u}) {  // on the page, and on a chain
        SCOPED_TRACE(size);
        open_tree tr(512);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(tr.put("m" + pattern(300, i), "x"), 0);
        const std::string d = pattern(size, 9);
        ASSERT_EQ(tr.put("a", d), 0);
        tr.t()->flags |= TREE_NOPIN;  // small data comes back in the buffer too
        db_item key{const_cast<char *>("a"), 1}, data{};
        ASSERT_EQ(tr.db->get(tr.db, &key, &data, 0), 0);
        db_item key2{const_cast<char *>("z"), 1};
        ASSERT_EQ(tr.db->put(tr.db, &key2, &data, 0), 0);
        EXPECT_EQ(tr.get("z"), d);
    }
}

}  // namespace
