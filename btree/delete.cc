// Deletion: by key (every equal record) and under the cursor.
//
// An entry leaves its leaf at once and the page closes up; a leaf that loses
// its last entry leaves the tree in the same operation (unlinked from its
// siblings, removed from its parent, freed), and internal pages left without
// entries follow it. The root never goes: when the tree empties it becomes an
// empty leaf again. Pages are never merged or rebalanced.
#include <cerrno>
#include <cstring>

#include "btree/btree_int.h"
#include "btree/page_edit.h"

namespace {

// True when the cursor stands on a live record: placed and not parked.
bool cursor_live(const btree_state *t) {
    return (t->cursor.flags & CURSOR_INIT) != 0 && (t->cursor.flags & CURSOR_ACQUIRE) == 0;
}

// Copies the key of the leaf entry at (leaf, index) into the cursor's
// saved_key, growing its block when needed; saved_key.size becomes the key's
// length. 0, or -1 with errno (saved_key stays a valid block or none).
int save_cursor_key(btree_state *t, uint8_t *leaf, uint16_t index) {
    // The buffer and the item are kept apart so that the chain reader never
    // sees one variable as both the allocated size and the length out.
    db_item buffer = t->cursor.saved_key;
    db_item out{nullptr, 0};
    page_pos pos{leaf, index};
    const int rc = btree_return_pair(t, &pos, &out, &buffer, nullptr, nullptr, 1);
    if (rc != 0) {
        t->cursor.saved_key = buffer;  // keep the (possibly grown) block
        return -1;
    }
    t->cursor.saved_key = {buffer.data, out.size};
    return 0;
}

// Compares `key` with the entry at (page, index): 1 equal, 0 not, -1 when a
// big key could not be read (errno set).
int equal_at(btree_state *t, const db_item *key, uint8_t *page, uint16_t index) {
    page_pos pos{page, index};
    const int c = btree_compare_entry(t, key, &pos);
    if (c == ERROR_COMPARE) return -1;
    return c == 0 ? 1 : 0;
}

// Looks at the near edge entry of the neighbour of `leaf` (dir -1: the last
// entry of prev_page; +1: the first entry of next_page). When its key equals
// `key`, the cursor moves onto it, marked CURSOR_BEFORE or CURSOR_AFTER: 1.
// No such neighbour or no equal key: 0. -1 with errno (EINVAL for a
// neighbour that does not link back), nothing pinned.
int cursor_to_neighbour(btree_state *t, const db_item *key, const uint8_t *leaf, int dir) {
    const uint32_t no = dir < 0 ? pg_prev(leaf) : pg_next(leaf);
    if (no == INVALID_PGNO) return 0;
    if (no == pg_page_no(leaf)) return errno = EINVAL, -1;
    uint8_t *nb = page_fetch_linked(t, no, PG_LEAF);
    if (nb == nullptr) return -1;
    if ((dir < 0 ? pg_next(nb) : pg_prev(nb)) != pg_page_no(leaf)) {
        mpool_release(t->pool, nb, 0);
        return errno = EINVAL, -1;
    }
    const uint16_t count = pg_entry_count(nb);
    const uint16_t at = dir < 0 ? static_cast<uint16_t>(count - 1) : 0;
    const int eq = count == 0 ? 0 : equal_at(t, key, nb, at);
    if (eq > 0) {
        btree_cursor &c = t->cursor;
        c.flags |= dir < 0 ? CURSOR_BEFORE : CURSOR_AFTER;
        c.page_no = no;
        c.index = at;
    }
    mpool_release(t->pool, nb, 0);
    return eq;
}

// Settles the cursor before the entry it stands on, (leaf, index), leaves the
// page: onto an adjacent equal record (CURSOR_BEFORE / CURSOR_AFTER), or parked
// with the key saved (CURSOR_ACQUIRE). `key` is the entry's key, or null. 0, or
// -1 with errno and no page pinned beyond `leaf`.
int cursor_on_delete(btree_state *t, const db_item *key, uint8_t *leaf, uint16_t index) {
    btree_cursor &c = t->cursor;
    c.flags &= static_cast<uint8_t>(~(CURSOR_ACQUIRE | CURSOR_AFTER | CURSOR_BEFORE));

    if (t->flags & TREE_NODUPS) {
        if (save_cursor_key(t, leaf, index) != 0) return -1;
        c.flags |= CURSOR_ACQUIRE;
        return 0;
    }

    bool saved = false;
    if (key == nullptr) {
        if (save_cursor_key(t, leaf, index) != 0) return -1;
        saved = true;
        key = &c.saved_key;
    }

    const uint16_t count = pg_entry_count(leaf);
    const uint32_t leaf_no = pg_page_no(leaf);
    int eq;

    if (index > 0) {
        if ((eq = equal_at(t, key, leaf, static_cast<uint16_t>(index - 1))) < 0) return -1;
        if (eq) {
            c.flags |= CURSOR_BEFORE;
            c.page_no = leaf_no;
            c.index = static_cast<uint16_t>(index - 1);
            return 0;
        }
    }
    if (index + 1 < count) {
        if ((eq = equal_at(t, key, leaf, static_cast<uint16_t>(index + 1))) < 0) return -1;
        if (eq) {
            // The deletion brings the index back to `index`, where that entry lands.
            c.flags |= CURSOR_AFTER;
            c.page_no = leaf_no;
            c.index = static_cast<uint16_t>(index + 1);
            return 0;
        }
    }
    if (index == 0 && (eq = cursor_to_neighbour(t, key, leaf, -1)) != 0) return eq > 0 ? 0 : -1;
    if (index + 1 == count && (eq = cursor_to_neighbour(t, key, leaf, +1)) != 0)
        return eq > 0 ? 0 : -1;

    if (!saved && save_cursor_key(t, leaf, index) != 0) return -1;
    c.flags |= CURSOR_ACQUIRE;
    return 0;
}

// Fetches the neighbour `no` of `page` on its level for relinking: a page of
// the same kind that links back to `page` (dir -1: its next_page; +1: its
// prev_page). Pinned, or null with errno (EINVAL for damage).
uint8_t *fetch_neighbour(btree_state *t, const uint8_t *page, uint32_t no, int dir) {
    uint8_t *nb = page_fetch_linked(t, no, pg_kind(page));
    if (nb == nullptr) return nullptr;
    if ((dir < 0 ? pg_next(nb) : pg_prev(nb)) != pg_page_no(page)) {
        mpool_release(t->pool, nb, 0);
        errno = EINVAL;
        return nullptr;
    }
    return nb;
}

// Cuts a leaf or internal page out of its level's sibling chain; the page
// itself is not changed. Both neighbours must link back to it: relinking
// through a damaged link would spread the damage. 0, or -1 with errno (EINVAL
// for damage; nothing is changed then).
int unlink_page(btree_state *t, uint8_t *page) {
    const uint32_t self = pg_page_no(page);
    const uint32_t prev = pg_prev(page);
    const uint32_t next = pg_next(page);
    if (prev == self || next == self || (prev == next && prev != INVALID_PGNO)) {
        errno = EINVAL;  // a page linked to itself, or both ways to one page
        return -1;
    }
    uint8_t *n = nullptr;
    if (next != INVALID_PGNO && (n = fetch_neighbour(t, page, next, +1)) == nullptr) return -1;
    if (prev != INVALID_PGNO) {
        uint8_t *p = fetch_neighbour(t, page, prev, -1);
        if (p == nullptr) {
            if (n != nullptr) mpool_release(t->pool, n, 0);
            return -1;
        }
        pg_set_next(p, next);
        mpool_release(t->pool, p, BUF_DIRTY);
    }
    if (n != nullptr) {
        pg_set_prev(n, prev);
        mpool_release(t->pool, n, BUF_DIRTY);
    }
    return 0;
}

// Fetches an internal page of the path and checks that slot `index` exists on
// it. The page pinned, or null with errno (EINVAL for a page that cannot be
// on the path: a damaged tree).
uint8_t *fetch_path_page(btree_state *t, uint32_t page_no, uint16_t index) {
    uint8_t *p = page_fetch(t, page_no, PG_INTERNAL);
    if (p == nullptr) return nullptr;
    if (index >= pg_entry_count(p)) {
        mpool_release(t->pool, p, 0);
        errno = EINVAL;
        return nullptr;
    }
    return p;
}

// Takes the pinned, empty `leaf` out of the tree along the parent stack and
// frees it (the root instead becomes an empty leaf). Releases every page it
// touches. 0, or -1 with errno (EINVAL for damage).
int remove_page(btree_state *t, uint8_t *leaf) {
    memo_forget(t);
    stack_entry se;
    while (stack_pop(t, &se)) {
        uint8_t *parent = fetch_path_page(t, se.page_no, se.index);
        if (parent == nullptr) {
            mpool_release(t->pool, leaf, BUF_DIRTY);
            return -1;
        }
        uint8_t *e = pg_entry(parent, se.index);
        if ((ent_flags(e) & ENTRY_BIGKEY) && chain_delete(t, ent_key(e)) != 0) {
            mpool_release(t->pool, parent, 0);
            mpool_release(t->pool, leaf, BUF_DIRTY);
            return -1;
        }
        if (pg_entry_count(parent) > 1) {
            btree_close_up_entry(parent, se.index, internal_entry_size(ent_key_size(e)));
            mpool_release(t->pool, parent, BUF_DIRTY);
            break;
        }
        if (se.page_no == ROOT_PGNO) {
            // The tree is empty: the root turns back into an empty leaf.
            pg_init(parent, ROOT_PGNO, t->page_size, PG_LEAF);
            mpool_release(t->pool, parent, BUF_DIRTY);
            break;
        }
        // The parent would be left without entries: it goes too, and its own
        // entry in the level above is next.
        if (unlink_page(t, parent) != 0) {
            mpool_release(t->pool, parent, 0);
            mpool_release(t->pool, leaf, BUF_DIRTY);
            return -1;
        }
        page_free(t, parent);
    }

    if (pg_page_no(leaf) == ROOT_PGNO) {
        mpool_release(t->pool, leaf, BUF_DIRTY);
        return 0;
    }
    if (unlink_page(t, leaf) != 0) {
        mpool_release(t->pool, leaf, BUF_DIRTY);
        return -1;
    }
    page_free(t, leaf);
    return 0;
}

// Walks the leaf chain from the pinned leaf `h` in one direction, moving the
// parent stack along, until it reaches `target` or passes the leaves that can
// hold `key` (the target's own key): a leaf whose far edge lies beyond the key
// ends the walk, so a search that landed on the wrong side of the target costs
// a few leaves rather than the rest of the level. The leaf reached stays
// pinned in *h (which is `target` when found). A sound level meets each leaf
// once, so more steps than the file has pages are a cycle (parents that agree
// with it can still offer a vast number of paths). 0, or -1 with errno (EINVAL
// for damage) and nothing pinned.
int walk_to(btree_state *t, uint8_t **h, uint32_t target, const db_item *key, bool right) {
    const uint32_t max_steps = mpool_page_count(t->pool);
    for (uint32_t steps = 0; pg_page_no(*h) != target; steps++) {
        const uint32_t next = right ? pg_next(*h) : pg_prev(*h);
        if (next == INVALID_PGNO) return 0;
        const uint16_t count = pg_entry_count(*h);
        if (count > 0) {
            const page_pos edge{*h, static_cast<uint16_t>(right ? count - 1 : 0)};
            const int c = btree_compare_entry(t, key, &edge);
            if (c == ERROR_COMPARE) {
                mpool_release(t->pool, *h, 0);
                *h = nullptr;
                return -1;
            }
            if (right ? c < 0 : c > 0) return 0;
        }
        mpool_release(t->pool, *h, 0);
        *h = nullptr;
        if (steps == max_steps) return errno = EINVAL, -1;
        if (stack_step(t, right, next) != 0) return -1;
        *h = mpool_fetch(t->pool, next);
        if (*h == nullptr) return -1;
    }
    return 0;
}

// Deletes every record with `key`, one leaf per cycle; a cycle that touched
// either edge of its leaf, or emptied it, is followed by a fresh search, since
// equal keys may continue on the neighbouring leaf. 0 when every record with
// the key went, 1 when none had it, -1 with errno: also when a later search
// fails, since records with the key may then remain (those already deleted
// stay deleted).
int remove_key(btree_state *t, const db_item *key) {
    bool deleted = false;
    for (;;) {
        int exact = 0;
        page_pos *e = btree_search(t, key, &exact);
        if (e == nullptr) return -1;
        uint8_t *h = e->page;
        uint16_t idx = e->index;
        if (!exact) {
            mpool_release(t->pool, h, 0);
            return deleted ? 0 : 1;
        }

        // Once an entry has gone, the leaf is handed back dirty whatever happens.
        bool redo = false;
        bool changed = false;
        int eq;
        do {
            if (btree_delete_leaf_entry(t, key, h, idx) != 0) {
                mpool_release(t->pool, h, changed ? BUF_DIRTY : 0);
                return -1;
            }
            deleted = changed = true;
            if (idx == 0) redo = true;
            if (t->flags & TREE_NODUPS) {
                if (pg_entry_count(h) == 0) return remove_page(t, h) == 0 ? 0 : -1;
                mpool_release(t->pool, h, BUF_DIRTY);
                return 0;
            }
            eq = 0;
            if (idx < pg_entry_count(h) && (eq = equal_at(t, key, h, idx)) < 0) {
                mpool_release(t->pool, h, BUF_DIRTY);
                return -1;
            }
        } while (eq);

        if (idx == pg_entry_count(h)) redo = true;

        while (idx > 0) {
            --idx;
            if ((eq = equal_at(t, key, h, idx)) < 0) {
                mpool_release(t->pool, h, BUF_DIRTY);
                return -1;
            }
            if (!eq) break;
            if (btree_delete_leaf_entry(t, key, h, idx) != 0) {
                mpool_release(t->pool, h, BUF_DIRTY);
                return -1;
            }
            if (idx == 0) redo = true;
        }

        if (pg_entry_count(h) == 0) {
            if (remove_page(t, h) != 0) return -1;
            continue;
        }
        mpool_release(t->pool, h, BUF_DIRTY);
        if (!redo) return 0;
    }
}

// Deletes the record under the cursor. 0, 1 when it is already gone, -1.
int remove_at_cursor(btree_state *t) {
    btree_cursor &c = t->cursor;
    if (!(c.flags & CURSOR_INIT)) {
        errno = EINVAL;
        return -1;
    }
    if (c.flags & (CURSOR_ACQUIRE | CURSOR_AFTER | CURSOR_BEFORE)) return 1;

    uint8_t *leaf = mpool_fetch(t->pool, c.page_no);
    if (leaf == nullptr) return -1;
    if (!pg_is_leaf(leaf) || c.index >= pg_entry_count(leaf)) {  // cursor and page disagree
        mpool_release(t->pool, leaf, 0);
        errno = EINVAL;
        return -1;
    }
    // Emptying the leaf takes it out of the tree, which needs its path.
    if (pg_entry_count(leaf) == 1 && btree_stack_for_cursor(t, &leaf) != 0) return -1;

    if (btree_delete_leaf_entry(t, nullptr, leaf, c.index) != 0) {
        mpool_release(t->pool, leaf, 0);
        return -1;
    }
    if (pg_entry_count(leaf) > 0) {
        mpool_release(t->pool, leaf, BUF_DIRTY);
        return 0;
    }
    return remove_page(t, leaf) == 0 ? 0 : -1;
}

}  // namespace

