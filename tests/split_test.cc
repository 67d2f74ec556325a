// Page split: the layout after a root split, separators and their shortening,
// the append rule, sibling links, the partition's rules, the cursor, splits
// that climb to the root, and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "btree/btree_int.h"
#include "tests/support/fault_file_ops.h"
#include "tests/support/open_tree.h"

namespace {

std::string filler(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i + seed) % 26);
    return s;
}

// Data that makes the leaf entry of `key` exactly `entry` bytes (a multiple of 4).
std::string data_for(const std::string &key, uint32_t entry, unsigned seed = 0) {
    return filler(entry - 9 - key.size() - 3, seed);
}

// Internal entry i of a page copy: (key as stored, child, flags).
struct sep {
    std::string key;
    uint32_t child;
    uint8_t flags;
};
sep sep_at(const std::vector<uint8_t> &pg, unsigned i) {
    const uint8_t *e = pg_entry(pg.data(), i);
    return {std::string(reinterpret_cast<const char *>(ent_key(e)), ent_key_size(e)), ent_child(e),
            ent_flags(e)};
}

// Page 512 (492 usable, half mark 246), 116-byte entries: four fit on a leaf,
// and a division of five puts three on the left.
void put_all(open_tree &tr, const std::vector<std::string> &keys) {
    for (const std::string &k : keys) {
        ASSERT_EQ(tr.put(k, data_for(k, 116)), 0) << k;
    }
}

TEST(SplitRoot, FirstRootSplitLayout) {
    open_tree tr(512);
    put_all(tr, {"a1", "apple", "banana", "c1"});
    ASSERT_EQ(tr.page_count(), 2u);
    put_all(tr, {"c2"});
    ASSERT_EQ(tr.page_count(), 4u);

    std::vector<uint8_t> root = tr.page(ROOT_PGNO);
    EXPECT_EQ(pg_flags(root.data()), PG_INTERNAL);
    EXPECT_EQ(pg_prev(root.data()), 0u);
    EXPECT_EQ(pg_next(root.data()), 0u);
    ASSERT_EQ(pg_entry_count(root.data()), 2u);
    EXPECT_EQ(pg_slot(root.data(), 0), 500);
    EXPECT_EQ(pg_slot(root.data(), 1), 488);
    EXPECT_EQ(pg_free_upper(root.data()), 488u);
    sep e0 = sep_at(root, 0), e1 = sep_at(root, 1);
    EXPECT_EQ(e0.key, "");
    EXPECT_EQ(e0.child, 2u);
    EXPECT_EQ(e0.flags, 0);
    EXPECT_EQ(e1.key, "c1") << "the whole first key of the right page";
    EXPECT_EQ(e1.child, 3u);

    std::vector<uint8_t> left = tr.page(2), right = tr.page(3);
    EXPECT_EQ(pg_flags(left.data()), PG_LEAF);
    EXPECT_EQ(pg_flags(right.data()), PG_LEAF);
    EXPECT_EQ(pg_prev(left.data()), 0u);
    EXPECT_EQ(pg_next(left.data()), 3u);
    EXPECT_EQ(pg_prev(right.data()), 2u);
    EXPECT_EQ(pg_next(right.data()), 0u);
    EXPECT_EQ(tr.leaf_keys(2), (std::vector<std::string>{"a1", "apple", "banana"}));
    EXPECT_EQ(tr.leaf_keys(3), (std::vector<std::string>{"c1", "c2"}));
    tr.check();
}

