// Page split: divides a full page in two, places the pending entry, and posts
// a separator for the new right page into the parent, dividing parents in turn
// up to the root. The root keeps page number 1: its entries move to two new
// pages and page 1 becomes an internal page over them.
#include "btree/split.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "btree/btree_int.h"

namespace {

// Size of entry i of `pg` as the split counts it, and whether it holds a big
// key. A page of no tree kind here means memory is corrupt: abort.
uint32_t split_entry_size(const uint8_t *pg, unsigned i, bool *big) {
    const uint8_t *e = pg_entry(pg, i);
    *big = false;
    switch (pg_kind(pg)) {
        case PG_INTERNAL:
            *big = (ent_flags(e) & ENTRY_BIGKEY) != 0;
            return internal_entry_size(ent_key_size(e));
        case PG_LEAF:
            *big = (ent_flags(e) & ENTRY_BIGKEY) != 0;
            return leaf_entry_size(ent_key_size(e), ent_data_size(e));
        case PG_RINTERNAL: return RECORD_INTERNAL_ENTRY_SIZE;
        case PG_RLEAF: return record_leaf_entry_size(load32(e));
        default: std::abort();
    }
}

// Appends a copy of entry `from` of `src` to slot `slot` of `dst`.
void copy_entry(uint8_t *dst, unsigned slot, const uint8_t *src, unsigned from, uint32_t size) {
    std::memcpy(btree_place_entry(dst, slot, size), pg_entry(src, from), size);
}

// Record count of a child of a record-number internal page.
uint32_t child_records(const uint8_t *child) {
    return pg_kind(child) == PG_RINTERNAL ? btree_count_records(child) : pg_entry_count(child);
}

// Writes a record-number internal entry at `at` leading to `child`.
void write_count_entry(uint8_t *at, const uint8_t *child) {
    store32(at, child_records(child));
    store32(at + 4, pg_page_no(child));
}

// Writes at `at` the separator that leads to `right`, from its entry 0: an
// internal child's entry whole, or the first `key_size` bytes of a leaf
// child's key with its big-key mark. A big key's chain is then shared with
// the separator and gets PG_PRESERVE. 0, or -1 with errno when that mark
// cannot be set (the separator is written).
int write_separator(btree_state *t, uint8_t *at, const uint8_t *right, uint32_t key_size) {
    const uint8_t *e0 = pg_entry(right, 0);
    if (pg_kind(right) == PG_INTERNAL) {
        std::memcpy(at, e0, internal_entry_size(key_size));
        ent_set_child(at, pg_page_no(right));
        return 0;
    }
    const uint8_t flags = ent_flags(e0) & ENTRY_BIGKEY;
    store32(at + ENT_KEY_SIZE, key_size);
    ent_set_child(at, pg_page_no(right));
    at[ENT_FLAGS] = flags;
    std::memcpy(at + ENT_KEY, ent_key(e0), key_size);
    return flags ? btree_preserve_chain(t, oref_first_page(ent_key(e0))) : 0;
}

// Key bytes of the separator for the right child `r` of `l`, to be posted at
// slot `skip` of `parent`: entry 0's whole stored key, or for a leaf child the
// leading bytes that the tree's prefix function says sort it after the left
// child's last key. Never shortened at slot 1 of the leftmost page of a level,
// nor when either key is on an overflow chain (its stored bytes are then a
// reference, not the key).
uint32_t separator_key_size(const btree_state *t, const uint8_t *parent, unsigned skip,
                            const uint8_t *l, const uint8_t *r) {
    const uint8_t *first = pg_entry(r, 0);
    const uint32_t whole = ent_key_size(first);
    const unsigned lcount = pg_entry_count(l);
    if (pg_kind(r) != PG_LEAF || t->prefix == nullptr || lcount == 0 ||
        (ent_flags(first) & ENTRY_BIGKEY) || (pg_prev(parent) == INVALID_PGNO && skip <= 1))
        return whole;
    const uint8_t *last = pg_entry(l, lcount - 1);
    if (ent_flags(last) & ENTRY_BIGKEY) return whole;
    const db_item a{const_cast<uint8_t *>(ent_key(last)), ent_key_size(last)};
    const db_item b{const_cast<uint8_t *>(ent_key(first)), whole};
    const uint32_t m = t->prefix(&a, &b);
    return m <= whole && internal_entry_size(m) < internal_entry_size(whole) ? m : whole;
}

// Finishes rewriting page 1 over its two new children, whose entries are
// placed: the page becomes `kind` with two slots and is released dirty.
int become_root(btree_state *t, uint8_t *root, uint32_t kind) {
    pg_set_flags(root, (pg_flags(root) & ~PG_TYPE_MASK) | kind);
    pg_set_free_lower(root, PAGE_HEADER_SIZE + 4);
    return mpool_release(t->pool, root, BUF_DIRTY);
}

// Releases every distinct non-null page of the list with `flags`.
void release_pages(btree_state *t, std::initializer_list<uint8_t *> pages, unsigned flags) {
    const uint8_t *done[8] = {};
    unsigned n = 0;
    for (uint8_t *p : pages) {
        if (p == nullptr) continue;
        bool seen = false;
        for (unsigned i = 0; i < n; ++i) seen = seen || done[i] == p;
        if (seen) continue;
        mpool_release(t->pool, p, flags);
        if (n < 8) done[n++] = p;
    }
}

// A new empty page of `kind` from the allocator, pinned, with its number in
// *page_no; or null with errno.
uint8_t *new_half(btree_state *t, uint32_t kind, uint32_t *page_no) {
    uint8_t *pg = page_alloc(t, page_no);
    if (pg != nullptr) pg_init(pg, *page_no, t->page_size, kind);
    return pg;
}

// Divides page h: page 1 through btree_split_root, any other through
// btree_split_page. A root split also forgets the remembered in-order
// position, since page 1 stops being a leaf.
uint8_t *divide(btree_state *t, uint8_t *h, uint8_t **left, uint8_t **right, uint16_t *skip,
                uint32_t ilen) {
    if (pg_page_no(h) != ROOT_PGNO) return btree_split_page(t, h, left, right, skip, ilen);
    uint8_t *g = btree_split_root(t, h, left, right, skip, ilen);
    if (g != nullptr) t->insert_order = ORDER_NONE;
    return g;
}

// Rewrites page 1 over the halves its entries went to: record-count entries
// for a record-number page, else keys. 0, or -1 with page 1 still pinned.
int fill_root(btree_state *t, uint8_t *root, const uint8_t *left, const uint8_t *right) {
    const uint32_t kind = pg_kind(root);
    if (kind == PG_RLEAF || kind == PG_RINTERNAL)
        return btree_fill_root_counts(t, root, left, right);
    return btree_fill_root_keys(t, root, left, right);
}

}  // namespace

