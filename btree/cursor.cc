// The tree's one cursor: placing it on the first or last record or on the
// first record at or after a key, and stepping it along the leaf chain.
#include <cerrno>
#include <cstdlib>

#include "btree/btree_int.h"

namespace {

// Pages read ahead by a walk that meets its next leaf right beside the last.
constexpr uint32_t READ_AHEAD = 32;

// Fetches the leaf that a sibling link names, to land on one of its entries.
// Returns it pinned, or null with errno (EINVAL for a page that is not a leaf
// with entries).
uint8_t *fetch_sibling_leaf(btree_state *t, uint32_t pgno) {
    uint8_t *pg = page_fetch_linked(t, pgno, PG_LEAF);
    if (pg != nullptr && pg_entry_count(pg) == 0) {  // only the root is ever an empty leaf
        mpool_release(t->pool, pg, 0);
        errno = EINVAL;
        return nullptr;
    }
    return pg;
}

// Releases `leaf` and lands on the near edge entry of its neighbour (dir +1:
// the first entry of next_page; -1: the last entry of prev_page). The
// neighbour must link back to `leaf`, and the steps of one walk cannot
// outnumber the pages of the file: a damaged chain fails at once, a cycle of
// consistent links at the latest when the count runs out. 0 with the
// neighbour pinned in *out; 1 at the end of the leaf chain; -1 with errno
// (EINVAL for damage).
int step_to_neighbour(btree_state *t, uint8_t *leaf, int dir, page_pos *out) {
    const uint32_t from = pg_page_no(leaf);
    const uint32_t pgno = dir > 0 ? pg_next(leaf) : pg_prev(leaf);
    mpool_release(t->pool, leaf, 0);
    if (pgno == INVALID_PGNO) return 1;
    btree_cursor &c = t->cursor;
    if (c.step_dir != dir) {
        c.step_dir = static_cast<int8_t>(dir);
        c.leaf_steps = 0;
    }
    if (++c.leaf_steps > mpool_page_count(t->pool)) return errno = EINVAL, -1;
    // Leaves that follow each other in the file (a loaded or compacted tree,
    // much of a sorted one) are read ahead in one call.
    if (pgno == (dir > 0 ? from + 1 : from - 1) && !mpool_is_cached(t->pool, pgno))
        mpool_prefetch(t->pool, dir > 0 ? pgno : (pgno > READ_AHEAD ? pgno - READ_AHEAD + 1 : 1),
                       READ_AHEAD);
    uint8_t *pg = fetch_sibling_leaf(t, pgno);
    if (pg == nullptr) return -1;
    if ((dir > 0 ? pg_prev(pg) : pg_next(pg)) != from) {
        mpool_release(t->pool, pg, 0);
        return errno = EINVAL, -1;
    }
    *out = {pg, static_cast<uint16_t>(dir > 0 ? 0 : pg_entry_count(pg) - 1)};
    return 0;
}

// Descends from the root along the first (last = false) or last entry of every
// level. 0 with the leaf position in *out, 1 for an empty tree, -1 with errno.
int seek_edge(btree_state *t, page_pos *out, bool last) {
    uint32_t pgno = ROOT_PGNO;
    // A consistent tree is never deeper than the parent stack can record; the
    // bound also stops a cycle of child links in a damaged file.
    for (int depth = 0; depth <= PARENT_STACK_SIZE; ++depth) {
        uint8_t *pg = depth == 0 ? page_fetch(t, pgno, PG_LEAF | PG_INTERNAL)
                                 : page_fetch_linked(t, pgno, PG_LEAF | PG_INTERNAL);
        if (pg == nullptr) return -1;
        const uint16_t count = pg_entry_count(pg);
        if (count == 0) {  // a leaf: only the root of an empty tree is empty
            mpool_release(t->pool, pg, 0);
            if (depth == 0) return 1;
            errno = EINVAL;
            return -1;
        }
        const uint16_t idx = last ? static_cast<uint16_t>(count - 1) : 0;
        if (pg_kind(pg) == PG_LEAF) {
            out->page = pg;
            out->index = idx;
            return 0;
        }
        pgno = ent_child(pg_entry(pg, idx));
        mpool_release(t->pool, pg, 0);
    }
    errno = EINVAL;
    return -1;
}

// First record whose key is >= `key`: 0 with its leaf pinned in *out, 1 when
// every key is smaller, -1 with errno (nothing pinned unless 0).
int seek_first(btree_state *t, const db_item *key, page_pos *out) {
    int exact;
    page_pos *found = btree_search(t, key, &exact);
    if (found == nullptr) return -1;
    page_pos e = *found;

    if (!exact) {
        if (e.index < pg_entry_count(e.page)) {
            *out = e;
            return 0;
        }
        return step_to_neighbour(t, e.page, 1, out);
    }
    if (t->flags & TREE_NODUPS) {
        *out = e;
        return 0;
    }

    // Walk back to the first equal record. `save` is the earliest equal
    // record found so far (its leaf pinned), `h` the leaf being examined.
    page_pos save = e;
    uint8_t *h = e.page;
    // Each leaf is visited at most once in a consistent tree; the bound stops
    // a cycle of sibling links in a damaged file.
    uint32_t leaves = 0;
    const uint32_t max_leaves = mpool_page_count(t->pool);
    auto fail = [&]() {
        if (h != nullptr && h != save.page) mpool_release(t->pool, h, 0);
        mpool_release(t->pool, save.page, 0);
        return -1;
    };
    for (;;) {
        if (e.page != save.page) {
            mpool_release(t->pool, save.page, 0);
            save = e;
        } else {
            save.index = e.index;
        }
        if (e.index == 0) {
            const uint32_t prev = pg_prev(h);
            const uint32_t here = pg_page_no(h);
            if (prev == INVALID_PGNO) break;
            if (h != save.page) mpool_release(t->pool, h, 0);
            h = nullptr;
            if (++leaves > max_leaves) {
                errno = EINVAL;
                return fail();
            }
            uint8_t *pg = fetch_sibling_leaf(t, prev);
            if (pg == nullptr) return fail();
            // A leaf linked back to itself, or one whose neighbour does not
            // link back to it.
            if (pg == save.page || pg_next(pg) != here) {
                if (pg != save.page) mpool_release(t->pool, pg, 0);
                errno = EINVAL;
                return fail();
            }
            h = pg;
            e = {h, pg_entry_count(h)};
        }
        --e.index;
        int c = btree_compare_entry(t, key, &e);
        if (c == ERROR_COMPARE) return fail();
        if (c != 0) break;
    }
    if (h != save.page) mpool_release(t->pool, h, 0);
    *out = save;
    return 0;
}

// The positioning part of sequence (OP_CURSOR, OP_FIRST, OP_LAST, and OP_NEXT
// or OP_PREV on an unplaced cursor). 0 with the record's leaf pinned in *out,
// 1 none, -1 with errno (EINVAL for an empty OP_CURSOR key); nothing pinned
// unless 0.
int seq_start(btree_state *t, page_pos *out, const db_item *key, int flags) {
    switch (flags) {
        case OP_CURSOR:
            if (key == nullptr || key->data == nullptr || key->size == 0) {
                errno = EINVAL;
                return -1;
            }
            return seek_first(t, key, out);
        case OP_FIRST:
        case OP_NEXT: return seek_edge(t, out, false);
        case OP_LAST:
        case OP_PREV: return seek_edge(t, out, true);
        default: errno = EINVAL; return -1;
    }
}

// One step of a placed cursor (OP_NEXT or OP_PREV), honouring the marks that
// deletion left. `held` is the cursor's leaf when the caller holds it pinned
// (its pin passes to this step), else null. Results as seq_start; the cursor
// is not moved here.
int seq_step(btree_state *t, page_pos *out, int flags, uint8_t *held) {
    btree_cursor &c = t->cursor;
    if (c.flags & CURSOR_ACQUIRE) return seek_first(t, &c.saved_key, out);

    // The cursor's leaf is the root when the whole tree is one leaf.
    uint8_t *pg = held != nullptr ? held : page_fetch(t, c.page_no, PG_LEAF);
    if (pg == nullptr) return -1;
    if (c.index >= pg_entry_count(pg)) {  // the cursor cannot stand beyond its leaf
        mpool_release(t->pool, pg, 0);
        errno = EINVAL;
        return -1;
    }

    // A record that deletion moved the cursor onto is returned by the first
    // step in the direction it was moved.
    const bool forward = flags == OP_NEXT;
    const uint8_t moved = forward ? CURSOR_AFTER : CURSOR_BEFORE;
    if (c.flags & moved) {
        c.flags = static_cast<uint8_t>(c.flags & ~(CURSOR_AFTER | CURSOR_BEFORE));
        *out = {pg, c.index};
        return 0;
    }
    if (forward ? c.index + 1 < pg_entry_count(pg) : c.index > 0) {
        *out = {pg, static_cast<uint16_t>(forward ? c.index + 1 : c.index - 1)};
        return 0;
    }
    return step_to_neighbour(t, pg, forward ? 1 : -1, out);
}

// Every other call of btree_sequence: places or steps the cursor through the
// pool and hands the record out. Kept apart so the common step stays small.
[[gnu::noinline]] int sequence_general(btree_state *t, db_item *key, db_item *data, int flags) {
    const btree_cursor &c = t->cursor;
    // A step from the record handed out last starts on the leaf still pinned
    // for it, rather than releasing it and fetching it again.
    uint8_t *held = nullptr;
    if ((flags == OP_NEXT || flags == OP_PREV) && t->pinned_page != nullptr &&
        (c.flags & (CURSOR_INIT | CURSOR_ACQUIRE)) == CURSOR_INIT &&
        pg_page_no(t->pinned_page) == c.page_no) {
        held = t->pinned_page;
        t->pinned_page = nullptr;
    }
    btree_release_pinned(t);

    page_pos pos;
    int status;
    switch (flags) {
        case OP_NEXT:
        case OP_PREV:
            if (t->cursor.flags & CURSOR_INIT) {
                status = seq_step(t, &pos, flags, held);
                break;
            }
            [[fallthrough]];
        case OP_CURSOR:
        case OP_FIRST:
        case OP_LAST:
            t->cursor.leaf_steps = 0;
            t->cursor.step_dir = 0;
            status = seq_start(t, &pos, key, flags);
            break;
        default: errno = EINVAL; return -1;
    }
    if (status != 0) return status;

    btree_cursor_place(t, pg_page_no(pos.page), pos.index);
    status = btree_return_pair(t, &pos, key, &t->return_key, data, &t->return_data, 0);
    if (t->flags & TREE_NOPIN)
        mpool_release(t->pool, pos.page, 0);
    else
        t->pinned_page = pos.page;
    return status;
}

}  // namespace

