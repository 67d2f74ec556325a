// Deletion under the cursor, and the cursor surviving deletions: the
// scan-and-delete loop, leaves emptied under the cursor anywhere in the tree,
// the step that follows a removal, and a big key parked in the cursor.
#include <algorithm>
#include <cstdio>
#include <functional>

#include "tests/support/fault_file_ops.h"
#include "tests/support/tree_check.h"
#include "tests/support/tree_fixture.h"
#include "tests/support/tree_pages.h"

namespace {

tb_record R(const std::string &k, const std::string &d) { return {k, d}; }

class DeleteCursorTest : public TreeFixture {
  protected:
    void SetUp() override {
        TreeFixture::SetUp();
        open_tree();
    }

    // Places the cursor on record number `n` (from 0, in key order).
    void place(size_t n, record *at = nullptr) {
        record r;
        ASSERT_EQ(0, seq(OP_FIRST, &r));
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(0, seq(OP_NEXT, &r));
        if (at != nullptr) *at = r;
    }

    bool on_free_list(uint32_t page) {
        std::vector<uint32_t> fl = tb_free_list(t());
        return std::find(fl.begin(), fl.end(), page) != fl.end();
    }
};

// Stores 200 records: keys repeated up to five times, records of different
// lengths, some with a big key (repeated too) or big data.
void fill(const std::function<void(const std::string &, const std::string &)> &put) {
    for (int i = 0; i < 200; ++i) {
        char k[16], d[16];
        std::snprintf(k, sizeof k, "k%02d", (i * 37) % 40);
        std::snprintf(d, sizeof d, "d%03d", i);
        std::string data = std::string(d) + std::string(static_cast<size_t>(i % 50), '.');
        if (i % 23 == 0) data += std::string(700, 'D');
        put(i % 31 == 0 ? std::string(300, 'q') : std::string(k), data);
    }
}

TEST_F(DeleteCursorTest, ScanAndDeleteVisitsEveryRecordOnce) {
    struct scan_case {
        const char *name;
        std::function<bool(size_t, const record &)> remove;
    };
    const scan_case cases[] = {
        {"every record", [](size_t, const record &) { return true; }},
        {"every third record", [](size_t i, const record &) { return i % 3 == 0; }},
        {"two of every three", [](size_t i, const record &) { return i % 3 != 1; }},
        {"one repeated key", [](size_t, const record &r) { return r.key == "k07"; }},
        {"the big keys", [](size_t, const record &r) { return r.key.size() == 300; }},
    };
    for (const scan_case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        fill([this](const std::string &k, const std::string &v) { put(k, v); });
        const std::vector<record> all = records();
        ASSERT_EQ(200u, all.size());
        ASSERT_TRUE(tree_is_sound(db_));

        std::vector<record> visited, kept;
        bool second_tried = false;
        record r;
        int rc = seq(OP_FIRST, &r);
        for (size_t i = 0; rc == 0; ++i) {
            visited.push_back(r);
            if (c.remove(i, r)) {
                ASSERT_EQ(0, remove_at_cursor()) << "record " << i;
                if (!second_tried) {
                    EXPECT_EQ(1, remove_at_cursor());  // already gone
                    second_tried = true;
                }
            } else {
                kept.push_back(r);
            }
            rc = seq(OP_NEXT, &r);
        }
        EXPECT_EQ(1, rc);
        EXPECT_EQ(all, visited);
        EXPECT_TRUE(tree_is_sound(db_));
        EXPECT_EQ(kept, records());
        if (kept.empty()) {
            std::vector<uint8_t> root = tb_page(t(), ROOT_PGNO);
            EXPECT_EQ(PG_LEAF, pg_flags(root.data()));
            EXPECT_EQ(0, pg_entry_count(root.data()));
        }
    }
}

// The cursor's record is the only entry of a leaf that is not the leftmost:
// the path to that leaf is rebuilt, the leaf leaves the tree with the right
// parent entry, and the next step returns the record that followed.
TEST_F(DeleteCursorTest, SingleEntryLeafUnderTheCursor) {
    struct shape {
        const char *name;
        tb_node tree;
        size_t target;                           // record number
        std::vector<std::pair<int, int>> freed;  // (level, position)
    };
    const std::vector<shape> shapes = {
        {"middle leaf",
         tb_inner({{"", tb_leaf({R("a", "1"), R("b", "2")})},
                   {"k", tb_leaf({R("k", "3")})},
                   {"m", tb_leaf({R("m", "4"), R("n", "5")})}}),
         2,
         {{1, 1}}},
        {"rightmost leaf",
         tb_inner({{"", tb_leaf({R("a", "1"), R("b", "2")})}, {"k", tb_leaf({R("k", "3")})}}),
         2,
         {{1, 1}}},
        {"leaf whose parent goes too",
         tb_inner(
             {{"", tb_inner(
                       {{"", tb_leaf({R("a", "1"), R("b", "2")})}, {"c", tb_leaf({R("c", "3")})}})},
              {"k", tb_inner({{"k", tb_leaf({R("k", "4")})}})},
              {"m", tb_inner({{"m", tb_leaf({R("m", "5")})}, {"n", tb_leaf({R("n", "6")})}})}}),
         3,
         {{1, 1}, {2, 2}}},
        {"equal keys, the cursor's leaf left of the search's",
         tb_inner({{"", tb_leaf({R("a", "1"), R("k", "k1")})},
                   {"k", tb_leaf({R("k", "k2")})},
                   {"k", tb_leaf({R("k", "k3")})},
                   {"k", tb_leaf({R("k", "k4"), R("m", "5")})}}),
         2,
         {{1, 1}}},
        {"equal keys, walking left across parents",
         tb_inner({{"", tb_inner({{"", tb_leaf({R("a", "1"), R("k", "k1")})},
                                  {"k", tb_leaf({R("k", "k2")})}})},
                   {"k", tb_inner({{"k", tb_leaf({R("k", "k3")})},
                                   {"k", tb_leaf({R("k", "k4"), R("z", "9")})}})}}),
         2,
         {{2, 1}}},
        {"equal keys, walking right across parents",
         tb_inner(
             {{"", tb_inner({{"", tb_leaf({R("a", "1")})}, {"k", tb_leaf({R("k", "k1")})}})},
              {"k", tb_inner({{"k", tb_leaf({R("k", "k2")})}, {"k", tb_leaf({R("k", "k3")})}})},
              {"k", tb_inner({{"k", tb_leaf({R("k", "k4")})}, {"m", tb_leaf({R("m", "5")})}})}}),
         4,
         {{2, 4}}},
        {"big key alone on its leaf",
         tb_inner({{"", tb_leaf({R("a", "1"), R("b", "2")})},
                   {"k", tb_leaf({R(std::string(300, 'k'), "3")})},
                   {"m", tb_leaf({R("m", "4")})}}),
         2,
         {{1, 1}}},
    };
    for (const shape &s : shapes) {
        SCOPED_TRACE(s.name);
        fresh();
        std::vector<std::vector<uint32_t>> pages = tb_build(t(), s.tree);
        ASSERT_TRUE(tree_is_sound(db_));
        std::vector<record> all = records();

        place(s.target);
        ASSERT_EQ(0, remove_at_cursor());
        record r;
        if (s.target + 1 < all.size()) {
            ASSERT_EQ(0, seq(OP_NEXT, &r));
            EXPECT_EQ(all[s.target + 1], r);
        } else {
            EXPECT_EQ(1, seq(OP_NEXT, &r));
        }

        for (auto [level, pos] : s.freed)
            EXPECT_TRUE(on_free_list(pages[level][pos])) << "page " << pages[level][pos];
        EXPECT_TRUE(tree_is_sound(db_));
        all.erase(all.begin() + static_cast<long>(s.target));
        EXPECT_EQ(all, records());
    }
}

// Emptying a leaf under the cursor rebuilds its path from a search for its
// key. Whichever side of the run of equal keys the search lands on, the walk
// to the cursor's leaf stays within that run: the many leaves after it are
// never read.
TEST_F(DeleteCursorTest, PathRebuildStaysWithinTheKeysLeaves) {
    fault_file_ops counting;
    std::vector<std::pair<std::string, tb_node>> leaves = {
        {"", tb_leaf({R("a", "1"), R("k", "k0")})}};
    for (int i = 1; i <= 6; ++i)
        leaves.push_back({"k", tb_leaf({R("k", "k" + std::to_string(i))})});
    leaves.push_back({"k", tb_leaf({R("k", "k7"), R("m", "1")})});
    for (int i = 10; i < 30; ++i) {
        const std::string key = "n" + std::to_string(i);
        leaves.push_back({key, tb_leaf({R(key, "1")})});
    }
    // Records 2 .. 6 are k1 .. k5, each alone on its leaf.
    for (size_t target = 2; target <= 6; ++target) {
        SCOPED_TRACE("record " + std::to_string(target));
        fresh();
        tb_build(t(), tb_inner(leaves));
        std::vector<record> all = records();
        reopen(counting.table());  // nothing cached
        place(target);
        counting.reset_counts();
        ASSERT_EQ(0, remove_at_cursor());
        EXPECT_LE(counting.preads, 8u);  // at most the run's leaves, far fewer than the level's
        record r;
        ASSERT_EQ(0, seq(OP_NEXT, &r));
        EXPECT_EQ(all[target + 1], r);
        EXPECT_TRUE(tree_is_sound(db_));
        all.erase(all.begin() + static_cast<long>(target));
        EXPECT_EQ(all, records());
        reopen();  // the handle outlives `counting`
    }
}

// What the step after a removal under the cursor returns, for records with
// and without equal neighbours on the same and on the adjacent leaves.
TEST_F(DeleteCursorTest, StepAfterRemoval) {
    // Records in order: 0 a, 1 b/1, 2 b/2, 3 c | 4 d, 5 e/1 | 6 e/2, 7 f
    const tb_node tree =
        tb_inner({{"", tb_leaf({R("a", "1"), R("b", "1"), R("b", "2"), R("c", "1")})},
                  {"d", tb_leaf({R("d", "1"), R("e", "1")})},
                  {"e", tb_leaf({R("e", "2"), R("f", "1")})}});
    struct step_case {
        const char *name;
        size_t target;
        int step;
        int expect_rc;
        record expect;
    };
    const step_case cases[] = {
        {"first record, next", 0, OP_NEXT, 0, {"b", "1"}},
        {"first record, prev goes to the record after", 0, OP_PREV, 0, {"b", "1"}},
        {"equal record follows, next", 1, OP_NEXT, 0, {"b", "2"}},
        {"equal record follows, prev", 1, OP_PREV, 0, {"a", "1"}},
        {"equal record precedes, next", 2, OP_NEXT, 0, {"c", "1"}},
        {"equal record precedes, prev", 2, OP_PREV, 0, {"b", "1"}},
        {"last of its leaf, next is on the next leaf", 3, OP_NEXT, 0, {"d", "1"}},
        {"only record of its key, prev goes to the record after", 4, OP_PREV, 0, {"e", "1"}},
        {"only record of its key, next", 4, OP_NEXT, 0, {"e", "1"}},
        {"equal record on the next leaf, next", 5, OP_NEXT, 0, {"e", "2"}},
        {"equal record on the next leaf, prev", 5, OP_PREV, 0, {"d", "1"}},
        {"equal record on the previous leaf, next", 6, OP_NEXT, 0, {"f", "1"}},
        {"equal record on the previous leaf, prev", 6, OP_PREV, 0, {"e", "1"}},
        {"last record, next", 7, OP_NEXT, 1, {}},
        {"last record, prev", 7, OP_PREV, 1, {}},
    };
    for (const step_case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        tb_build(t(), tree);
        place(c.target);
        ASSERT_EQ(0, remove_at_cursor());
        EXPECT_EQ(1, remove_at_cursor());
        record r;
        ASSERT_EQ(c.expect_rc, seq(c.step, &r));
        if (c.expect_rc == 0) {
            EXPECT_EQ(c.expect, r);
            // The cursor is live again: the record it stands on can go too.
            EXPECT_EQ(0, remove_at_cursor());
        }
        EXPECT_TRUE(tree_is_sound(db_));
    }
}

TEST_F(DeleteCursorTest, BigKeyParkedWholeInTheCursor) {
    const std::string big = std::string(150, 'm') + std::string(150, 'n');
    for (int step : {OP_NEXT, OP_PREV}) {
        SCOPED_TRACE(step == OP_NEXT ? "next" : "prev");
        fresh();
        put("a", "1");
        put(big, "2");
        put("z", "3");
        record r;
        ASSERT_EQ(0, seq(OP_CURSOR, &r, "m"));
        ASSERT_EQ(big, r.key);
        ASSERT_EQ(0, remove_at_cursor());
        ASSERT_TRUE(t()->cursor.flags & CURSOR_ACQUIRE);
        ASSERT_EQ(big.size(), t()->cursor.saved_key.size);
        EXPECT_EQ(0, std::memcmp(big.data(), t()->cursor.saved_key.data, big.size()));
        ASSERT_EQ(0, seq(step, &r));
        EXPECT_EQ((record{"z", "3"}), r);
        EXPECT_TRUE(tree_is_sound(db_));
    }
}

// Deleting by key on the cursor's leaf keeps the cursor on its record, or
// parks it when its record goes.
TEST_F(DeleteCursorTest, RemovalByKeyAroundTheCursor) {
    struct around_case {
        const char *name;
        std::string key;
        record next;
    };
    const around_case cases[] = {
        {"records before the cursor", "b", {"d", "1"}},
        {"records after the cursor", "d", {"e", "1"}},
        {"the cursor's record and its equals", "c", {"d", "1"}},
    };
    for (const around_case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        tb_build(t(), tb_inner({{"", tb_leaf({R("0", "1")})},
                                {"a", tb_leaf({R("a", "1"), R("b", "1"), R("b", "2"), R("c", "1"),
                                               R("c", "2"), R("d", "1"), R("e", "1")})}}));
        record r;
        ASSERT_EQ(0, seq(OP_CURSOR, &r, "c"));
        ASSERT_EQ((record{"c", "1"}), r);
        EXPECT_EQ(0, remove(c.key));
        if (c.key != "c") {
            // The cursor still stands on c/1: the next record is c/2.
            ASSERT_EQ(0, seq(OP_NEXT, &r));
            EXPECT_EQ((record{"c", "2"}), r);
            ASSERT_EQ(0, seq(OP_NEXT, &r));
        } else {
            ASSERT_EQ(0, seq(OP_NEXT, &r));
        }
        EXPECT_EQ(c.next, r);
    }
}

TEST_F(DeleteCursorTest, NoDupsTreeUnderTheCursor) {
    fresh(false);
    std::vector<record> all;
    for (int i = 0; i < 40; ++i) {
        char k[8];
        std::snprintf(k, sizeof k, "k%02d", i);
        all.push_back({k, std::string(30, static_cast<char>('a' + i % 26))});
        put(all.back().key, all.back().data);
    }
    record r;
    ASSERT_EQ(0, seq(OP_CURSOR, &r, "k20"));
    ASSERT_EQ(0, remove_at_cursor());
    EXPECT_TRUE(t()->cursor.flags & CURSOR_ACQUIRE);
    EXPECT_EQ(1, remove_at_cursor());
    ASSERT_EQ(0, seq(OP_NEXT, &r));
    EXPECT_EQ(all[21], r);
    all.erase(all.begin() + 20);
    EXPECT_EQ(all, records());
    EXPECT_TRUE(tree_is_sound(db_));
}

}  // namespace
