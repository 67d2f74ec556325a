// The cursor: first, last, seek to a key, and steps along the leaf chain.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "tests/support/hand_tree.h"

namespace {

// Four leaves with the key "b" spread over three of them:
//
//   1: ["" -> 2, "b" -> 3, "b" -> 4, "d" -> 5]
//   2: [a b b]   3: [b b]   4: [b c]   5: [d f]
//
// Data is "<key>#<page>.<slot>", so the order of a walk is visible.
void equal_keys_tree(hand_tree &h) {
    // The last two arguments of each leaf call are its left and right neighbours, so the leaf
    // chain runs 0, 2, 3, 4, 5, 0. The root names "b" twice, so a seek for "b" must start on leaf
    // 2 rather than go straight to leaf 3.
    h.new_pages(4);
    h.internal(1, {{"", 2}, {"b", 3}, {"b", 4}, {"d", 5}});
    h.leaf(2, {"a", "b", "b"}, 0, 3);
    h.leaf(3, {"b", "b"}, 2, 4);
    h.leaf(4, {"b", "c"}, 3, 5);
    h.leaf(5, {"d", "f"}, 4, 0);
}

// The nine records in leaf-chain order, as a forward walk must return them; a backward walk must
// return them reversed.
const std::vector<std::string> all_in_order = {"a#2.0", "b#2.1", "b#2.2", "b#3.0", "b#3.1",
                                               "b#4.0", "c#4.1", "d#5.0", "f#5.1"};

// Every test builds its own fixture, so cursor state never carries over from one test to the next;
// the pages are 512 bytes and nodups is handed to the tree.
struct cursor_fixture {
    hand_tree h;
    db_item key{}, data{};
    std::string k;  // backing store of a search key
    explicit cursor_fixture(bool nodups = false) : h(512, nodups) {}

