// Structural checker for an open tree, and a raw reader of its records.
//
// Both read the file's pages through the tree's own buffer pool (each page is
// copied and released at once, so a pool of any budget will do) and never
// change anything but the pool's recency order. They release the tree's
// pinned_page first, so items handed out by the last get or sequence are no
// longer valid afterwards.
#ifndef ZELKOV_TESTS_SUPPORT_TREE_CHECK_H
#define ZELKOV_TESTS_SUPPORT_TREE_CHECK_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

struct db_handle;

// What the checker counted in a sound tree.
struct tree_stats {
    uint32_t page_count = 0;  // pages in the file as the pool sees it
    uint32_t depth = 0;       // 1 for a root leaf
    uint32_t leaf_pages = 0;
    uint32_t internal_pages = 0;
    uint32_t overflow_pages = 0;    // pages of chains referenced from the tree
    uint32_t preserved_chains = 0;  // referenced chains carrying PG_PRESERVE
    uint32_t free_pages = 0;        // length of the free list
    uint32_t orphan_pages = 0;      // pages of preserved chains no entry refers to any more
    uint64_t records = 0;
};

// Verifies the whole file behind an open tree:
//  - every tree page: its own number, exactly one kind bit (leaf or internal)
//    and no other flag, slot array and entry area within bounds, entries
//    packed from free_upper to the page end without gap or overlap, entry
//    flags and sizes consistent, no pair left on the page that exceeds
//    ovfl_size and no item moved off it needlessly;
//  - keys in the tree's order within each page and along each level (strictly
//    so on a leaf level when duplicates are refused);
//  - prev/next links of every level, including 0 at both ends;
//  - every internal entry's child on the next level, all leaves at one depth;
//  - separators: a child's keys are >= its own separator and <= the next one
//    (equal keys may straddle a boundary), within the bounds the parents set;
//    entry 0 of an internal page bounds nothing and is not ordered: on the
//    leftmost page of a level it is below everything, and on any page a key
//    below entry 1 goes to child 0 whatever entry 0 holds (deletions may have
//    removed the child it named, and splits below may then post smaller keys);
//  - no empty leaf but the root, no empty internal page;
//  - every overflow chain: its page count follows from the total size, every
//    page is a PG_OVERFLOW page with zero prev and free fields, the last page
//    ends the chain; PG_PRESERVE on the first page whenever a separator
//    refers to the chain, never on a later page and never on a data chain
//    (a key chain keeps the mark after its separators are gone); at most one
//    leaf entry per chain;
//  - the free list (from the tree's free_head): no cycle, pages in range with
//    their own number and prev_page 0;
//  - every page from 2 to page_count - 1 exactly once: a tree page, a page of
//    a referenced chain, a free page, or a page of an orphaned preserved chain.
//    The last are legitimate: a chain marked PG_PRESERVE is never freed, so
//    once the separator that shared it goes, its pages belong to nothing. They
//    must still form whole chains headed by a PG_PRESERVE page.
// Returns true when all holds; otherwise false with the first violation in
// *why. Fills *stats (when given) on success.
bool tree_check(db_handle *db, std::string *why, tree_stats *stats = nullptr);

// The same as a gtest assertion: EXPECT_TRUE(tree_is_sound(db)).
testing::AssertionResult tree_is_sound(db_handle *db, tree_stats *stats = nullptr);

// A readable listing of the tree, level by level: each page's number, kind,
// links and entries (keys shortened, big items as their chain references),
// then the free list. For diagnosing a failed check.
std::string tree_dump(db_handle *db);

using record_list = std::vector<std::pair<std::string, std::string>>;

// Reads every record in tree order by walking the leaf chain from the leftmost
// leaf, overflow items read whole. Independent of the cursor. True, or false
// with the reason in *why.
bool tree_records(db_handle *db, record_list *out, std::string *why);

#endif
