// The structural checker itself: it accepts a sound hand-built tree with
// every legitimate oddity (equal keys across a boundary, a shared big-key
// separator, free pages, an orphaned preserved chain) and names each kind of
// damage.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/hand_tree.h"
#include "tests/support/tree_check.h"

namespace {

// Page numbers of the base tree.
struct base_tree {
    // The three leaves in key order; build links them left to middle to right through the prev and
    // next arguments of leaf and write_page.
    uint32_t left = 0, middle = 0, right = 0;  // leaves
    // First page of the chain holding big_key; the right leaf's first entry and the root's third
    // separator both refer to it, which is why build marks it PG_PRESERVE.
    uint32_t big_key_chain = 0;                // shared by a separator and a leaf entry
    uint32_t big_data_chain = 0;               // two pages
    uint32_t free_page = 0;
    // No entry refers to this chain; only its PG_PRESERVE flag keeps the checker from calling its
    // pages lost, as the "orphaned chain without PG_PRESERVE" case shows.
    uint32_t orphan_chain = 0;  // two pages, PG_PRESERVE, unreferenced
};

// Stored through a chain as an ENTRY_BIGKEY item, both in the right leaf and as the root's last
// separator.
const std::string big_key(300, 'y');

// Writes the raw flags word of an already written page, so a chain's first page can be re-marked
// after h.chain has built it.
void set_flags(hand_tree &h, uint32_t page, uint32_t flags) { h.poke32(page, PH_FLAGS, flags); }

// Root over three leaves:  a b m | m x(big data) | y...y(big key) zz
// The separator of the right leaf is the big key itself, sharing its chain.
base_tree build(hand_tree &h) {
    base_tree b;
    // The leaves get their numbers first, so that each leaf's prev and next links can name its
    // neighbours when the pages are written below.
    auto pages = h.new_pages(3);
    b.left = pages[0];
    b.middle = pages[1];
    b.right = pages[2];
    // h.chain returns the reference bytes that stand in place of the key in an entry;
    // oref_first_page reads the chain's first page back out of them.
    std::string key_ref = h.chain(big_key);
    b.big_key_chain = oref_first_page(reinterpret_cast<const uint8_t *>(key_ref.data()));
    // The chain is shared with the root's separator, so it needs PG_PRESERVE; the "separator chain
    // without PG_PRESERVE" case clears it.
    set_flags(h, b.big_key_chain, PG_OVERFLOW | PG_PRESERVE);
    std::string data_ref = h.chain(std::string(600, 'd'));
    b.big_data_chain = oref_first_page(reinterpret_cast<const uint8_t *>(data_ref.data()));
    // Written but never named by any entry, so its two pages are orphans once marked PG_PRESERVE.
    std::string orphan = h.chain(std::string(700, 'o'));
    b.orphan_chain = oref_first_page(reinterpret_cast<const uint8_t *>(orphan.data()));
    set_flags(h, b.orphan_chain, PG_OVERFLOW | PG_PRESERVE);
    // Allocated and then released through page_free, so it ends up on the free list; the free-list
    // cases rewrite its next link.
    b.free_page = h.new_pages(1)[0];
    uint8_t *pg = mpool_fetch(h.t->pool, b.free_page);
    page_free(h.t, pg);

    // The left leaf ends with "m" and the middle leaf starts with "m": equal keys across a
    // boundary, accepted until the last damage case sets TREE_NODUPS.
    h.leaf(b.left, {"a", "b", "m"}, 0, b.middle);
    h.write_page(b.middle, PG_LEAF, {{"m", "m1"}, {"x", data_ref, ENTRY_BIGDATA}}, b.left, b.right);
    h.write_page(b.right, PG_LEAF, {{key_ref, "k", ENTRY_BIGKEY}, {"zz", "z"}}, b.middle, 0);
    // Entry 0 of the root has an empty key; the third separator is key_ref itself, so the
    // separator and the right leaf's entry share one chain.
    h.write_page(
        ROOT_PGNO, PG_INTERNAL,
        {{"", "", 0, b.left}, {"m", "", 0, b.middle}, {key_ref, "", ENTRY_BIGKEY, b.right}});
    return b;
}

TEST(TreeCheck, AcceptsSoundTrees) {
    {
        // A fresh hand_tree is an empty tree whose root is a leaf: depth 1, no records.
        hand_tree h;
        tree_stats st;
        ASSERT_TRUE(tree_is_sound(&h.db, &st));
        EXPECT_EQ(st.depth, 1u);
        EXPECT_EQ(st.records, 0u);
    }
    hand_tree h;
    base_tree b = build(h);
    tree_stats st;
    ASSERT_TRUE(tree_is_sound(&h.db, &st));
    // A key chain may keep PG_PRESERVE after its separator went.
    h.write_page(ROOT_PGNO, PG_INTERNAL,
                 {{"", "", 0, b.left}, {"m", "", 0, b.middle}, {"y", "", 0, b.right}});
    // With the separator now "y", the chain is named only by the leaf entry yet keeps PG_PRESERVE.
    // Counts: 3 + 2 + 2 = 7 records; 3 overflow pages are the named chains (one key page, two data
    // pages), while the two orphan pages are counted apart.
    ASSERT_TRUE(tree_is_sound(&h.db, &st));
    EXPECT_EQ(st.depth, 2u);
    EXPECT_EQ(st.leaf_pages, 3u);
    EXPECT_EQ(st.internal_pages, 1u);
    EXPECT_EQ(st.records, 7u);
    EXPECT_EQ(st.overflow_pages, 3u);
    EXPECT_EQ(st.preserved_chains, 1u);
    EXPECT_EQ(st.free_pages, 1u);
    EXPECT_EQ(st.orphan_pages, 2u);

    // Records come out in key order with chained items read back whole: a, b, m, m, x, the big
    // key, zz, so "x" is index 4.
    record_list recs;
    std::string why;
    ASSERT_TRUE(tree_records(&h.db, &recs, &why)) << why;
    ASSERT_EQ(recs.size(), 7u);
    EXPECT_EQ(recs[4].first, "x");
    EXPECT_EQ(recs[4].second, std::string(600, 'd'));
    EXPECT_EQ(recs[5].first, big_key);
    EXPECT_EQ(recs[6].first, "zz");
}

// apply edits a freshly built base tree; expect is searched as a substring of the checker's
// explanation, not matched whole.
struct damage {
    const char *name;
    std::function<void(hand_tree &, const base_tree &)> apply;
    const char *expect;  // a fragment of the explanation
};

TEST(TreeCheck, NamesEachKindOfDamage) {
    const damage cases[] = {
        {"keys out of order in a leaf",
         [](hand_tree &h, const base_tree &b) {
             // "b" before "a" breaks the order inside the left leaf.
             h.leaf(b.left, {"b", "a", "m"}, 0, b.middle);
         },
         "is not at most"},
        {"key below its separator",
         [](hand_tree &h, const base_tree &b) {
             // "l" lies below "m", the root separator that leads to the middle leaf.
             h.write_page(b.middle, PG_LEAF, {{"l", "m1"}, {"x", "x"}}, b.left, b.right);
         },
         "below its lower separator"},
        {"key above the next separator",
         [](hand_tree &h, const base_tree &b) {
             // "n" lies above "m", the separator of the next leaf, so it is out of its child's
             // range.
             h.leaf(b.left, {"a", "b", "n"}, 0, b.middle);
         },
         "above its upper separator"},
        {"wrong next link",
         [](hand_tree &h, const base_tree &b) { h.poke32(b.left, PH_NEXT_PAGE, b.right); },
         "links prev"},
        {"wrong prev link",
         [](hand_tree &h, const base_tree &b) { h.poke32(b.right, PH_PREV_PAGE, 0); },
         "has prev_page 0, its level wants"},
        {"root with a sibling",
         [](hand_tree &h, const base_tree &b) { h.poke32(ROOT_PGNO, PH_NEXT_PAGE, b.free_page); },
         "links prev"},
        {"empty leaf that is not the root",
         [](hand_tree &h, const base_tree &b) { h.leaf(b.left, {}, 0, b.middle); }, "is empty"},
        {"leaves at two depths",
         [](hand_tree &h, const base_tree &b) {
             // The left leaf becomes an internal page over the free page, which becomes a leaf one
             // level deeper than the middle and right leaves.
             h.internal(b.left, {{"", b.free_page}}, 0, b.middle);
             h.leaf(b.free_page, {"a"});
         },
         "other leaves at depth"},
        {"child out of range",
         [](hand_tree &h, const base_tree &b) {
             // Page 999 lies beyond the pages the tree holds.
             h.write_page(ROOT_PGNO, PG_INTERNAL,
                          {{"", "", 0, b.left}, {"m", "", 0, 999}, {"n", "", 0, b.right}});
         },
         "outside"},
        {"page both in the tree and free",
         [](hand_tree &h, const base_tree &b) { h.poke32(b.free_page, PH_NEXT_PAGE, b.left); },
         "belongs to both"},
        {"free list cycle",
         [](hand_tree &h, const base_tree &b) { h.poke32(b.free_page, PH_NEXT_PAGE, b.free_page); },
         "belongs to both"},
        {"lost page", [](hand_tree &h, const base_tree &) { h.t->free_head = 0; },
         "neither in the tree nor on the free list"},
        {"orphaned chain without PG_PRESERVE",
         [](hand_tree &h, const base_tree &b) { set_flags(h, b.orphan_chain, PG_OVERFLOW); },
         "neither in the tree nor on the free list"},
        {"separator chain without PG_PRESERVE",
         [](hand_tree &h, const base_tree &b) { set_flags(h, b.big_key_chain, PG_OVERFLOW); },
         "lacks PG_PRESERVE"},
        {"PG_PRESERVE on a data chain",
         [](hand_tree &h, const base_tree &b) {
             // Only a chain shared with a separator may carry PG_PRESERVE; a data chain never is.
             set_flags(h, b.big_data_chain, PG_OVERFLOW | PG_PRESERVE);
         },
         "data chain"},
        {"chain shorter than its total size",
         [](hand_tree &h, const base_tree &b) { h.poke32(b.big_data_chain, PH_NEXT_PAGE, 0); },
         "ends after 1 of 2 pages"},
        {"chain page of another kind",
         [](hand_tree &h, const base_tree &b) { set_flags(h, b.big_data_chain, PG_LEAF); },
         "not an overflow page"},
        {"item moved off the page needlessly",
         [](hand_tree &h, const base_tree &b) {
             // "tiny" fits on the page, so keeping it on a chain is flagged.
             std::string ref = h.chain("tiny");
             h.write_page(b.middle, PG_LEAF, {{"m", "m1"}, {"x", ref, ENTRY_BIGDATA}}, b.left,
                          b.right);
         },
         "moved to overflow though they fit"},
        {"pair too large to stay on the page",
         [](hand_tree &h, const base_tree &b) {
             // 240 data bytes kept on the page exceed the per-pair limit that forces a chain.
             h.write_page(b.middle, PG_LEAF, {{"m", std::string(240, 'q')}, {"x", "x"}}, b.left,
                          b.right);
         },
         "over ovfl_size"},
        {"entry area with a gap",
         [](hand_tree &h, const base_tree &b) {
             uint8_t *pg = mpool_fetch(h.t->pool, b.left);
             // Lowering free_upper by 4 leaves 4 bytes between the free space and the first entry
             // that no slot accounts for.
             pg_set_free_upper(pg, pg_free_upper(pg) - 4);
             mpool_release(h.t->pool, pg, BUF_DIRTY);
         },
         "not packed"},
        {"slot outside the entry area",
         [](hand_tree &h, const base_tree &b) {
             uint8_t *pg = mpool_fetch(h.t->pool, b.left);
             // Slot 1 is pointed at offset 100, outside the entries the page holds.
             pg_set_slot(pg, 1, 100);
             mpool_release(h.t->pool, pg, BUF_DIRTY);
         },
         "outside the entry area"},
        {"extra page flag",
         [](hand_tree &h, const base_tree &b) { set_flags(h, b.left, PG_LEAF | PG_PRESERVE); },
         "not exactly"},
        {"wrong page number",
         [](hand_tree &h, const base_tree &b) { h.poke32(b.middle, PH_PAGE_NO, b.left); },
         "says it is page"},
        {"equal keys in a tree without duplicates",
         [](hand_tree &h, const base_tree &) { h.t->flags |= TREE_NODUPS; }, "its right neighbour"},
    };
    // Each case starts from a newly built tree that first passes, so the failure is due to that
    // case's damage alone.
    for (const damage &d : cases) {
        SCOPED_TRACE(d.name);
        hand_tree h;
        base_tree b = build(h);
        ASSERT_TRUE(tree_is_sound(&h.db));
        d.apply(h, b);
        std::string why;
        EXPECT_FALSE(tree_check(&h.db, &why, nullptr));
        EXPECT_NE(why.find(d.expect), std::string::npos) << why;
    }
}

TEST(TreeCheck, EntryZeroOfAnInnerPageBoundsNothing) {
    // Entry 0 of the leftmost internal page compares below every key, and on
    // any other internal page a deletion may have removed the child its key
    // named: keys between the parent's separator and entry 0's key are legal.
    hand_tree h;
    // p[0] and p[1] become internal pages, p[2] and p[3] the leaves under them.
    auto p = h.new_pages(4);  // two internal pages over two leaves each
    h.leaf(p[2], {"a", "c"}, 0, p[3]);
    h.leaf(p[3], {"f", "g"}, p[2], 0);
    h.internal(p[0], {{"zzz", p[2]}}, 0, p[1]);  // leftmost: its key means nothing
    h.internal(p[1], {{"g", p[3]}}, p[0], 0);    // "f" below "g" still belongs here
    h.internal(ROOT_PGNO, {{"", p[0]}, {"e", p[1]}});
    // The two leaves are on one level with different parents.
    h.poke32(p[2], PH_NEXT_PAGE, p[3]);
    // Accepted although "zzz" is above every key below p[0] and "f" is below p[1]'s "g".
    EXPECT_TRUE(tree_is_sound(&h.db));
}

}  // namespace