uint32_t btree_count_records(const uint8_t *page) {
    uint32_t sum = 0;
    const unsigned n = pg_entry_count(page);
    for (unsigned i = 0; i < n; ++i) sum += load32(pg_entry(page, i));
    return sum;
}

int btree_preserve_chain(btree_state *t, uint32_t page_no) {
    uint8_t *pg = mpool_fetch(t->pool, page_no);
    if (pg == nullptr) return -1;
    pg_set_flags(pg, pg_flags(pg) | PG_PRESERVE);
    return mpool_release(t->pool, pg, BUF_DIRTY);
}

uint8_t *btree_partition(btree_state *t, const uint8_t *h, uint8_t *left, uint8_t *right,
                         uint16_t *skip, uint32_t ilen) {
    const uint32_t full = t->page_size - PAGE_HEADER_SIZE;
    const uint32_t half = full / 2;
    const unsigned top = pg_entry_count(h);
    const unsigned sk = *skip;

    // First pass: how many slots the left page takes. It fills up to half the
    // usable page, goes on past it while the entries taken hold big keys (at
    // most three more) so big keys rarely become separators, and always leaves
    // h's last entry to the right page.
    uint32_t used = 0;
    unsigned big_run = 0, next = 0, off = 0;
    while (next < top) {
        uint32_t size = ilen;
        bool big = false;
        if (off != sk) size = split_entry_size(h, next, &big);
        if ((sk <= off && used + size + 2 >= full) || next == top - 1) break;
        if (off != sk) ++next;
        used += size + 2;
        if (used >= half) {
            if (big && big_run < 3) {
                ++big_run;
            } else {
                ++off;
                break;
            }
        }
        ++off;
    }
    const unsigned nleft = off;
    const bool open_left = sk < nleft;

    // The right page must hold the rest; only a damaged page can defeat that.
    uint32_t right_used = open_left ? 0 : ilen + 2;
    for (unsigned i = next; i < top; ++i) {
        bool big;
        right_used += split_entry_size(h, i, &big) + 2;
    }
    if (right_used > full) {
        errno = EINVAL;
        return nullptr;
    }

    // Second pass: copy.
    for (unsigned i = 0, from = 0; i < nleft; ++i) {
        if (i == sk) continue;
        bool big;
        copy_entry(left, i, h, from, split_entry_size(h, from, &big));
        ++from;
    }
    pg_set_free_lower(left, PAGE_HEADER_SIZE + 2 * nleft);

    const unsigned open_right = open_left ? top + 1 : sk - next;  // none when open_left
    unsigned slot = 0;
    for (unsigned i = next; i < top; ++i, ++slot) {
        if (slot == open_right) ++slot;
        bool big;
        copy_entry(right, slot, h, i, split_entry_size(h, i, &big));
    }
    if (slot == open_right) ++slot;  // the open slot comes last
    pg_set_free_lower(right, PAGE_HEADER_SIZE + 2 * slot);

    // The cursor follows its record. Only leaves carry it.
    btree_cursor &cur = t->cursor;
    const uint32_t kind = pg_kind(h);
    if ((kind == PG_LEAF || kind == PG_RLEAF) && (cur.flags & CURSOR_INIT) &&
        cur.page_no == pg_page_no(h)) {
        const unsigned c = cur.index + (cur.index >= sk ? 1u : 0u);
        if (c < nleft) {
            cur.page_no = pg_page_no(left);
            cur.index = static_cast<uint16_t>(c);
        } else {
            cur.page_no = pg_page_no(right);
            cur.index = static_cast<uint16_t>(c - nleft);
        }
    }

    if (open_left) return left;
    *skip = static_cast<uint16_t>(sk - next);
    return right;
}

