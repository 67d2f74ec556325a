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
        case PG_RINTERNAL:
            return RECORD_INTERNAL_ENTRY_SIZE;
        case PG_RLEAF:
            return record_leaf_entry_size(load32(e));
        default:
            std::abort();
    }
}

// Appends a copy of entry `from` of `src` to slot `slot` of `dst`.
void copy_entry(uint8_t *dst, unsigned slot, const uint8_t *src, unsigned from, uint32_t size) {
    const uint32_t upper = pg_free_upper(dst) - size;
    pg_set_free_upper(dst, upper);
    pg_set_slot(dst, slot, static_cast<uint16_t>(upper));
    std::memcpy(dst + upper, pg_entry(src, from), size);
}

// Sets up an empty page of h's kind.
void init_half(uint8_t *pg, uint32_t page_no, uint32_t page_size, uint32_t kind) {
    pg_init(pg, page_no, page_size, kind);
}

// Record count of a child of a record-number internal page.
uint32_t child_records(const uint8_t *child) {
    return pg_kind(child) == PG_RINTERNAL ? btree_count_records(child) : pg_entry_count(child);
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
    uint8_t *r = page_alloc(t, &rno);
    if (r == nullptr) return nullptr;
    init_half(r, rno, t->page_size, kind);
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
    init_half(scratch, pg_page_no(h), t->page_size, kind);
    pg_set_prev(scratch, pg_prev(h));
    pg_set_next(scratch, rno);

    uint8_t *neighbour = nullptr;
    if (pg_next(h) != INVALID_PGNO) {
        neighbour = mpool_fetch(t->pool, pg_next(h));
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
    uint8_t *l = page_alloc(t, &lno);
    if (l == nullptr) return nullptr;
    init_half(l, lno, t->page_size, kind);
    uint8_t *r = page_alloc(t, &rno);
    if (r == nullptr) {
        const int err = errno;
        page_free(t, l);
        errno = err;
        return nullptr;
    }
    init_half(r, rno, t->page_size, kind);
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
    // Entry 0 has no key: as entry 0 of the leftmost page of its level it
    // sorts below every key.
    uint32_t upper = t->page_size - internal_entry_size(0);
    pg_set_slot(root, 0, static_cast<uint16_t>(upper));
    store32(root + upper + ENT_KEY_SIZE, 0);
    ent_set_child(root + upper, pg_page_no(left));
    root[upper + ENT_FLAGS] = 0;

    const uint8_t *e0 = pg_entry(right, 0);
    const uint32_t ks = ent_key_size(e0);
    const uint32_t n = internal_entry_size(ks);
    upper -= n;
    uint8_t *e1 = root + upper;
    pg_set_slot(root, 1, static_cast<uint16_t>(upper));
    switch (pg_kind(root)) {
        case PG_LEAF: {
            const uint8_t flags = ent_flags(e0) & ENTRY_BIGKEY;
            store32(e1 + ENT_KEY_SIZE, ks);
            ent_set_child(e1, pg_page_no(right));
            e1[ENT_FLAGS] = flags;
            std::memcpy(e1 + ENT_KEY, ent_key(e0), ks);
            if (flags && btree_preserve_chain(t, oref_first_page(ent_key(e0))) != 0) return -1;
            break;
        }
        case PG_INTERNAL:
            std::memcpy(e1, e0, n);
            ent_set_child(e1, pg_page_no(right));
            break;
        default:
            std::abort();
    }
    pg_set_flags(root, (pg_flags(root) & ~PG_TYPE_MASK) | PG_INTERNAL);
    pg_set_free_lower(root, PAGE_HEADER_SIZE + 4);
    pg_set_free_upper(root, upper);
    return mpool_release(t->pool, root, BUF_DIRTY);
}

int btree_fill_root_counts(btree_state *t, uint8_t *root, const uint8_t *left,
                           const uint8_t *right) {
    uint32_t upper = t->page_size - RECORD_INTERNAL_ENTRY_SIZE;
    pg_set_slot(root, 0, static_cast<uint16_t>(upper));
    store32(root + upper, child_records(left));
    store32(root + upper + 4, pg_page_no(left));
    upper -= RECORD_INTERNAL_ENTRY_SIZE;
    pg_set_slot(root, 1, static_cast<uint16_t>(upper));
    store32(root + upper, child_records(right));
    store32(root + upper + 4, pg_page_no(right));
    pg_set_flags(root, (pg_flags(root) & ~PG_TYPE_MASK) | PG_RINTERNAL);
    pg_set_free_lower(root, PAGE_HEADER_SIZE + 4);
    pg_set_free_upper(root, upper);
    return mpool_release(t->pool, root, BUF_DIRTY);
}

int btree_split(btree_state *t, uint8_t *page, const db_item *key, const db_item *data,
                uint8_t entry_flags, uint32_t ilen, uint16_t skip, stack_entry *placed) {
    uint8_t *l = nullptr, *r = nullptr;
    uint8_t *g = divide(t, page, &l, &r, &skip, ilen);
    if (g == nullptr) {
        // The tree is unchanged. The caller may already have changed the page
        // (a replaced entry removed), so it goes back dirty.
        const int err = errno;
        mpool_release(t->pool, page, BUF_DIRTY);
        errno = err;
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
    const uint32_t upper = pg_free_upper(g) - ilen;
    pg_set_free_upper(g, upper);
    pg_set_slot(g, skip, static_cast<uint16_t>(upper));
    if (pg_kind(g) == PG_RLEAF) {
        uint8_t *e = g + upper;
        store32(e, data->size);
        e[4] = entry_flags;
        if (data->size != 0) std::memcpy(e + 5, data->data, data->size);
    } else {
        btree_write_leaf_entry(g + upper, key, data, entry_flags);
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
        const uint32_t ckind = pg_kind(r);
        const uint32_t want =
            (ckind == PG_RLEAF || ckind == PG_RINTERNAL) ? PG_RINTERNAL : PG_INTERNAL;
        if (pg_kind(parent) != want || up.index >= pg_entry_count(parent)) {
            errno = EINVAL;  // the path does not lead here: a damaged file
            return fail({}, {l, r, parent});
        }
        uint16_t pskip = static_cast<uint16_t>(up.index + 1);

        // The separator, built from entry 0 of the right child.
        const uint32_t rkind = pg_kind(r);
        const uint8_t *e0 = pg_entry(r, 0);
        uint32_t n = RECORD_INTERNAL_ENTRY_SIZE;
        uint32_t sep_size = 0;
        uint8_t sep_flags = 0;
        switch (rkind) {
            case PG_INTERNAL:
                n = internal_entry_size(ent_key_size(e0));
                break;
            case PG_LEAF: {
                sep_size = ent_key_size(e0);
                sep_flags = ent_flags(e0) & ENTRY_BIGKEY;
                n = internal_entry_size(sep_size);
                // Shorten to the leading bytes that sort it after the left
                // child's last key. Not when either key is on an overflow chain:
                // its stored bytes are a reference, not the key.
                const unsigned lcount = pg_entry_count(l);
                if (t->prefix != nullptr && sep_flags == 0 && lcount > 0 &&
                    (pg_prev(parent) != INVALID_PGNO || pskip > 1)) {
                    const uint8_t *last = pg_entry(l, lcount - 1);
                    if ((ent_flags(last) & ENTRY_BIGKEY) == 0) {
                        const db_item a{const_cast<uint8_t *>(ent_key(last)), ent_key_size(last)};
                        const db_item b{const_cast<uint8_t *>(ent_key(e0)), sep_size};
                        const uint32_t m = t->prefix(&a, &b);
                        if (m <= sep_size && internal_entry_size(m) < n) {
                            sep_size = m;
                            n = internal_entry_size(m);
                        }
                    }
                }
                break;
            }
            case PG_RINTERNAL:
            case PG_RLEAF:
                break;
            default:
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
            uint8_t *slots = parent + PAGE_HEADER_SIZE;
            const unsigned count = pg_entry_count(parent);
            std::memmove(slots + 2 * (pskip + 1), slots + 2 * pskip, 2 * (count - pskip));
            pg_set_free_lower(parent, pg_free_lower(parent) + 2);
        }

        const uint32_t sup = pg_free_upper(dest) - n;
        pg_set_free_upper(dest, sup);
        pg_set_slot(dest, pskip, static_cast<uint16_t>(sup));
        uint8_t *se = dest + sup;
        switch (rkind) {
            case PG_INTERNAL:
                std::memcpy(se, e0, n);
                ent_set_child(se, pg_page_no(r));
                break;
            case PG_LEAF:
                store32(se + ENT_KEY_SIZE, sep_size);
                ent_set_child(se, pg_page_no(r));
                se[ENT_FLAGS] = sep_flags;
                std::memcpy(se + ENT_KEY, ent_key(e0), sep_size);
                if (sep_flags && btree_preserve_chain(t, oref_first_page(ent_key(e0))) != 0)
                    return fail({l, r}, {parent, pl, pr});
                break;
            default: {
                // Record-number children: the entry before the new one leads to
                // the left child and gets its count too.
                uint8_t *before =
                    pskip > 0 ? pg_entry(dest, pskip - 1) : pg_entry(pl, pg_entry_count(pl) - 1u);
                store32(before, child_records(l));
                store32(before + 4, pg_page_no(l));
                store32(se, child_records(r));
                store32(se + 4, pg_page_no(r));
                break;
            }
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
