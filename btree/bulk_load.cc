// Bottom-up build of an empty tree from records in key order: leaves filled
// one after the other, each new page of a level announced to the level above
// by a separator, the top level kept in page 1.
#include "btree/bulk_load.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "btree/btree_int.h"
#include "btree/page_edit.h"

namespace {

// Levels the search can walk: the parent stack's internal pages and the leaves.
constexpr unsigned MAX_LEVELS = PARENT_STACK_SIZE + 1;

// An entry waiting for its place on a level: a leaf entry (data set) or an
// internal entry leading to `child`. Its key and data are the bytes stored,
// overflow references where items moved.
struct pending_entry {
    db_item key;
    db_item data;
    bool leaf;
    uint8_t flags;
    uint32_t child;
    uint32_t size;
};

}  // namespace

struct bulk_loader {
    db_handle *db;
    btree_state *t;
    unsigned levels;            // levels built; level 0 holds the leaves
    uint8_t *page[MAX_LEVELS];  // rightmost page of each level, pinned; the top one is page 1
    bool stored;                // a record is stored: the last entry of page[0] is the last record
    bool failed;
    int error;  // errno of the failure
    // A copy of the last record's key when it went to an overflow chain, for
    // the order check (an on-page key is read from the leaf).
    uint8_t *big_key;
    uint32_t big_key_size;
    uint32_t big_key_capacity;
    // The overflow references of the record being added.
    uint8_t key_ref[OVERFLOW_REF_SIZE];
    uint8_t data_ref[OVERFLOW_REF_SIZE];
};