    // Returns what btree_sequence returns: 0 for a record, 1 when there is none, -1 on error. The
    // search key is copied into k first, because key only points at those bytes and must stay
    // valid for the call.
    int seq(int flags, const std::string &search = "") {
        k = search;
        key = item(k);
        int r = btree_sequence(&h.db, &key, &data, flags);
        // Nothing pinned but the leaf kept for the items just returned.
        EXPECT_EQ(h.stray_pins(), 0);
        // With TREE_NOPIN set, the returned items are copied out, so no page stays pinned and the
        // one-pin check would be wrong.
        if (r == 0 && !(h.t->flags & TREE_NOPIN)) {
            EXPECT_EQ(h.pinned(), 1);
        }
        return r;
    }
    std::string got() const { return str(data); }
    // Stops at the first result that is not 0, so both the end of the tree (1) and an error (-1)
    // end the walk.
    std::vector<std::string> walk(int first, int step) {
        std::vector<std::string> v;
        for (int r = seq(first); r == 0; r = seq(step)) v.push_back(got());
        return v;
    }
};

// A seek on an empty tree fails for every key, even "\xff". The cursor flags stay 0, so the cursor
// was never marked as placed.
TEST(Cursor, EmptyTreeHasNoRecords) {
    cursor_fixture f;
    for (int flags : {OP_FIRST, OP_LAST, OP_NEXT, OP_PREV}) EXPECT_EQ(f.seq(flags), 1);
    for (const char *k : {"a", "\xff", "zz"}) EXPECT_EQ(f.seq(OP_CURSOR, k), 1);
    EXPECT_EQ(f.h.t->cursor.flags, 0);
    EXPECT_EQ(f.h.pinned(), 0);
}

// Walking forward uses the next links and walking back uses the prev links; equal lists show the
// two chains agree on every leaf.
TEST(Cursor, WalksBothWaysOverEveryLeaf) {
    cursor_fixture f;
    equal_keys_tree(f.h);
    EXPECT_EQ(f.walk(OP_FIRST, OP_NEXT), all_in_order);
    std::vector<std::string> back(all_in_order.rbegin(), all_in_order.rend());
    EXPECT_EQ(f.walk(OP_LAST, OP_PREV), back);
}

// The whole tree on the root leaf: the cursor stands on page 1 and steps there.
TEST(Cursor, StepsOnATreeThatIsOneRootLeaf) {
    // A root leaf with no neighbours (0 on both sides): each walk has to end on page 1 without
    // following a link.
    cursor_fixture f;
    f.h.leaf(1, {"a", "b", "c"}, 0, 0);
    EXPECT_EQ(f.walk(OP_FIRST, OP_NEXT), (std::vector<std::string>{"a#1.0", "b#1.1", "c#1.2"}));
    EXPECT_EQ(f.walk(OP_LAST, OP_PREV), (std::vector<std::string>{"c#1.2", "b#1.1", "a#1.0"}));
}

// Each case needs a fresh fixture, because a NEXT on f would place its cursor. An unplaced NEXT
// acts as FIRST (a#2.0), and an unplaced PREV acts as LAST (f#5.1).
TEST(Cursor, UnplacedNextAndPrevStartAtTheEnds) {
    cursor_fixture f;
    equal_keys_tree(f.h);
    ASSERT_EQ(f.seq(OP_NEXT), 0);
    EXPECT_EQ(f.got(), "a#2.0");
    cursor_fixture g;
    equal_keys_tree(g.h);
    ASSERT_EQ(g.seq(OP_PREV), 0);
    EXPECT_EQ(g.got(), "f#5.1");
}

// A failed step keeps the position. After NEXT fails at 5.1, PREV returns 5.0. After two PREVs
// fail at 2.0, NEXT returns 2.1.
TEST(Cursor, StepsPastTheEndsLeaveTheCursorInPlace) {
    cursor_fixture f;
    equal_keys_tree(f.h);
    ASSERT_EQ(f.seq(OP_LAST), 0);
    EXPECT_EQ(f.seq(OP_NEXT), 1);
    EXPECT_EQ(f.h.t->cursor.page_no, 5u);
    EXPECT_EQ(f.h.t->cursor.index, 1);
    ASSERT_EQ(f.seq(OP_PREV), 0);
    EXPECT_EQ(f.got(), "d#5.0");

    ASSERT_EQ(f.seq(OP_FIRST), 0);
    EXPECT_EQ(f.seq(OP_PREV), 1);
    EXPECT_EQ(f.seq(OP_PREV), 1);
    ASSERT_EQ(f.seq(OP_NEXT), 0);
    EXPECT_EQ(f.got(), "b#2.1");
}

TEST(Cursor, SeekLandsOnTheFirstRecordAtOrAfterTheKey) {
    struct seek {
        const char *key;
        int result;
        const char *first;  // data of the record found
    } cases[] = {
        {"b", 0, "b#2.1"},                      // equal records on three leaves: the first of them
        {"a", 0, "a#2.0"},  {"0", 0, "a#2.0"},  // smaller than everything
        {"ba", 0, "c#4.1"},                     // absent: the next greater key
        {"cc", 0, "d#5.0"},  // absent and greater than its whole leaf: the next leaf
        {"e", 0, "f#5.1"},  {"f", 0, "f#5.1"}, {"g", 1, nullptr},  // greater than everything
    };
    // Each case runs with and without duplicates. Only "b" is skipped without them, since its
    // records are equal keys.
    for (bool nodups : {false, true}) {
        for (const auto &c : cases) {
            if (nodups && std::string(c.key) == "b") continue;  // equal keys need duplicates
            SCOPED_TRACE(testing::Message() << c.key << (nodups ? " nodups" : ""));
            cursor_fixture f(nodups);
            equal_keys_tree(f.h);
            // The cursor is placed on 5.1 first, so the "g" case can show that a failed seek
            // leaves it where it was.
            ASSERT_EQ(f.seq(OP_LAST), 0);
            EXPECT_EQ(f.seq(OP_CURSOR, c.key), c.result);
            if (c.result == 0) {
                EXPECT_EQ(f.got(), c.first);
                // On success the seek writes the key it found into key, replacing the search key;
                // it must match the key part of the data.
                EXPECT_EQ(str(f.key), f.got().substr(0, f.got().find('#')));
            } else {
                EXPECT_EQ(f.h.t->cursor.page_no, 5u);  // unchanged
                EXPECT_EQ(f.h.t->cursor.index, 1);
            }
        }
    }
}

// The loop stops at the first non-"b" record (c#4.1) or on failure. The five equal records cross
// leaves 2, 3 and 4 in chain order.
TEST(Cursor, SeekToEqualKeysThenNextVisitsAllOfThemInOrder) {
    cursor_fixture f;
    equal_keys_tree(f.h);
    std::vector<std::string> v;
    for (int r = f.seq(OP_CURSOR, "b"); r == 0 && f.got()[0] == 'b'; r = f.seq(OP_NEXT))
        v.push_back(f.got());
    EXPECT_EQ(v, (std::vector<std::string>{"b#2.1", "b#2.2", "b#3.0", "b#3.1", "b#4.0"}));
}

TEST(Cursor, SeekWithoutTheTerminatingNulFindsTheFirstKeyBeginningWithIt) {
    cursor_fixture f;
    f.h.new_pages(2);
    using namespace std::string_literals;
    // The stored keys end in NUL and the search keys mostly do not. A search key that is a strict
    // prefix sorts before every key that begins with it, so "ap" lands on "apple\0".
    f.h.internal(1, {{""s, 2}, {"apricot\0"s, 3}});
    f.h.leaf(2, {"ant\0"s, "apple\0"s}, 0, 3);
    f.h.leaf(3, {"apricot\0"s, "apricot\0"s, "banana\0"s}, 2, 0);
    struct seek {
        std::string key, found;
    } cases[] = {
        {"ap", "apple\0"s},        {"apple", "apple\0"s},        {"apr", "apricot\0"s},
        {"apricot", "apricot\0"s}, {"apricot\0"s, "apricot\0"s}, {"b", "banana\0"s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        ASSERT_EQ(f.seq(OP_CURSOR, c.key), 0);
        EXPECT_EQ(str(f.key), c.found);
    }
    // "apr" sorts below the root separator "apricot\0", so the descent reaches leaf 2. Nothing
    // there is at or after "apr", so the cursor moves on to slot 0 of leaf 3.
    ASSERT_EQ(f.seq(OP_CURSOR, "apr"), 0);
    EXPECT_EQ(f.h.t->cursor.page_no, 3u);
    EXPECT_EQ(f.h.t->cursor.index, 0);
}

TEST(Cursor, RefusesBadFlagsAndEmptySearchKeys) {
    cursor_fixture f;
    equal_keys_tree(f.h);
    ASSERT_EQ(f.seq(OP_FIRST), 0);
    // After each refused flag value the result is -1 with EINVAL, nothing is pinned, and the
    // cursor still stands on 2.0.
    for (int flags : {0, 2, 4, 5, 8, 10, -1, 11}) {
        SCOPED_TRACE(flags);
        errno = 0;
        EXPECT_EQ(f.seq(flags), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(f.h.t->pinned_page, nullptr);
        EXPECT_EQ(f.h.t->cursor.page_no, 2u);
        EXPECT_EQ(f.h.t->cursor.index, 0);
    }
    errno = 0;
    EXPECT_EQ(f.seq(OP_CURSOR, ""), -1);
    EXPECT_EQ(errno, EINVAL);
    // A null key pointer with a nonzero size is refused in the same way as an empty search key.
    db_item null_key{nullptr, 3}, data{};
    errno = 0;
    EXPECT_EQ(btree_sequence(&f.h.db, &null_key, &data, OP_CURSOR), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(f.seq(OP_NEXT), 0);  // the cursor did not move
    EXPECT_EQ(f.got(), "b#2.1");
}

// The states deletion leaves the cursor in, set by hand: the step that follows.
TEST(Cursor, StepsAfterADeletedRecord) {
    struct state {
        uint8_t flags;
        uint32_t page;
        uint16_t index;
        int step;
        const char *want;
    } cases[] = {
        {CURSOR_AFTER, 3, 1, OP_NEXT, "b#3.1"},  // the record moved onto, now returned
        {CURSOR_AFTER, 3, 1, OP_PREV, "b#3.0"},  // against the flag: a normal step
        {CURSOR_BEFORE, 3, 0, OP_PREV, "b#3.0"}, {CURSOR_BEFORE, 3, 0, OP_NEXT, "b#3.1"},
        {CURSOR_BEFORE, 4, 0, OP_NEXT, "c#4.1"},
    };
    // A step in the direction of the flag returns the record under the cursor. A step against it,
    // or BEFORE followed by NEXT, is an ordinary step. Either way the flag is cleared to plain
    // CURSOR_INIT.
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.flags) << " " << c.page << "." << c.index);
        cursor_fixture f;
        equal_keys_tree(f.h);
        // The last two fields are set to zero. The flag is ORed with CURSOR_INIT, so the cursor
        // counts as placed.
        f.h.t->cursor = {c.page, c.index, {nullptr, 0}, uint8_t(CURSOR_INIT | c.flags), 0, 0};
        ASSERT_EQ(f.seq(c.step), 0);
        EXPECT_EQ(f.got(), c.want);
        EXPECT_EQ(f.h.t->cursor.flags, CURSOR_INIT);
    }

    // Parked with the deleted key saved: both directions continue at the first
    // record at or after it.
    for (int step : {OP_NEXT, OP_PREV}) {
        for (const char *saved : {"b", "bb", "f", "g"}) {
            SCOPED_TRACE(testing::Message() << step << " " << saved);
            cursor_fixture f;
            equal_keys_tree(f.h);
            std::string s = saved;
            // The saved key is heap memory, because the cursor frees it once it is placed again.
            void *copy = std::malloc(s.size());
            std::memcpy(copy, s.data(), s.size());
            f.h.t->cursor = {
                2, 0, {copy, uint32_t(s.size())}, uint8_t(CURSOR_INIT | CURSOR_ACQUIRE), 0, 0};
            int r = f.seq(step);
            // "g" is greater than every key, so there is no record to land on. The step returns 1
            // and keeps the saved key and its flag for a later try.
            if (s == "g") {
                EXPECT_EQ(r, 1);
                EXPECT_EQ(f.h.t->cursor.flags, CURSOR_INIT | CURSOR_ACQUIRE);
                continue;
            }
            ASSERT_EQ(r, 0);
            EXPECT_EQ(f.got(), s == "b" ? "b#2.1" : (s == "bb" ? "c#4.1" : "f#5.1"));
            EXPECT_EQ(f.h.t->cursor.flags, CURSOR_INIT);
            EXPECT_EQ(f.h.t->cursor.saved_key.data, nullptr);  // freed on placement
        }
    }
}

TEST(Cursor, ReturnedItemsLiveInThePinnedLeafOrTheTreesBuffers) {
    for (bool nopin : {false, true}) {
        SCOPED_TRACE(nopin);
        cursor_fixture f;
        hand_tree &h = f.h;
        // Both the key (600 bytes) and the data (900 bytes) are larger than a 512-byte page, so
        // they live in chains that h.chain writes. The leaf entry only refers to them.
        const std::string big_key(600, 'q'), big_data(900, 'Q');
        std::string kref = h.chain(big_key), dref = h.chain(big_data);
        const uint32_t leaf = h.new_pages(1)[0];
        h.internal(1, {{"", leaf}});
        h.write_page(leaf, PG_LEAF, {{"a", "1"}, {kref, dref, ENTRY_BIGKEY | ENTRY_BIGDATA}});
        if (nopin) h.t->flags |= TREE_NOPIN;

        ASSERT_EQ(f.seq(OP_FIRST), 0);
        EXPECT_EQ(str(f.key), "a");
        EXPECT_EQ(str(f.data), "1");
        // Without pinning, even the small items are copied into the tree's return buffers. With
        // pinning, they point inside the pinned leaf's page bounds.
        if (nopin) {
            EXPECT_EQ(f.key.data, h.t->return_key.data);
            EXPECT_EQ(f.data.data, h.t->return_data.data);
            EXPECT_EQ(h.pinned(), 0);
        } else {
            auto *pg = h.t->pinned_page;
            ASSERT_NE(pg, nullptr);
            EXPECT_GT(static_cast<uint8_t *>(f.key.data), pg);
            EXPECT_LT(static_cast<uint8_t *>(f.data.data), pg + h.t->page_size);
        }
        // Items held in chains are always assembled into the return buffers, whether or not
        // pinning is on.
        ASSERT_EQ(f.seq(OP_NEXT), 0);
        EXPECT_EQ(str(f.key), big_key);
        EXPECT_EQ(f.key.data, h.t->return_key.data);
        EXPECT_EQ(str(f.data), big_data);
        EXPECT_EQ(f.data.data, h.t->return_data.data);
        // A seek by a key held in a chain has to compare against the assembled key to find the
        // record.
        ASSERT_EQ(f.seq(OP_CURSOR, big_key), 0);
        EXPECT_EQ(str(f.data), big_data);
    }
}

// Damaged links fail with EINVAL: no crash, no endless walk, nothing pinned,
// the cursor where it was.
TEST(Cursor, DamagedLinksFailCleanly) {
    struct damage {
        const char *what;
        int flags;
        const char *key;
        void (*apply)(hand_tree &h);
    } cases[] = {
        {"next leaf is an overflow page", OP_NEXT, "",
         [](hand_tree &h) { h.poke32(3, PH_FLAGS, PG_OVERFLOW); }},
        {"next leaf is empty", OP_NEXT, "", [](hand_tree &h) { h.leaf(3, {}, 2, 4); }},
        {"next link to the root", OP_NEXT, "", [](hand_tree &h) { h.poke32(2, PH_NEXT_PAGE, 1); }},
        {"first child is an overflow page", OP_FIRST, "",
         [](hand_tree &h) { h.poke32(2, PH_FLAGS, PG_OVERFLOW); }},
        {"first child is a record-number leaf", OP_FIRST, "",
         [](hand_tree &h) { h.poke32(2, PH_FLAGS, PG_RLEAF); }},
        {"last child link to page 0", OP_LAST, "",
         [](hand_tree &h) {
             // The last child is page 0, which a descent for LAST must refuse to follow.
             h.internal(1, {{"", 2}, {"b", 3}, {"b", 4}, {"d", 0}});
         }},
        {"internal page that is its own child", OP_LAST, "",
         [](hand_tree &h) {
             uint32_t p = h.new_pages(1)[0];
             h.internal(p, {{"", p}});
             h.internal(1, {{"", p}});
         }},
        {"equal keys on leaves linked in a circle", OP_CURSOR, "b",
         [](hand_tree &h) {
             // Every record on leaves 2, 3 and 4 is now "b", and 2 and 4 link to each other in a
             // circle. Walking the equal keys must still end.
             h.leaf(2, {"b", "b", "b"}, 4, 3);
             h.leaf(4, {"b", "b"}, 3, 5);
         }},
        {"a leaf linked back to itself", OP_CURSOR, "b",
         [](hand_tree &h) { h.poke32(3, PH_PREV_PAGE, 3); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        cursor_fixture f;
        equal_keys_tree(f.h);
        // Placed on 2.2 before the damage is applied, so each case can check that the failure
        // leaves the cursor exactly there.
        ASSERT_EQ(f.seq(OP_FIRST), 0);
        ASSERT_EQ(f.seq(OP_NEXT), 0);
        ASSERT_EQ(f.seq(OP_NEXT), 0);  // on the last record of leaf 2
        c.apply(f.h);
        errno = 0;
        EXPECT_EQ(f.seq(c.flags, c.key), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(f.h.pinned(), 0);
        EXPECT_EQ(f.h.t->cursor.page_no, 2u);
        EXPECT_EQ(f.h.t->cursor.index, 2);
    }

    cursor_fixture f;  // a cursor standing beyond the end of its leaf
    equal_keys_tree(f.h);
    // Leaf 2 holds slots 0 to 2, so index 3 is past its end. A step in either direction must fail
    // without pinning anything.
    f.h.t->cursor = {2, 3, {nullptr, 0}, CURSOR_INIT, 0, 0};
    for (int step : {OP_NEXT, OP_PREV}) {
        errno = 0;
        EXPECT_EQ(f.seq(step), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(f.h.pinned(), 0);
    }
}

}  // namespace