int btree_remove(db_handle *db, const db_item *key, int flags) {
    btree_state *t = tree_of(db);
    btree_release_pinned(t);
    if (t->flags & TREE_RDONLY) {
        errno = EPERM;
        return -1;
    }
    int status;
    if (flags == 0) {
        if (key == nullptr) {
            errno = EINVAL;
            return -1;
        }
        status = remove_key(t, key);
    } else if (flags == OP_CURSOR) {
        status = remove_at_cursor(t);
    } else {
        errno = EINVAL;
        return -1;
    }
    if (status == 0) t->flags |= TREE_MODIFIED;
    return status;
}

int btree_delete_leaf_entry(btree_state *t, const db_item *key, uint8_t *leaf, uint16_t index) {
    const uint32_t leaf_no = pg_page_no(leaf);
    if (cursor_live(t) && t->cursor.page_no == leaf_no && t->cursor.index == index &&
        cursor_on_delete(t, key, leaf, index) != 0)
        return -1;

    uint8_t *e = pg_entry(leaf, index);
    const uint8_t eflags = ent_flags(e);
    // The pool now holds (or is about to hold) changes a sync must write, even
    // if a later step of this operation fails.
    t->flags |= TREE_MODIFIED;
    if ((eflags & ENTRY_BIGKEY) && chain_delete(t, ent_key(e)) != 0) return -1;
    if ((eflags & ENTRY_BIGDATA) && chain_delete(t, ent_data(e)) != 0) return -1;

    btree_close_up_entry(leaf, index, leaf_entry_size(ent_key_size(e), ent_data_size(e)));

    if (cursor_live(t) && t->cursor.page_no == leaf_no && t->cursor.index > index)
        --t->cursor.index;
    return 0;
}

