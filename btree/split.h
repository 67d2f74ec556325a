// Internals of page division, shared by the split itself (split.cc) and its
// tests. Every other caller goes through btree_split (btree_int.h).
#ifndef ZELKOV_BTREE_SPLIT_H
#define ZELKOV_BTREE_SPLIT_H

#include <cstdint>

#include "btree/btree_int.h"

// Divides the full non-root page `h`: h keeps its number as the left half and a
// new right sibling is allocated (or, by the append rule, h stays as it is and
// the new page gets only the open slot). *skip is the slot of the pending entry
// on entry and its slot on the yielded page on return. Returns the page that
// receives the pending entry, with *left and *right pinned; or null with errno,
// in which case h is unchanged and still pinned and nothing else is held.
uint8_t *btree_split_page(btree_state *t, uint8_t *h, uint8_t **left, uint8_t **right,
                          uint16_t *skip, uint32_t ilen);

// The same for page 1: its entries move to two new pages, page 1 itself is
// left as it was (btree_fill_root_keys rewrites it) and stays pinned.
uint8_t *btree_split_root(btree_state *t, uint8_t *root, uint8_t **left, uint8_t **right,
                          uint16_t *skip, uint32_t ilen);

// Fills the empty pages `left` and `right` from h's entries plus one open slot
// of `ilen` bytes at position *skip, and moves the cursor along with its
// record. Returns left or right, whichever holds the open slot, with *skip set
// to it; or null (EINVAL) when the halves could not hold the entries (a
// damaged page), with nothing written and the cursor unchanged.
uint8_t *btree_partition(btree_state *t, const uint8_t *h, uint8_t *left, uint8_t *right,
                         uint16_t *skip, uint32_t ilen);

// Rewrites page 1 as an internal page over `left` and `right` (the first key
// of `right` as its second separator) and releases it dirty. 0, or -1 when the
// separator's overflow chain cannot be marked (page 1 is then still pinned).
int btree_fill_root_keys(btree_state *t, uint8_t *root, const uint8_t *left, const uint8_t *right);

// The same for a record-number tree: two record-count entries. Returns 0.
int btree_fill_root_counts(btree_state *t, uint8_t *root, const uint8_t *left,
                           const uint8_t *right);

// Marks the overflow chain starting at `page_no` as shared with a separator
// (PG_PRESERVE on its first page). 0, or -1 with errno.
int btree_preserve_chain(btree_state *t, uint32_t page_no);

// Sum of the record counts of the entries of a record-number internal page.
uint32_t btree_count_records(const uint8_t *page);

#endif
