// Key search: the descent from the root to a leaf, the parent stack it
// records, the comparison of a search key with a stored entry, and the probes
// of the neighbouring leaves for equal keys across a page boundary.
#include <cerrno>
#include <cstdlib>

#include "btree/btree_int.h"

int stack_push(btree_state *t, uint32_t page_no, uint16_t index) {
    if (t->stack_top == t->parent_stack + PARENT_STACK_SIZE) {
        errno = EINVAL;
        return -1;
    }
    t->stack_top->page_no = page_no;
    t->stack_top->index = index;
    ++t->stack_top;
    return 0;
}

bool stack_pop(btree_state *t, stack_entry *out) {
    if (t->stack_top == t->parent_stack) return false;
    --t->stack_top;
    *out = *t->stack_top;
    return true;
}

int btree_compare_entry(btree_state *t, const db_item *key, const page_pos *pos) {
    const uint8_t *pg = pos->page;
    if (pos->index == 0 && pg_prev(pg) == INVALID_PGNO && !pg_is_leaf(pg)) return 1;

    const uint8_t *e = pg_entry(pg, pos->index);
    int c;
    if (ent_flags(e) & ENTRY_BIGKEY) {
        // The big key is read into return_data, unless the search key itself
        // lives there (an item handed out earlier): then a private block.
        db_item scratch{nullptr, 0};
        db_item *buf = item_in_buffer(key, &t->return_data) ? &scratch : &t->return_data;
        uint32_t len;
        if (chain_read(t, ent_key(e), &len, &buf->data, &buf->size) != 0) {
            std::free(scratch.data);
            return ERROR_COMPARE;
        }
        db_item stored{buf->data, len};
        c = t->compare(key, &stored);
        std::free(scratch.data);
    } else {
        db_item stored{const_cast<uint8_t *>(ent_key(e)), ent_key_size(e)};
        c = t->compare(key, &stored);
    }
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int stack_step(btree_state *t, bool right, uint32_t target) {
    const int dir = right ? 1 : -1;
    stack_entry top;
    uint8_t *pg;
    int level = 0;
    for (;;) {
        if (!stack_pop(t, &top)) {  // a sibling with no common ancestor
            errno = EINVAL;
            return -1;
        }
        pg = page_fetch(t, top.page_no, PG_INTERNAL);
        if (pg == nullptr) return -1;
        uint16_t n = pg_entry_count(pg);
        if (top.index >= n) {
            mpool_release(t->pool, pg, 0);
            errno = EINVAL;
            return -1;
        }
        if (dir > 0 ? top.index + 1 < n : top.index > 0) break;
        mpool_release(t->pool, pg, 0);
        ++level;
    }

    uint16_t idx = static_cast<uint16_t>(dir > 0 ? top.index + 1 : top.index - 1);
    if (stack_push(t, top.page_no, idx) != 0) {
        mpool_release(t->pool, pg, 0);
        return -1;
    }
    for (; level > 0; --level) {
        uint32_t child = ent_child(pg_entry(pg, idx));
        mpool_release(t->pool, pg, 0);
        pg = page_fetch_linked(t, child, PG_INTERNAL);
        if (pg == nullptr) return -1;
        idx = static_cast<uint16_t>(dir > 0 ? 0 : pg_entry_count(pg) - 1);
        if (stack_push(t, child, idx) != 0) {
            mpool_release(t->pool, pg, 0);
            return -1;
        }
    }
    uint32_t child = ent_child(pg_entry(pg, idx));
    mpool_release(t->pool, pg, 0);
    if (child != target) {  // parents and sibling links disagree
        errno = EINVAL;
        return -1;
    }
    return 0;
}

namespace {

// Looks for an equal key at the edge of the neighbouring leaf (dir -1: the last
// entry of prev_page; +1: the first entry of next_page). On a match `current`
// moves there, `leaf` is released and the parent stack follows: 1. No match,
// or the neighbour cannot be fetched: 0, `leaf` still pinned. A damaged
// neighbour (not a leaf with entries, or not linking back to `leaf`) or a
// failed comparison: -1 with errno, nothing pinned.
int probe(btree_state *t, uint8_t *leaf, const db_item *key, int dir) {
    uint32_t pgno = dir < 0 ? pg_prev(leaf) : pg_next(leaf);
    if (pgno <= ROOT_PGNO) {
        mpool_release(t->pool, leaf, 0);
        errno = EINVAL;
        return -1;
    }
    uint8_t *nb = mpool_fetch(t->pool, pgno);
    if (nb == nullptr) return 0;
    // A leaf linked to itself comes back as the same pinned page.
    if (nb == leaf || !page_fits_link(nb, PG_LEAF) || pg_entry_count(nb) == 0 ||
        (dir < 0 ? pg_next(nb) : pg_prev(nb)) != pg_page_no(leaf)) {
        if (nb != leaf) mpool_release(t->pool, nb, 0);
        mpool_release(t->pool, leaf, 0);
        errno = EINVAL;
        return -1;
    }
    page_pos pos{nb, static_cast<uint16_t>(dir < 0 ? pg_entry_count(nb) - 1 : 0)};
    int c = btree_compare_entry(t, key, &pos);
    if (c == ERROR_COMPARE) {
        mpool_release(t->pool, nb, 0);
        mpool_release(t->pool, leaf, 0);
        return -1;
    }
    if (c != 0) {
        mpool_release(t->pool, nb, 0);
        return 0;
    }
    mpool_release(t->pool, leaf, 0);
    if (stack_step(t, dir > 0, pgno) != 0) {
        mpool_release(t->pool, nb, 0);
        return -1;
    }
    t->current = pos;
    return 1;
}

// Probes the neighbour through prev_page (probe_next below: through
// next_page); results as probe.
int probe_prev(btree_state *t, uint8_t *leaf, const db_item *key) {
    return probe(t, leaf, key, -1);
}

int probe_next(btree_state *t, uint8_t *leaf, const db_item *key) {
    return probe(t, leaf, key, +1);
}

// Binary search of page `pg` (pinned, current.page) for `key`: *low is the
// number of entries below the key, and current.index names an equal entry
// when *found. -1 when a comparison failed (the page is then released).
int search_page(btree_state *t, uint8_t *pg, const db_item *key, uint16_t *low, bool *found) {
    t->current.page = pg;
    *low = 0;
    *found = false;
    for (uint16_t span = pg_entry_count(pg); span != 0; span >>= 1) {
        uint16_t i = static_cast<uint16_t>(*low + span / 2);
        t->current.index = i;
        int c = btree_compare_entry(t, key, &t->current);
        if (c == ERROR_COMPARE) {
            mpool_release(t->pool, pg, 0);
            return -1;
        }
        if (c == 0) {
            *found = true;
            return 0;
        }
        if (c > 0) {
            *low = static_cast<uint16_t>(i + 1);
            --span;
        }
    }
    return 0;
}

// The search's answer on leaf `pg` (pinned): an equal entry on it, else on the
// edge of a neighbour, else the insertion position.
page_pos *search_leaf(btree_state *t, uint8_t *pg, const db_item *key, int *exact) {
    uint16_t low;
    bool found;
    if (search_page(t, pg, key, &low, &found) != 0) return nullptr;
    if (found) {
        *exact = 1;
        return &t->current;
    }
    if (!(t->flags & TREE_NODUPS)) {
        int r;
        if (low == 0 && pg_prev(pg) != INVALID_PGNO) {
            r = probe_prev(t, pg, key);
            if (r < 0) return nullptr;
            if (r > 0) {
                *exact = 1;
                return &t->current;
            }
        }
        if (low == pg_entry_count(pg) && pg_next(pg) != INVALID_PGNO) {
            r = probe_next(t, pg, key);
            if (r < 0) return nullptr;
            if (r > 0) {
                *exact = 1;
                return &t->current;
            }
        }
    }
    t->current.page = pg;
    t->current.index = low;
    *exact = 0;
    return &t->current;
}

}  // namespace

page_pos *btree_search(btree_state *t, const db_item *key, int *exact) {
    uint32_t pgno;
    bool record;
    if (memo_lookup(t, key, &pgno, &record)) {
        uint8_t *pg = page_fetch(t, pgno, PG_LEAF);
        if (pg != nullptr) return search_leaf(t, pg, key, exact);
        memo_forget(t);  // then the whole descent, which reports any failure
        record = true;
    }

    stack_clear(t);
    if (record) memo_begin(t);
    pgno = ROOT_PGNO;
    uint8_t *pg = page_fetch(t, pgno, PG_LEAF | PG_INTERNAL);
    if (pg == nullptr) return nullptr;
    while (pg_kind(pg) != PG_LEAF) {
        // Internal page (never empty): follow the child at the equal entry,
        // else the one before the insertion position.
        uint16_t low;
        bool found;
        if (search_page(t, pg, key, &low, &found) != 0) return nullptr;
        uint16_t idx = found ? t->current.index : (low == 0 ? 0 : static_cast<uint16_t>(low - 1));
        uint32_t child = ent_child(pg_entry(pg, idx));
        if (stack_push(t, pgno, idx) != 0) {
            mpool_release(t->pool, pg, 0);
            return nullptr;
        }
        if (record) memo_narrow(t, pg, idx);
        mpool_release(t->pool, pg, 0);
        pgno = child;
        pg = page_fetch_linked(t, pgno, PG_LEAF | PG_INTERNAL);
        if (pg == nullptr) return nullptr;
    }
    if (record) memo_record(t, pgno);
    return search_leaf(t, pg, key, exact);
}
