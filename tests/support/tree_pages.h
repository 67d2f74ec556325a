// Hand-built trees and page inspection for engine tests.
//
// `tb_build` writes a tree of exactly the shape a test describes (separators
// included, stale ones too) into an open tree's pool, so deletion and cursor
// cases do not depend on where the split happens to divide pages. The
// inspectors read pages through the pool; each first releases the tree's
// pinned page, as any operation on the handle would, so items handed out by
// an earlier call are no longer valid afterwards. Soundness is the business of
// tree_check.h.
#ifndef ZELKOV_TESTS_SUPPORT_TREE_PAGES_H
#define ZELKOV_TESTS_SUPPORT_TREE_PAGES_H

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "btree/btree_int.h"

struct tb_record {
    std::string key;
    std::string data;
};

// A leaf (records only) or an internal page (one separator per child; the
// first separator of a leftmost internal page is stored but never compared).
struct tb_node {
    std::vector<tb_record> recs;
    std::vector<std::string> seps;
    std::vector<tb_node> kids;
};

tb_node tb_leaf(std::vector<tb_record> recs);
tb_node tb_inner(std::vector<std::pair<std::string, tb_node>> children);

// Replaces the contents of a freshly created (empty) tree by `root`, written at
// page 1; the other pages come from page_alloc in breadth-first order. Items
// that do not stay on a page go to overflow chains as put would place them; a
// separator longer than the tree's ovfl_size goes to a chain marked
// PG_PRESERVE. Returns the page numbers of each level, root level first.
// Reports a gtest failure when a page overflows or all leaves are not at one
// depth.
std::vector<std::vector<uint32_t>> tb_build(btree_state *t, const tb_node &root);

// A copy of page `page_no`.
std::vector<uint8_t> tb_page(btree_state *t, uint32_t page_no);

// The free list, head first.
std::vector<uint32_t> tb_free_list(btree_state *t);

// Keys of every leaf, following the leaf chain from the leftmost leaf; big keys
// are read whole.
std::vector<std::vector<std::string>> tb_leaf_keys(btree_state *t);

// Pages of the tree (internal, leaf and overflow pages reachable from the root).
std::set<uint32_t> tb_tree_pages(btree_state *t);

#endif