uint8_t *btree_split_page(btree_state *t, uint8_t *h, uint8_t **left, uint8_t **right,
                          uint16_t *skip, uint32_t ilen) {
    const uint32_t kind = pg_kind(h);
    uint32_t rno = INVALID_PGNO;
    uint8_t *r = new_half(t, kind, &rno);
    if (r == nullptr) return nullptr;
    pg_set_prev(r, pg_page_no(h));
    pg_set_next(r, pg_next(h));

    // Append rule: an entry after the last of the rightmost page starts a new
    // page alone, and h keeps all its entries.
    if (pg_next(h) == INVALID_PGNO && *skip == pg_entry_count(h)) {
        pg_set_next(h, rno);
        pg_set_free_lower(r, PAGE_HEADER_SIZE + 2);
        *skip = 0;
        *left = h;
        *right = r;
        return r;
    }

    // A page that failed to become part of the tree goes back to the free list.
    auto give_back = [&](int err) {
        page_free(t, r);
        errno = err;
        return nullptr;
    };
    uint8_t *scratch = static_cast<uint8_t *>(std::malloc(t->page_size));
    if (scratch == nullptr) return give_back(errno);
    pg_init(scratch, pg_page_no(h), t->page_size, kind);
    pg_set_prev(scratch, pg_prev(h));
    pg_set_next(scratch, rno);

    // The right neighbour will link back to r: it must be another page of the
    // same kind that links back to h now (not r, which a damaged free list
    // could have handed out), or the relinking would spread the damage.
    uint8_t *neighbour = nullptr;
    if (pg_next(h) != INVALID_PGNO) {
        neighbour = page_fetch_linked(t, pg_next(h), kind);
        // A page linked to itself comes back as h, still pinned by the caller.
        if (neighbour != nullptr &&
            (neighbour == r || neighbour == h || pg_prev(neighbour) != pg_page_no(h))) {
            if (neighbour != r && neighbour != h) mpool_release(t->pool, neighbour, 0);
            neighbour = nullptr;
            errno = EINVAL;
        }
        if (neighbour == nullptr) {
            const int err = errno;
            std::free(scratch);
            return give_back(err);
        }
    }
    uint8_t *g = btree_partition(t, h, scratch, r, skip, ilen);
    if (g == nullptr) {
        const int err = errno;
        if (neighbour != nullptr) mpool_release(t->pool, neighbour, 0);
        std::free(scratch);
        return give_back(err);
    }
    if (neighbour != nullptr) {
        pg_set_prev(neighbour, rno);
        mpool_release(t->pool, neighbour, BUF_DIRTY);
    }
    std::memcpy(h, scratch, t->page_size);
    std::free(scratch);
    if (g == scratch) g = h;
    *left = h;
    *right = r;
    return g;
}

