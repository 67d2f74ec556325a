// The test suite's view of the structural verifier (btree/verify.h), and a raw
// reader of a tree's records.
//
// All read the file's pages through the tree's own buffer pool (each page is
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

// What the verifier counted in a sound tree.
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

// Runs btree_verify over the tree, with every invariant it lists. Stricter
// than the verifier in one point: a leaked page (in no structure) fails the
// check, since the engine never leaves one behind a successful operation.
// Returns true when all holds; otherwise false with the first problem line
// ("page N: ...", and how many more there are) or the first leaked page in
// *why. Fills *stats (when given) on success.
bool tree_check(db_handle *db, std::string *why, tree_stats *stats = nullptr);

// The same as a gtest assertion: EXPECT_TRUE(tree_is_sound(db)).
testing::AssertionResult tree_is_sound(db_handle *db, tree_stats *stats = nullptr);

// Runs the verifier over the file at `path` as the fuzz target does: the meta
// record check, then (when the file opens read-only) btree_verify with the
// smallest pool, reading every line and record it hands out. For replaying
// damaged files; what it reports does not matter, only that it returns.
void replay_verifier(const std::string &path);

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
