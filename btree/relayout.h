// Copying a tree built by inserts into a new file laid out in key order.
//
// Splits put each new page at the end of the file, so the leaves of a tree
// grown from unsorted input lie scattered and a full read pays one read per
// leaf. The copy keeps every page as it is but for its place: the tree's
// shape, the entries, their order and the fill of each page stay, and only
// page numbers and the links that name pages change. The pages go depth
// first, children before their parent: each leaf, then the overflow chains
// its entries name (in entry order); once all children of an internal page
// are placed, its own big-key chains and then the page. Leaves thus follow
// each other in key order, mostly adjacent. Page 0 is a fresh meta record
// with an empty free list, page 1 stays the root; free pages and anything
// the tree does not reach stay behind.
//
// The copy holds a page per level of the tree, the page being placed, a
// short run of pages on their way to the file (written in page order, the
// run in one call), and the chains shared by a separator and the entries
// below it until the separator's page is placed: never a table over all
// pages. A chain that pages on different paths share (a run of equal big
// keys split across internal pages can leave one) is copied once per path:
// the same bytes, more pages.
#ifndef ZELKOV_BTREE_RELAYOUT_H
#define ZELKOV_BTREE_RELAYOUT_H

#include "btree/btree_int.h"

// Copies the tree of `t`, a replacement not yet put in place, into a second
// new file as above and makes that file the replacement (pager_swap_file):
// the tree then reads it through a fresh pool, with no free list, nothing
// remembered of the old pages (cursor, search memo, insertion position) and
// its meta record written. 0, or -1 with errno (EINVAL for a tree whose
// links do not hold together), the tree and its file as they were.
int btree_relayout(btree_state *t);

// True when the leaves of `t` lie mostly in key order in the file: at most
// one step in four along the leaf level goes back to a lower page number.
// Input in key order leaves a few such steps where a leaf splits between
// equal keys (none to a sixth of them in our data); a copy of such a tree
// costs a fifth of the -C and spares less than a tenth of a full read.
// Input in no order leaves about half. False too when a page on the way
// cannot be read (the copy then finds out). Reads the internal pages only.
bool btree_leaves_in_order(btree_state *t);

#endif