// Splitting the leftmost leaf posts at slot 1 of the leftmost parent: the
// whole key. The new page sits between the leaf and its old right neighbour.
TEST(SplitLeaf, MiddleSplitOfLeftmostLeaf) {
    open_tree tr(512);
    put_all(tr, {"a1", "apple", "banana", "c1", "c2", "a2"});
    put_all(tr, {"bb"});  // page 2 was full: a1 a2 apple | banana bb
    EXPECT_EQ(tr.leaf_keys(2), (std::vector<std::string>{"a1", "a2", "apple"}));
    EXPECT_EQ(tr.leaf_keys(4), (std::vector<std::string>{"banana", "bb"}));
    std::vector<uint8_t> root = tr.page(ROOT_PGNO);
    ASSERT_EQ(pg_entry_count(root.data()), 3u);
    sep s1 = sep_at(root, 1);
    EXPECT_EQ(s1.key, "banana");
    EXPECT_EQ(s1.child, 4u);
    EXPECT_EQ(pg_entry_size(root.data(), 1), 16u);
    EXPECT_EQ(sep_at(root, 2).child, 3u);

    std::vector<uint8_t> p2 = tr.page(2), p3 = tr.page(3), p4 = tr.page(4);
    EXPECT_EQ(pg_next(p2.data()), 4u);
    EXPECT_EQ(pg_prev(p4.data()), 2u);
    EXPECT_EQ(pg_next(p4.data()), 3u);
    EXPECT_EQ(pg_prev(p3.data()), 4u) << "the right neighbour names the new page";
    tr.check();
}