namespace {

// Marks the load failed with the current errno and cuts the handle off, as
// the tree may be half built. Returns -1.
int load_failed(bulk_loader *b) {
    b->failed = true;
    b->error = errno;
    btree_disable(b->db);
    errno = b->error;
    return -1;
}

// Releases the pages the loader holds, dirty, and frees it.
void release_all(bulk_loader *b) {
    for (unsigned i = 0; i < b->levels; ++i)
        if (b->page[i] != nullptr) mpool_release(b->t->pool, b->page[i], BUF_DIRTY);
    std::free(b->big_key);
    std::free(b);
}

// Writes `e` into the next slot of `pg`, which has room for it.
void append_entry(uint8_t *pg, const pending_entry &e) {
    const unsigned slot = pg_entry_count(pg);
    pg_set_free_lower(pg, pg_free_lower(pg) + SLOT_SIZE);
    uint8_t *at = btree_place_entry(pg, slot, e.size);
    if (e.leaf) {
        btree_write_leaf_entry(at, &e.key, &e.data, e.flags);
        return;
    }
    store32(at + ENT_KEY_SIZE, e.key.size);
    ent_set_child(at, e.child);
    at[ENT_FLAGS] = e.flags;
    if (e.key.size != 0) std::memcpy(at + ENT_KEY, e.key.data, e.key.size);
}

// Key bytes of the separator for a new leaf whose first entry is `first`,
// after the leaf whose last entry is `last`, to be appended to `parent`: as
// the split forms it, the leading bytes that the prefix function says sort the
// key after `last`, or the whole stored key at slot 1 of the leftmost page of
// a level, without a prefix function, or when either key is on a chain.
uint32_t leaf_separator_size(const btree_state *t, const uint8_t *parent, const uint8_t *last,
                             const db_item &first, uint8_t first_flags) {
    const uint32_t whole = first.size;
    if (t->prefix == nullptr || (first_flags & ENTRY_BIGKEY) || (ent_flags(last) & ENTRY_BIGKEY) ||
        (pg_prev(parent) == INVALID_PGNO && pg_entry_count(parent) <= 1))
        return whole;
    const db_item a{const_cast<uint8_t *>(ent_key(last)), ent_key_size(last)};
    const uint32_t m = t->prefix(&a, &first);
    return m <= whole && internal_entry_size(m) < internal_entry_size(whole) ? m : whole;
}

// The separator entry leading to `child`, whose entry 0 holds `key_size`
// leading bytes of key (the first entry's stored key) with its big-key mark.
pending_entry separator(const uint8_t *child, uint32_t key_size) {
    const uint8_t *e0 = pg_entry(child, 0);
    pending_entry s{};
    s.key = db_item{const_cast<uint8_t *>(ent_key(e0)), key_size};
    s.flags = ent_flags(e0) & ENTRY_BIGKEY;
    s.child = pg_page_no(child);
    s.size = internal_entry_size(key_size);
    return s;
}

// A fresh page of `kind` from the allocator, pinned, or null with errno.
uint8_t *new_page(btree_state *t, uint32_t kind) {
    uint32_t no = INVALID_PGNO;
    uint8_t *pg = page_alloc(t, &no);
    if (pg != nullptr) pg_init(pg, no, t->page_size, kind);
    return pg;
}

int add_to_level(bulk_loader *b, unsigned level, const pending_entry &e);

// Level `level`, the top one, has filled page 1: its content moves to a fresh
// page L, `e` starts the level's second page R, and page 1 becomes the single
// page of a new top level over L and R (entry 0 without a key, entry 1 the
// whole first key of R), as a root split leaves it. 0, or -1 with errno.
int raise_root(bulk_loader *b, unsigned level, const pending_entry &e) {
    btree_state *t = b->t;
    if (b->levels == MAX_LEVELS) return errno = EINVAL, -1;
    uint8_t *root = b->page[level];
    const uint32_t kind = pg_kind(root);
    uint8_t *l = new_page(t, kind);
    if (l == nullptr) return -1;
    uint8_t *r = new_page(t, kind);
    if (r == nullptr) {
        mpool_release(t->pool, l, 0);
        return -1;
    }
    const uint32_t lno = pg_page_no(l);
    std::memcpy(l, root, t->page_size);
    pg_set_page_no(l, lno);
    pg_set_next(l, pg_page_no(r));
    pg_set_prev(r, lno);
    append_entry(r, e);
    mpool_release(t->pool, l, BUF_DIRTY);

    pg_init(root, ROOT_PGNO, t->page_size, PG_INTERNAL);
    pending_entry first{};
    first.child = lno;
    first.size = internal_entry_size(0);
    append_entry(root, first);
    append_entry(root, separator(r, ent_key_size(pg_entry(r, 0))));
    b->page[level] = r;
    b->page[level + 1] = root;
    b->levels++;
    return 0;
}

// `e` does not fit on the full rightmost page P of `level`: a new page N
// after P starts with it, and a separator for N goes to the level above.
// 0, or -1 with errno.
int extend_level(bulk_loader *b, unsigned level, const pending_entry &e) {
    btree_state *t = b->t;
    if (level + 1 == b->levels) return raise_root(b, level, e);
    uint8_t *p = b->page[level];
    uint8_t *n = new_page(t, pg_kind(p));
    if (n == nullptr) return -1;
    pg_set_prev(n, pg_page_no(p));
    pg_set_next(p, pg_page_no(n));
    append_entry(n, e);
    // A leaf separator may be shortened against P's last key; an internal
    // page's separator is its entry 0 whole.
    uint32_t key_size = e.key.size;
    if (level == 0)
        key_size = leaf_separator_size(t, b->page[level + 1], pg_entry(p, pg_entry_count(p) - 1u),
                                       e.key, e.flags);
    mpool_release(t->pool, p, BUF_DIRTY);
    b->page[level] = n;
    return add_to_level(b, level + 1, separator(n, key_size));
}

// Appends `e` to `level`, starting a new page there when it does not fit.
// 0, or -1 with errno.
int add_to_level(bulk_loader *b, unsigned level, const pending_entry &e) {
    uint8_t *pg = b->page[level];
    if (pg_free_space(pg) >= e.size + SLOT_SIZE) {
        append_entry(pg, e);
        return 0;
    }
    return extend_level(b, level, e);
}

// Writes `item` to a new chain and points `out` at its reference in `ref`.
// 0, or -1 with errno.
int write_chain(btree_state *t, const db_item *item, uint8_t *ref, db_item *out) {
    uint32_t first = INVALID_PGNO;
    if (chain_write(t, item, &first) != 0) return -1;
    oref_store(ref, first, item->size);
    *out = db_item{ref, OVERFLOW_REF_SIZE};
    return 0;
}

// Compares `key` with the last record's key: its copy for a big key, else
// the bytes on the current leaf.
int compare_last(const bulk_loader *b, const db_item *key) {
    const uint8_t *leaf = b->page[0];
    const uint8_t *last = pg_entry(leaf, pg_entry_count(leaf) - 1u);
    db_item stored{const_cast<uint8_t *>(ent_key(last)), ent_key_size(last)};
    if (ent_flags(last) & ENTRY_BIGKEY) stored = db_item{b->big_key, b->big_key_size};
    return b->t->compare(key, &stored);
}

// Keeps a copy of a big key for the next order check. 0, or -1 with errno.
int remember_big_key(bulk_loader *b, const db_item *key) {
    if (b->big_key_capacity < key->size) {
        void *grown = std::realloc(b->big_key, key->size);
        if (grown == nullptr) return -1;
        b->big_key = static_cast<uint8_t *>(grown);
        b->big_key_capacity = key->size;
    }
    std::memcpy(b->big_key, key->data, key->size);
    b->big_key_size = key->size;
    return 0;
}

}  // namespace