uint8_t *btree_split_root(btree_state *t, uint8_t *root, uint8_t **left, uint8_t **right,
                          uint16_t *skip, uint32_t ilen) {
    const uint32_t kind = pg_kind(root);
    uint32_t lno = INVALID_PGNO, rno = INVALID_PGNO;
    uint8_t *l = new_half(t, kind, &lno);
    if (l == nullptr) return nullptr;
    uint8_t *r = new_half(t, kind, &rno);
    if (r == nullptr) {
        const int err = errno;
        page_free(t, l);
        errno = err;
        return nullptr;
    }
    pg_set_next(l, rno);
    pg_set_prev(r, lno);
    uint8_t *g = btree_partition(t, root, l, r, skip, ilen);
    if (g == nullptr) {
        const int err = errno;
        page_free(t, r);
        page_free(t, l);
        errno = err;
        return nullptr;
    }
    *left = l;
    *right = r;
    return g;
}

int btree_fill_root_keys(btree_state *t, uint8_t *root, const uint8_t *left, const uint8_t *right) {
    const uint32_t kind = pg_kind(root);
    if (kind != PG_LEAF && kind != PG_INTERNAL) std::abort();
    pg_set_free_upper(root, t->page_size);
    // Entry 0 has no key: as entry 0 of the leftmost page of its level it
    // sorts below every key.
    uint8_t *e0 = btree_place_entry(root, 0, internal_entry_size(0));
    store32(e0 + ENT_KEY_SIZE, 0);
    ent_set_child(e0, pg_page_no(left));
    e0[ENT_FLAGS] = 0;
    // Entry 1: the whole first key of the right page, never shortened.
    const uint32_t ks = ent_key_size(pg_entry(right, 0));
    uint8_t *e1 = btree_place_entry(root, 1, internal_entry_size(ks));
    if (write_separator(t, e1, right, ks) != 0) return -1;
    return become_root(t, root, PG_INTERNAL);
}

int btree_fill_root_counts(btree_state *t, uint8_t *root, const uint8_t *left,
                           const uint8_t *right) {
    pg_set_free_upper(root, t->page_size);
    write_count_entry(btree_place_entry(root, 0, RECORD_INTERNAL_ENTRY_SIZE), left);
    write_count_entry(btree_place_entry(root, 1, RECORD_INTERNAL_ENTRY_SIZE), right);
    return become_root(t, root, PG_RINTERNAL);
}