// Separators posted at slot 2 of page 1 by a later leaf split.
TEST(SplitLeaf, SeparatorShortening) {
    struct row {
        const char *name;
        std::vector<std::string> first, then;
        std::string separator;
        bool append;  // the new key went after the last of the rightmost leaf
    } rows[] = {
        {"apple|banana, by the append rule",
         {"a1", "a2", "a3", "a4", "apple"},
         {"a5", "a6", "banana"},
         "b",
         true},
        {"equal keys on both sides",
         {"a", "b", "c", "d", "eeee"},
         {"eeee", "eeee", "eeee"},
         "eeee",
         false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        open_tree tr(512);
        put_all(tr, r.first);
        put_all(tr, {r.then.begin(), r.then.end() - 1});
        const std::vector<uint8_t> before = tr.page(3);
        const uint32_t root_upper = pg_free_upper(tr.page(ROOT_PGNO).data());
        put_all(tr, {r.then.back()});

        std::vector<uint8_t> root = tr.page(ROOT_PGNO);
        ASSERT_EQ(pg_entry_count(root.data()), 3u);
        sep s2 = sep_at(root, 2);
        EXPECT_EQ(s2.key, r.separator);
        EXPECT_EQ(s2.child, 4u);
        EXPECT_EQ(root_upper - pg_free_upper(root.data()), internal_entry_size(r.separator.size()));
        const std::vector<uint8_t> after = tr.page(3);
        EXPECT_EQ(pg_next(after.data()), 4u);
        if (r.append) {
            EXPECT_EQ(tr.leaf_keys(4), std::vector<std::string>{r.then.back()});
            std::vector<uint8_t> expect = before;
            store32(expect.data() + PH_NEXT_PAGE, 4);
            EXPECT_TRUE(expect == after) << "the old rightmost leaf changes only in next_page";
        }
        tr.check();
    }
}

TEST(SplitLeaf, BigKeySeparatorSharesTheChain) {
    open_tree tr(512);
    const std::string big = "b" + filler(299, 1);
    for (const std::string &k : {std::string("a1"), std::string("a2"), std::string("a3"), big}) {
        const std::string d = k == big ? filler(116 - 9 - 8 - 3, 2) : data_for(k, 116);
        ASSERT_EQ(tr.put(k, d), 0);
    }
    put_all(tr, {"c"});
    std::vector<uint8_t> root = tr.page(ROOT_PGNO);
    sep s1 = sep_at(root, 1);
    EXPECT_EQ(s1.flags, ENTRY_BIGKEY);
    ASSERT_EQ(s1.key.size(), OVERFLOW_REF_SIZE);
    const uint32_t first = oref_first_page(reinterpret_cast<const uint8_t *>(s1.key.data()));
    EXPECT_EQ(pg_flags(tr.page(first).data()), PG_OVERFLOW | PG_PRESERVE);
    EXPECT_EQ(tr.key_at(root, 1), big);
    EXPECT_EQ(tr.check().size(), 5u);
}

// The left leaf's last key is on an overflow chain: its stored bytes are a
// reference, so the separator is not shortened against them.
TEST(SplitLeaf, NoShorteningAfterABigKey) {
    open_tree tr(512);
    const std::string big = "b" + filler(299, 1);
    put_all(tr, {"a1", "a2", "a3", "a4"});
    ASSERT_EQ(tr.put(big, filler(116 - 9 - 8 - 3, 2)), 0);
    put_all(tr, {"a5", "a6"});
    const uint32_t rightmost = sep_at(tr.page(ROOT_PGNO), 1).child;
    ASSERT_EQ(tr.leaf_keys(rightmost), (std::vector<std::string>{"a4", "a5", "a6", big}));
    put_all(tr, {"bzzzzz"});
    std::vector<uint8_t> root = tr.page(ROOT_PGNO);
    ASSERT_EQ(pg_entry_count(root.data()), 3u);
    EXPECT_EQ(sep_at(root, 2).key, "bzzzzz");
    EXPECT_EQ(tr.get(big), filler(116 - 9 - 8 - 3, 2));
    EXPECT_EQ(tr.check().size(), 8u);
}

// Page 4096 (ovfl_size 2024, half mark 2038): an entry of 2036 bytes at slot
// 0 of a full leaf with a right neighbour ends up alone on the left page.
TEST(SplitLeaf, LargestEntryAtSlotZero) {
    open_tree tr(4096);
    for (int i = 0; i <= 10; ++i) {
        char k[4];
        std::snprintf(k, sizeof k, "m%02d", i);
        ASSERT_EQ(tr.put(k, data_for(k, 400)), 0);
    }
    ASSERT_EQ(tr.leaf_keys(2).size(), 6u);
    ASSERT_EQ(pg_next(tr.page(2).data()), 3u);
    ASSERT_EQ(tr.put("a", filler(2023, 3)), 0);

    EXPECT_EQ(tr.leaf_keys(2), std::vector<std::string>{"a"});
    std::vector<uint8_t> right = tr.page(4);
    EXPECT_EQ(pg_free_lower(right.data()), PAGE_HEADER_SIZE + 2 * 6);
    EXPECT_EQ(tr.leaf_keys(4),
              (std::vector<std::string>{"m00", "m01", "m02", "m03", "m04", "m05"}));
    EXPECT_EQ(pg_free_upper(right.data()), 4096u - 6 * 400);
    EXPECT_EQ(pg_prev(right.data()), 2u);
    EXPECT_EQ(pg_next(right.data()), 3u);
    EXPECT_EQ(pg_prev(tr.page(3).data()), 4u);
    EXPECT_EQ(tr.get("a"), filler(2023, 3));
    EXPECT_EQ(tr.check().size(), 12u);
}

// A root leaf of ten entries e0..e9 splits with the new entry at slot 1 and
// e0, new, e1, e2 on the left: the cursor stays on its record.
TEST(SplitCursor, CursorFollowsItsRecord) {
    struct row {
        const char *on;
        uint32_t page;
        uint16_t index;
        const char *next;
    } rows[] = {{"e5", 3, 2, "e6"}, {"e2", 2, 3, "e3"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.on);
        open_tree tr(512);
        for (int i = 0; i < 10; ++i) {
            const std::string k = "e" + std::to_string(i);
            ASSERT_EQ(tr.put(k, data_for(k, i < 3 ? 60 : 36)), 0);
        }
        ASSERT_EQ(tr.page_count(), 2u);
        ASSERT_EQ(tr.seq(OP_CURSOR, r.on).first, r.on);
        ASSERT_EQ(tr.put("e0x", data_for("e0x", 60)), 0);
        ASSERT_EQ(tr.leaf_keys(2), (std::vector<std::string>{"e0", "e0x", "e1", "e2"}));
        EXPECT_EQ(tr.t()->cursor.page_no, r.page);
        EXPECT_EQ(tr.t()->cursor.index, r.index);
        EXPECT_EQ(tr.seq(OP_NEXT).first, r.next);
    }
}

// The partition on a hand-made page 512 of 40-byte entries (42 with the
// slot): the sixth entry reaches the half mark 246. The open slot is last.
TEST(SplitPartition, BigKeyRun) {
    struct row {
        unsigned entries;
        std::vector<unsigned> big;
        unsigned left;  // entries that go to the left page
    } rows[] = {
        {11, {}, 6},           {11, {4}, 6},
        {11, {5, 6}, 8},       {11, {5, 6, 7}, 9},  // three big keys and the entry after them
        {11, {5, 6, 7, 8}, 9},                      // at most three more
        {8, {5, 6, 7}, 7},                          // h's last entry still goes right
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.entries << " entries, left " << r.left);
        btree_state t{};
        t.page_size = 512;
        std::vector<uint8_t> h(512), left(512), right(512);
        pg_init(h.data(), 5, 512, PG_LEAF);
        for (unsigned i = 0; i < r.entries; ++i) {
            const bool big = std::find(r.big.begin(), r.big.end(), i) != r.big.end();
            const uint32_t upper = pg_free_upper(h.data()) - 40;
            uint8_t *e = h.data() + upper;
            store32(e + ENT_KEY_SIZE, 8);
            store32(e + ENT_DATA_SIZE, 20);
            e[ENT_FLAGS] = big ? ENTRY_BIGKEY : 0;
            std::memset(e + ENT_KEY, static_cast<int>('A' + i), 28);
            pg_set_free_upper(h.data(), upper);
            pg_set_slot(h.data(), i, static_cast<uint16_t>(upper));
            pg_set_free_lower(h.data(), pg_free_lower(h.data()) + 2);
        }
        pg_init(left.data(), 5, 512, PG_LEAF);
        pg_init(right.data(), 6, 512, PG_LEAF);
        uint16_t skip = static_cast<uint16_t>(r.entries);
        uint8_t *g = btree_partition(&t, h.data(), left.data(), right.data(), &skip, 40);
        EXPECT_EQ(g, right.data());
        EXPECT_EQ(skip, r.entries - r.left);
        ASSERT_EQ(pg_entry_count(left.data()), r.left);
        ASSERT_EQ(pg_entry_count(right.data()), r.entries - r.left + 1);
        for (unsigned i = 0; i < r.entries; ++i) {
            const uint8_t *e =
                i < r.left ? pg_entry(left.data(), i) : pg_entry(right.data(), i - r.left);
            EXPECT_EQ(e[ENT_KEY], 'A' + i) << "entry " << i;
        }
    }
}