int bulk_load_begin(db_handle *db, bulk_loader **out) {
    if (db == nullptr || out == nullptr || db->type != ACCESS_BTREE || db->put != btree_put)
        return errno = EINVAL, -1;
    btree_state *t = tree_of(db);
    btree_release_pinned(t);
    if ((t->flags & (TREE_RDONLY | TREE_RECNO)) || t->free_head != INVALID_PGNO ||
        mpool_page_count(t->pool) != ROOT_PGNO + 1)
        return errno = EINVAL, -1;
    uint8_t *root = page_fetch(t, ROOT_PGNO, PG_LEAF);
    if (root == nullptr) return -1;
    if (pg_entry_count(root) != 0) {
        mpool_release(t->pool, root, 0);
        return errno = EINVAL, -1;
    }
    auto *b = static_cast<bulk_loader *>(std::calloc(1, sizeof(bulk_loader)));
    if (b == nullptr) {
        mpool_release(t->pool, root, 0);
        return errno = ENOMEM, -1;
    }
    b->db = db;
    b->t = t;
    b->levels = 1;
    b->page[0] = root;
    // Nothing remembered about the empty tree may outlive the load.
    std::free(t->cursor.saved_key.data);
    t->cursor = btree_cursor{};
    t->insert_order = ORDER_NONE;
    memo_forget(t);
    t->flags |= TREE_MODIFIED | TREE_METADIRTY;
    t->flags &= ~TREE_RELAYOUT;
    *out = b;
    return 0;
}

int bulk_load_add(bulk_loader *b, const db_item *key, const db_item *data) {
    if (b->failed) return errno = b->error, -1;
    btree_state *t = b->t;
    if ((key->size != 0 && key->data == nullptr) || (data->size != 0 && data->data == nullptr)) {
        errno = EINVAL;
        return load_failed(b);
    }
    if (b->stored) {
        const int c = compare_last(b, key);
        if (c < 0 || (c == 0 && (t->flags & TREE_NODUPS))) return 1;
    }

    const entry_plan plan = plan_leaf_entry(t->ovfl_size, key->size, data->size);
    pending_entry e{*key, *data, true, plan.entry_flags, INVALID_PGNO, plan.entry_size};
    int rc = 0;
    if (plan.data_moves && plan.data_first) rc = write_chain(t, data, b->data_ref, &e.data);
    if (rc == 0 && plan.key_moves) rc = write_chain(t, key, b->key_ref, &e.key);
    if (rc == 0 && plan.data_moves && !plan.data_first)
        rc = write_chain(t, data, b->data_ref, &e.data);
    if (rc == 0 && plan.key_moves) rc = remember_big_key(b, key);
    if (rc != 0) return load_failed(b);

    uint8_t *leaf = b->page[0];
    if (pg_free_space(leaf) >= e.size + SLOT_SIZE) {
        append_entry(leaf, e);
    } else {
        // The record starts a leaf, so its key becomes a separator: a big
        // key's chain is then shared and must outlive the leaf entry.
        if (plan.key_moves && chain_preserve(t, oref_first_page(b->key_ref)) != 0)
            return load_failed(b);
        if (extend_level(b, 0, e) != 0) return load_failed(b);
    }
    b->stored = true;
    return 0;
}

int bulk_load_finish(bulk_loader *b) {
    if (b->failed) {
        const int err = b->error;
        bulk_load_abandon(b);
        errno = err;
        return -1;
    }
    btree_state *t = b->t;
    release_all(b);
    memo_forget(t);
    return 0;
}

void bulk_load_abandon(bulk_loader *b) {
    const int saved = errno;
    db_handle *db = b->db;
    release_all(b);
    btree_disable(db);
    errno = saved;
}
