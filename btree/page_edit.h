// Editing a leaf or internal page in place: opening and closing up slots and
// placing entries in the entry area (page.cc). Insertion, the split and
// deletion build on these; nothing outside btree/ changes pages, so this
// header is private to the tree, while page.h (the layout and its readers)
// is not.
#ifndef ZELKOV_BTREE_PAGE_EDIT_H
#define ZELKOV_BTREE_PAGE_EDIT_H

#include <cstdint>

#include "btree/btree.h"
#include "btree/page.h"

// How a leaf pair is stored: which items move to overflow chains (and in which
// order their chains are written) and the entry they leave on the page.
struct entry_plan {
    bool key_moves;
    bool data_moves;
    bool data_first;  // the data's chain is written before the key's
    uint8_t entry_flags;
    uint32_t key_size;  // sizes on the page, after substitution
    uint32_t data_size;
    uint32_t entry_size;
};

// Decides which items of a pair of `key_size` and `data_size` bytes leave a
// leaf whose largest pair is `ovfl_size`: a key too long by itself first,
// then the data, then a key that does not fit beside the data's reference.
entry_plan plan_leaf_entry(uint32_t ovfl_size, uint32_t key_size, uint32_t data_size);

// Opens slot `i` of the leaf or internal page `pg` for a new entry: the slots
// from i on move up one place and free_lower grows by 2. The page must have
// room for the slot.
void btree_open_slot(uint8_t *pg, unsigned i);

// Takes `size` bytes at the bottom of the entry area of `pg` for the entry of
// slot `slot` (already counted in free_lower), points the slot there and
// returns where the entry's bytes go.
uint8_t *btree_place_entry(uint8_t *pg, unsigned slot, uint32_t size);

// Writes a leaf entry (sizes, flags, key bytes, data bytes) at `at`, which must
// have room for leaf_entry_size(key->size, data->size) bytes. The padding after
// the data is left as it was.
void btree_write_leaf_entry(uint8_t *at, const db_item *key, const db_item *data, uint8_t flags);

// Takes the entry in slot `index` (of `size` bytes) off a leaf or internal
// page: the entries stored below it move up by `size`, the slots after it
// move down one place. The order of the remaining entries is unchanged.
void btree_close_up_entry(uint8_t *pg, uint16_t index, uint32_t size);

#endif