int btree_stack_for_cursor(btree_state *t, uint8_t **leaf) {
    const uint32_t target = t->cursor.page_no;
    uint8_t *h = *leaf;
    *leaf = nullptr;

    // Search with the record's own key: the descent then lands on, or next to,
    // the run of leaves holding that key, and the walks below stay short. A
    // parked cursor's saved key is left alone.
    if (h != nullptr && !(t->cursor.flags & CURSOR_ACQUIRE) && pg_page_no(h) == target &&
        t->cursor.index < pg_entry_count(h)) {
        const int rc = save_cursor_key(t, h, t->cursor.index);
        mpool_release(t->pool, h, 0);
        if (rc != 0) return -1;
    } else if (h != nullptr) {
        mpool_release(t->pool, h, 0);
    }

    for (int pass = 0; pass < 2; ++pass) {
        int exact = 0;
        page_pos *e = btree_search(t, &t->cursor.saved_key, &exact);
        if (e == nullptr) return -1;
        h = e->page;
        // First to the right, then, from a fresh search, to the left.
        if (walk_to(t, &h, target, &t->cursor.saved_key, pass == 0) != 0) return -1;
        if (pg_page_no(h) == target) {
            *leaf = h;
            return 0;
        }
        mpool_release(t->pool, h, 0);
    }
    errno = EINVAL;  // the cursor's leaf is not on its level: damaged tree
    return -1;
}