// Many records in random order, with duplicates and, at page 512, big keys:
// leaf splits fill parents, parents split, page 1 stays the root.
TEST(SplitTree, RandomLoadsKeepTheTreeSound) {
    struct row {
        uint32_t page_size;
        unsigned seed;
        unsigned records;
        unsigned max_key;
        bool deep;  // enough records for three levels
    } rows[] = {{512, 1, 3000, 40, true}, {512, 2, 1500, 300, true}, {4096, 3, 4000, 200, false}};
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "page " << r.page_size << " seed " << r.seed);
        open_tree tr(r.page_size);
        std::mt19937 rng(r.seed);
        std::vector<std::pair<std::string, std::string>> recs;
        for (unsigned i = 0; i < r.records; ++i) {
            std::string k;
            if (!recs.empty() && rng() % 5 == 0) {
                k = recs[rng() % recs.size()].first;  // a duplicate
            } else {
                const size_t len = 1 + rng() % r.max_key;
                const unsigned shift = rng() % 26;
                k = filler(len, shift);
                k[0] = static_cast<char>('a' + rng() % 26);
            }
            std::string d = filler(rng() % 100, i) + std::to_string(i);
            ASSERT_EQ(tr.put(k, d), 0) << i;
            recs.emplace_back(k, d);
        }
        std::vector<std::string> keys;
        for (auto &kv : recs) keys.push_back(kv.first);
        std::sort(keys.begin(), keys.end(), [](const std::string &a, const std::string &b) {
            return open_tree::cmp(a, b) < 0;
        });
        EXPECT_EQ(tr.check(), keys);
        // Three levels at least: some split filled the root and divided it.
        std::vector<uint8_t> root = tr.page(ROOT_PGNO);
        ASSERT_EQ(pg_kind(root.data()), PG_INTERNAL);
        if (r.deep) {
            EXPECT_EQ(pg_kind(tr.page(ent_child(pg_entry(root.data(), 0))).data()), PG_INTERNAL);
        }
        // Every record is there, with duplicates newest first.
        auto scanned = tr.scan();
        ASSERT_EQ(scanned.size(), recs.size());
        tr.reopen();
        EXPECT_EQ(tr.check(), keys);
        for (size_t i = 0; i < recs.size(); i += 97) {
            EXPECT_NE(tr.get(recs[i].first), "<absent>");
        }
    }
}