int btree_split(btree_state *t, uint8_t *page, const db_item *key, const db_item *data,
                uint8_t entry_flags, uint32_t ilen, uint16_t skip, stack_entry *placed) {
    memo_forget(t);
    uint8_t *l = nullptr, *r = nullptr;
    uint8_t *g = divide(t, page, &l, &r, &skip, ilen);
    if (g == nullptr) {
        // The tree is unchanged. The caller may already have changed the page
        // (a replaced entry removed), so it goes back dirty.
        mpool_release(t->pool, page, BUF_DIRTY);
        return -1;
    }

    // Once the first division is done, a failure leaves the tree half
    // changed: the handle is cut off from everything but close.
    auto fail = [&](std::initializer_list<uint8_t *> dirty,
                    std::initializer_list<uint8_t *> clean) {
        const int err = errno;
        release_pages(t, dirty, BUF_DIRTY);
        release_pages(t, clean, 0);
        btree_disable(t->handle);
        errno = err;
        return -1;
    };

    // The pending entry.
    uint8_t *pending = btree_place_entry(g, skip, ilen);
    if (pg_kind(g) == PG_RLEAF) {
        uint8_t *e = pending;
        store32(e, data->size);
        e[4] = entry_flags;
        if (data->size != 0) std::memcpy(e + 5, data->data, data->size);
    } else {
        btree_write_leaf_entry(pending, key, data, entry_flags);
    }
    if (placed != nullptr) *placed = stack_entry{pg_page_no(g), skip};

    if (pg_page_no(page) == ROOT_PGNO && fill_root(t, page, l, r) != 0)
        return fail({}, {l, r, page});

    // Post separators upward. l and r are the halves of the page divided last.
    for (;;) {
        stack_entry up;
        if (!stack_pop(t, &up)) {
            release_pages(t, {l, r}, BUF_DIRTY);
            return 0;
        }
        uint8_t *parent = mpool_fetch(t->pool, up.page_no);
        if (parent == nullptr) return fail({}, {l, r});
        const uint32_t rkind = pg_kind(r);
        const uint32_t want =
            (rkind == PG_RLEAF || rkind == PG_RINTERNAL) ? PG_RINTERNAL : PG_INTERNAL;
        if (pg_kind(parent) != want || up.index >= pg_entry_count(parent)) {
            errno = EINVAL;  // the path does not lead here: a damaged file
            return fail({}, {l, r, parent});
        }
        uint16_t pskip = static_cast<uint16_t>(up.index + 1);

        // The separator, built from entry 0 of the right child: n bytes, with
        // key_size key bytes when the children are of the key-ordered kinds.
        uint32_t key_size = 0;
        uint32_t n = RECORD_INTERNAL_ENTRY_SIZE;
        if (rkind == PG_INTERNAL || rkind == PG_LEAF) {
            key_size = separator_key_size(t, parent, pskip, l, r);
            n = internal_entry_size(key_size);
        } else if (rkind != PG_RINTERNAL && rkind != PG_RLEAF) {
            std::abort();
        }

        // Make room in the parent, dividing it when it is full.
        uint8_t *pl = nullptr, *pr = nullptr;
        uint8_t *dest = parent;
        const bool divided = pg_free_space(parent) < n + 2;
        if (divided) {
            dest = divide(t, parent, &pl, &pr, &pskip, n);
            if (dest == nullptr) return fail({l, r}, {parent});
        } else {
            btree_open_slot(parent, pskip);
        }

        uint8_t *se = btree_place_entry(dest, pskip, n);
        if (rkind == PG_INTERNAL || rkind == PG_LEAF) {
            if (write_separator(t, se, r, key_size) != 0) return fail({l, r}, {parent, pl, pr});
        } else {
            // Record-number children: the entry before the new one leads to
            // the left child and gets its count too.
            uint8_t *before =
                pskip > 0 ? pg_entry(dest, pskip - 1) : pg_entry(pl, pg_entry_count(pl) - 1u);
            write_count_entry(before, l);
            write_count_entry(se, r);
        }

        if (!divided) {
            release_pages(t, {parent, l, r}, BUF_DIRTY);
            return 0;
        }
        if (up.page_no == ROOT_PGNO && fill_root(t, parent, pl, pr) != 0)
            return fail({l, r}, {parent, pl, pr});
        release_pages(t, {l, r}, BUF_DIRTY);
        l = pl;
        r = pr;
    }
}