void btree_cursor_place(btree_state *t, uint32_t page_no, uint16_t index) {
    btree_cursor &c = t->cursor;
    if (c.saved_key.data != nullptr) {
        std::free(c.saved_key.data);
        c.saved_key.data = nullptr;
        c.saved_key.size = 0;
    }
    c.page_no = page_no;
    c.index = index;
    c.flags = static_cast<uint8_t>((c.flags & ~(CURSOR_ACQUIRE | CURSOR_AFTER | CURSOR_BEFORE)) |
                                   CURSOR_INIT);
}

int btree_sequence(db_handle *db, db_item *key, db_item *data, int flags) {
    btree_state *t = tree_of(db);
    btree_cursor &c = t->cursor;
    // The common step of a scan: the next record lies on the leaf still pinned
    // for the last one and keeps both items in the page (no entry flag set).
    // The leaf was checked whole when read, so its entries can be handed out
    // as they stand.
    uint8_t *pinned = t->pinned_page;
    if (flags == OP_NEXT && pinned != nullptr && (c.flags & CURSOR_STATE) == CURSOR_INIT &&
        pg_page_no(pinned) == c.page_no && c.index + 1u < pg_entry_count(pinned)) {
        uint8_t *e = pg_entry(pinned, c.index + 1u);
        if (ent_flags(e) == 0) {
            c.index = static_cast<uint16_t>(c.index + 1u);
            if (key != nullptr) *key = {ent_key(e), ent_key_size(e)};
            if (data != nullptr) *data = {ent_data(e), ent_data_size(e)};
            return 0;
        }
    }
    return sequence_general(t, key, data, flags);
}
