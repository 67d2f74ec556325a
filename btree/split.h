// Internals of page division, shared by insertion (put.cc), the split itself
// (split.cc) and their tests. Every other caller goes through btree_split
// (btree_int.h).
#ifndef ZELKOV_BTREE_SPLIT_H
#define ZELKOV_BTREE_SPLIT_H

#include <cstdint>
#include <cstring>

#include "btree/btree_int.h"

// Opens slot `i` of the leaf or internal page `pg` for a new entry: the slots
// from i on move up one place and free_lower grows by 2. The page must have
// room for the slot.
inline void btree_open_slot(uint8_t *pg, unsigned i) {
    const unsigned n = pg_entry_count(pg);
    uint8_t *slots = pg + PAGE_HEADER_SIZE;
    if (i < n) std::memmove(slots + 2 * (i + 1), slots + 2 * i, 2 * (n - i));
    pg_set_free_lower(pg, pg_free_lower(pg) + 2);
}

// Takes `size` bytes at the bottom of the entry area of `pg` for the entry of
// slot `slot` (already counted in free_lower), points the slot there and
// returns where the entry's bytes go.
inline uint8_t *btree_place_entry(uint8_t *pg, unsigned slot, uint32_t size) {
    const uint32_t upper = pg_free_upper(pg) - size;
    pg_set_free_upper(pg, upper);
    pg_set_slot(pg, slot, static_cast<uint16_t>(upper));
    return pg + upper;
}

// Writes a leaf entry (sizes, flags, key bytes, data bytes) at `at`, which must
// have room for leaf_entry_size(key->size, data->size) bytes. The padding after
// the data is left as it was.
void btree_write_leaf_entry(uint8_t *at, const db_item *key, const db_item *data, uint8_t flags);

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