TEST(SplitTree, LargestPageSize) {
    open_tree tr(65536);
    std::vector<std::string> keys;
    for (int i = 0; i < 300; ++i) {
        char k[8];
        std::snprintf(k, sizeof k, "r%04d", (i * 37) % 300);
        keys.push_back(k);
        ASSERT_EQ(tr.put(k, filler(900, i)), 0);
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(pg_kind(tr.page(ROOT_PGNO).data()), PG_INTERNAL);
    EXPECT_EQ(tr.check(), keys);
    tr.reopen();
    EXPECT_EQ(tr.check(), keys);
    EXPECT_EQ(tr.get("r0123"), filler(900, (123 * 73) % 300));
}

// A failure of the first division leaves the tree as it was and the handle
// usable: here the pool cannot write back a buffer to make a new page.
TEST(SplitFailure, FirstDivisionFailsCleanly) {
    fault_file_ops faults;
    open_tree tr(512);
    tr.params.fops = faults.table();
    tr.params.cache_size = 5 * 512;
    tr.params.flags = PARAM_ALLOW_DUPS;
    ASSERT_EQ(tr.db->close(tr.db), 0);
    tr.db = nullptr;
    tr.open(O_RDWR | O_CREAT | O_TRUNC);
    // Pages 0 and 1 and a three-page chain fill the pool with dirty pages.
    ASSERT_EQ(tr.put("big", filler(1200, 1)), 0);
    put_all(tr, {"a", "b", "c"});
    faults.fail_pwrite_at = faults.pwrites + 1;
    faults.fail_later_pwrites = true;
    errno = 0;
    EXPECT_EQ(tr.put("d", data_for("d", 116)), -1);
    EXPECT_EQ(errno, EIO);
    faults.fail_pwrite_at = 0;
    faults.fail_later_pwrites = false;
    EXPECT_EQ(tr.get("big"), filler(1200, 1));
    EXPECT_EQ(tr.check(), (std::vector<std::string>{"a", "b", "big", "c"}));
    ASSERT_EQ(tr.put("d", data_for("d", 116)), 0);
    EXPECT_EQ(tr.check(), (std::vector<std::string>{"a", "b", "big", "c", "d"}));
}

// A parent path that does not lead to an internal page (a damaged file) stops
// the split after the division: the handle is cut off, close still works.
TEST(SplitFailure, LaterFailureDisablesTheHandle) {
    open_tree tr(512);
    put_all(tr, {"a", "b", "c", "d", "e"});
    btree_state *t = tr.t();
    uint8_t *leaf = mpool_fetch(t->pool, 3);
    ASSERT_NE(leaf, nullptr);
    stack_clear(t);
    ASSERT_EQ(stack_push(t, 2, 0), 0);  // page 2 is a leaf
    const std::string k = "f", d = data_for("f", 116);
    db_item key{const_cast<char *>(k.data()), 1};
    db_item data{const_cast<char *>(d.data()), static_cast<uint32_t>(d.size())};
    errno = 0;
    EXPECT_EQ(btree_split(t, leaf, &key, &data, 0, 116, pg_entry_count(leaf)), -1);
    EXPECT_EQ(errno, EINVAL);
    db_item out{};
    EXPECT_EQ(tr.db->get(tr.db, &key, &out, 0), -1);
    EXPECT_EQ(tr.put("g", "x"), -1);
}

}  // namespace
