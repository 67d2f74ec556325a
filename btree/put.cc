// Storing a key/data pair: moving large items to overflow chains, finding the
// leaf position (under the cursor, by the in-order fast path or by a search),
// replacing an equal entry where the flag or the tree asks for it, and either
// inserting in place or handing the full leaf to the split.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "btree/btree_int.h"
#include "btree/page_edit.h"

namespace {

// The items as they go on the page: the caller's, or 8-byte overflow
// references to chains written for them. Lives until btree_put returns.
struct stored_items {
    uint8_t key_ref[OVERFLOW_REF_SIZE];
    uint8_t data_ref[OVERFLOW_REF_SIZE];
    bool key_written;
    bool data_written;
    db_item key;
    db_item data;
};

// Writes `item` to a new chain and makes *out its 8-byte reference, kept in
// `ref`; *written records that the chain exists. 0, or -1 with errno.
int write_one_chain(btree_state *t, const db_item *item, uint8_t *ref, db_item *out,
                    bool *written) {
    uint32_t first = INVALID_PGNO;
    if (chain_write(t, item, &first) != 0) return -1;
    oref_store(ref, first, item->size);
    *out = db_item{ref, OVERFLOW_REF_SIZE};
    *written = true;
    return 0;
}

// Frees the chains written for a pair that was not stored. Best effort: the
// caller is already failing or giving up, and keeps its own errno.
void drop_chains(btree_state *t, const stored_items *s) {
    const int saved = errno;
    if (s->key_written) (void)chain_delete(t, s->key_ref);
    if (s->data_written) (void)chain_delete(t, s->data_ref);
    errno = saved;
}

// Writes the chains the plan calls for and sets up the items to store.
// 0, or -1 with errno (chains already written are freed again).
int write_chains(btree_state *t, const entry_plan &p, const db_item *key, const db_item *data,
                 stored_items *s) {
    s->key = *key;
    s->data = *data;
    s->key_written = s->data_written = false;
    int rc = 0;
    if (p.data_first) {
        if (p.data_moves) rc = write_one_chain(t, data, s->data_ref, &s->data, &s->data_written);
        if (rc == 0 && p.key_moves)
            rc = write_one_chain(t, key, s->key_ref, &s->key, &s->key_written);
    } else {
        if (p.key_moves) rc = write_one_chain(t, key, s->key_ref, &s->key, &s->key_written);
        if (rc == 0 && p.data_moves)
            rc = write_one_chain(t, data, s->data_ref, &s->data, &s->data_written);
    }
    if (rc != 0) drop_chains(t, s);
    return rc;
}

// The in-order fast path: tries the remembered position at the end of the
// rightmost leaf (ORDER_FORWARD) or the start of the leftmost leaf
// (ORDER_BACKWARD) for an entry of `entry_size` bytes. 0: t->current holds the
// position with its leaf pinned and *exact set. 1: miss, nothing pinned,
// insert_order is now ORDER_NONE. -1: a key comparison failed (errno set),
// nothing pinned.
int try_last_leaf(btree_state *t, const db_item *key, uint32_t entry_size, int *exact) {
    uint8_t *leaf = mpool_fetch(t->pool, t->last_insert.page_no);
    if (leaf == nullptr) {
        t->insert_order = ORDER_NONE;
        return 1;
    }
    t->current.page = leaf;
    t->current.index = t->last_insert.index;
    const unsigned n = pg_entry_count(leaf);
    // Only a leaf with room for the entry will do: the fast path never splits,
    // since a split needs the parent path that only a search records.
    bool hit = pg_kind(leaf) == PG_LEAF && n > 0 && pg_free_space(leaf) >= entry_size + SLOT_SIZE;
    int c = 0;
    if (hit && t->insert_order == ORDER_FORWARD) {
        hit = pg_next(leaf) == INVALID_PGNO && t->last_insert.index == n - 1;
        if (hit) {
            c = btree_compare_entry(t, key, &t->current);
            if (c == ERROR_COMPARE) {
                hit = false;
            } else if (c < 0) {
                hit = false;
            } else {
                if (c > 0) t->current.index = static_cast<uint16_t>(t->current.index + 1);
                t->last_insert.index = t->current.index;
            }
        }
    } else if (hit && t->insert_order == ORDER_BACKWARD) {
        hit = pg_prev(leaf) == INVALID_PGNO && t->last_insert.index == 0;
        if (hit) {
            t->current.index = 0;
            c = btree_compare_entry(t, key, &t->current);
            if (c == ERROR_COMPARE || c > 0) hit = false;
        }
    } else {
        hit = false;
    }
    if (!hit) {
        t->insert_order = ORDER_NONE;
        mpool_release(t->pool, leaf, 0);
        return c == ERROR_COMPARE ? -1 : 1;
    }
    *exact = c == 0;
    return 0;
}

// Inserts the entry of `entry_size` bytes at slot `index` of `leaf`, which has
// room for it, keeps the cursor on its record and remembers an in-order
// position.
void insert_in_place(btree_state *t, uint8_t *leaf, uint16_t index, const db_item *key,
                     const db_item *data, uint8_t entry_flags, uint32_t entry_size) {
    const unsigned n = pg_entry_count(leaf);
    btree_open_slot(leaf, index);
    btree_write_leaf_entry(btree_place_entry(leaf, index, entry_size), key, data, entry_flags);

    btree_cursor &cur = t->cursor;
    if ((cur.flags & (CURSOR_ACQUIRE | CURSOR_INIT)) == CURSOR_INIT &&
        cur.page_no == pg_page_no(leaf) && cur.index >= index)
        cur.index = static_cast<uint16_t>(cur.index + 1);

    if (t->insert_order == ORDER_NONE) {
        if (pg_next(leaf) == INVALID_PGNO && index == n) {
            t->insert_order = ORDER_FORWARD;
            t->last_insert = stack_entry{pg_page_no(leaf), index};
        } else if (pg_prev(leaf) == INVALID_PGNO && pg_next(leaf) != INVALID_PGNO && index == 0) {
            t->insert_order = ORDER_BACKWARD;
            t->last_insert = stack_entry{pg_page_no(leaf), 0};
        }
    }
}

// Fetches the cursor's leaf for a replacement and checks that `key` is the key
// of the record under the cursor, so the replacement cannot break the key
// order. The leaf pinned, or null with errno (EINVAL for another key).
uint8_t *cursor_leaf(btree_state *t, const db_item *key) {
    uint8_t *leaf = mpool_fetch(t->pool, t->cursor.page_no);
    if (leaf == nullptr) return nullptr;
    int c = 1;
    if (pg_kind(leaf) == PG_LEAF && t->cursor.index < pg_entry_count(leaf)) {
        page_pos pos{leaf, t->cursor.index};
        c = btree_compare_entry(t, key, &pos);
    }
    if (c != 0) {
        mpool_release(t->pool, leaf, 0);
        if (c != ERROR_COMPARE) errno = EINVAL;
        return nullptr;
    }
    return leaf;
}

}  // namespace

int btree_put(db_handle *db, const db_item *key, const db_item *data, int flags) {
    btree_state *t = tree_of(db);
    btree_release_pinned(t);
    if (t->flags & TREE_RDONLY) {
        errno = EPERM;
        return -1;
    }
    if (flags == OP_CURSOR) {
        if ((t->cursor.flags & CURSOR_STATE) != CURSOR_INIT) {
            errno = EINVAL;
            return -1;
        }
    } else if (flags != 0 && flags != OP_NOOVERWRITE) {
        errno = EINVAL;
        return -1;
    }
    if ((key->size != 0 && key->data == nullptr) || (data->size != 0 && data->data == nullptr)) {
        errno = EINVAL;
        return -1;
    }

    // Data handed out by an earlier call may live in return_data, which the
    // key comparisons below read big keys into: store a private copy of it.
    std::unique_ptr<void, void (*)(void *)> data_copy(nullptr, std::free);
    db_item own_data;
    if (item_in_buffer(data, &t->return_data)) {
        data_copy.reset(std::malloc(data->size));
        if (data_copy == nullptr) return -1;
        std::memcpy(data_copy.get(), data->data, data->size);
        own_data = db_item{data_copy.get(), data->size};
        data = &own_data;
    }

    const entry_plan plan = plan_leaf_entry(t->ovfl_size, key->size, data->size);

    // Find the leaf and the slot. The search works with the caller's key;
    // chains are written only once the pair is known to be stored.
    uint8_t *leaf = nullptr;
    uint16_t index = 0;
    int exact = 0;
    if (flags == OP_CURSOR) {
        leaf = cursor_leaf(t, key);
        if (leaf == nullptr) return -1;
        index = t->cursor.index;
        exact = 1;
    } else {
        int rc = 1;
        if (t->insert_order != ORDER_NONE) {
            rc = try_last_leaf(t, key, plan.entry_size, &exact);
            if (rc < 0) return -1;
        }
        if (rc != 0 && btree_search(t, key, &exact) == nullptr) return -1;
        leaf = t->current.page;
        index = t->current.index;
        if (pg_kind(leaf) != PG_LEAF) {  // only a damaged file leads elsewhere
            mpool_release(t->pool, leaf, 0);
            errno = EINVAL;
            return -1;
        }
        if (flags == OP_NOOVERWRITE && exact) {
            mpool_release(t->pool, leaf, 0);
            return 1;
        }
    }
    const bool replace = exact && (flags == OP_CURSOR || (t->flags & TREE_NODUPS));

    stored_items items;
    if (write_chains(t, plan, key, data, &items) != 0) {
        mpool_release(t->pool, leaf, 0);
        return -1;
    }

    if (replace) {
        const uint32_t old_size = pg_entry_size(leaf, index);
        // A replacement through the cursor skipped the search, so the parent
        // path is rebuilt for the cursor's leaf before a split walks it.
        if (flags == OP_CURSOR && pg_free_space(leaf) + old_size < plan.entry_size) {
            if (btree_stack_for_cursor(t, &leaf) != 0) {
                drop_chains(t, &items);
                return -1;
            }
        }
        // The caller's key (not its overflow reference) settles the cursor.
        if (btree_delete_leaf_entry(t, key, leaf, index) != 0) {
            mpool_release(t->pool, leaf, 0);
            drop_chains(t, &items);
            return -1;
        }
    }

    stack_entry placed{pg_page_no(leaf), index};
    if (pg_free_space(leaf) < plan.entry_size + SLOT_SIZE) {
        if (btree_split(t, leaf, &items.key, &items.data, plan.entry_flags, plan.entry_size, index,
                        &placed) != 0) {
            // A split that failed before changing the tree leaves the handle
            // usable, and the new chains unreferenced.
            if (!(t->flags & TREE_DISABLED)) drop_chains(t, &items);
            return -1;
        }
    } else {
        insert_in_place(t, leaf, index, &items.key, &items.data, plan.entry_flags, plan.entry_size);
        mpool_release(t->pool, leaf, BUF_DIRTY);
    }
    // After a replacement through the cursor the cursor stands on the new
    // record, so a scan neither repeats nor skips it.
    if (flags == OP_CURSOR) btree_cursor_place(t, placed.page_no, placed.index);
    t->flags |= TREE_MODIFIED;
    return 0;
}
