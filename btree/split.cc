// Page split: divides a full page in two, places the pending entry, and posts
// a separator for the new right page into the parent, dividing parents in turn
// up to the root. The root keeps page number 1: its entries move to two new
// pages and page 1 becomes an internal page over them.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "btree/btree_int.h"
#include "btree/page_edit.h"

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

// Sum of the record counts of the entries of a record-number internal page.
uint32_t count_records(const uint8_t *page) {
    uint32_t sum = 0;
    const unsigned n = pg_entry_count(page);
    for (unsigned i = 0; i < n; ++i) sum += load32(pg_entry(page, i));
    return sum;
}

// Record count of a child of a record-number internal page.
uint32_t child_records(const uint8_t *child) {
    return pg_kind(child) == PG_RINTERNAL ? count_records(child) : pg_entry_count(child);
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
    const uint8_t *first = pg_entry(right, 0);
    if (pg_kind(right) == PG_INTERNAL) {
        std::memcpy(at, first, internal_entry_size(key_size));
        ent_set_child(at, pg_page_no(right));
        return 0;
    }
    const uint8_t flags = ent_flags(first) & ENTRY_BIGKEY;
    store32(at + ENT_KEY_SIZE, key_size);
    ent_set_child(at, pg_page_no(right));
    at[ENT_FLAGS] = flags;
    std::memcpy(at + ENT_KEY, ent_key(first), key_size);
    return flags ? chain_preserve(t, oref_first_page(ent_key(first))) : 0;
}

// Key bytes of the separator for the right child `right` of `left`, to be
// posted at slot `skip` of `parent`: entry 0's whole stored key, or for a leaf
// child the leading bytes that the tree's prefix function says sort it after
// the left child's last key. Never shortened at slot 1 of the leftmost page of a level,
// nor when either key is on an overflow chain (its stored bytes are then a
// reference, not the key).
uint32_t separator_key_size(const btree_state *t, const uint8_t *parent, unsigned skip,
                            const uint8_t *left, const uint8_t *right) {
    const uint8_t *first = pg_entry(right, 0);
    const uint32_t whole = ent_key_size(first);
    const unsigned left_count = pg_entry_count(left);
    if (pg_kind(right) != PG_LEAF || t->prefix == nullptr || left_count == 0 ||
        (ent_flags(first) & ENTRY_BIGKEY) || (pg_prev(parent) == INVALID_PGNO && skip <= 1))
        return whole;
    const uint8_t *last = pg_entry(left, left_count - 1);
    if (ent_flags(last) & ENTRY_BIGKEY) return whole;
    const db_item last_key{const_cast<uint8_t *>(ent_key(last)), ent_key_size(last)};
    const db_item first_key{const_cast<uint8_t *>(ent_key(first)), whole};
    const uint32_t prefix_size = t->prefix(&last_key, &first_key);
    return prefix_size <= whole && internal_entry_size(prefix_size) < internal_entry_size(whole)
               ? prefix_size
               : whole;
}

// Finishes rewriting page 1 over its two new children, whose entries are
// placed: the page becomes `kind` with two slots and is released dirty.
int become_root(btree_state *t, uint8_t *root, uint32_t kind) {
    pg_set_flags(root, (pg_flags(root) & ~PG_TYPE_MASK) | kind);
    pg_set_free_lower(root, PAGE_HEADER_SIZE + 4);
    mpool_release(t->pool, root, BUF_DIRTY);
    return 0;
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

// Divides the full non-root page `page`: it keeps its number as the left half
// and a new right sibling is allocated (or, by the append rule, the page stays
// as it is and the new page gets only the open slot). *skip is the slot of the
// pending entry on entry and its slot on the yielded page on return. Returns
// the page that receives the pending entry, with *left and *right pinned; or
// null with errno, in which case the page is unchanged and still pinned and
// nothing else is held.
uint8_t *split_page(btree_state *t, uint8_t *page, uint8_t **left, uint8_t **right, uint16_t *skip,
                    uint32_t pending_size) {
    const uint32_t kind = pg_kind(page);
    uint32_t right_no = INVALID_PGNO;
    uint8_t *new_right = new_half(t, kind, &right_no);
    if (new_right == nullptr) return nullptr;
    pg_set_prev(new_right, pg_page_no(page));
    pg_set_next(new_right, pg_next(page));

    // Append rule: an entry after the last of the rightmost page starts a new
    // page alone, and the full page keeps all its entries.
    if (pg_next(page) == INVALID_PGNO && *skip == pg_entry_count(page)) {
        pg_set_next(page, right_no);
        pg_set_free_lower(new_right, PAGE_HEADER_SIZE + SLOT_SIZE);
        *skip = 0;
        *left = page;
        *right = new_right;
        return new_right;
    }

    // A page that failed to become part of the tree goes back to the free list.
    auto give_back = [&](int err) {
        page_free(t, new_right);
        errno = err;
        return nullptr;
    };
    // Zeroed: the unused middle of the page goes to the file as it is here.
    uint8_t *scratch = static_cast<uint8_t *>(std::calloc(1, t->page_size));
    if (scratch == nullptr) return give_back(errno);
    pg_init(scratch, pg_page_no(page), t->page_size, kind);
    pg_set_prev(scratch, pg_prev(page));
    pg_set_next(scratch, right_no);

    // The right neighbour will link back to the new right page: it must be
    // another page of the same kind that links back to `page` now (not the new
    // right page, which a damaged free list could have handed out), or the
    // relinking would spread the damage.
    uint8_t *neighbour = nullptr;
    if (pg_next(page) != INVALID_PGNO) {
        neighbour = page_fetch_linked(t, pg_next(page), kind);
        // A page linked to itself comes back as `page`, still pinned by the caller.
        if (neighbour != nullptr && (neighbour == new_right || neighbour == page ||
                                     pg_prev(neighbour) != pg_page_no(page))) {
            if (neighbour != new_right && neighbour != page) mpool_release(t->pool, neighbour, 0);
            neighbour = nullptr;
            errno = EINVAL;
        }
        if (neighbour == nullptr) {
            const int err = errno;
            std::free(scratch);
            return give_back(err);
        }
    }
    uint8_t *target = btree_partition(t, page, scratch, new_right, skip, pending_size);
    if (target == nullptr) {
        const int err = errno;
        if (neighbour != nullptr) mpool_release(t->pool, neighbour, 0);
        std::free(scratch);
        return give_back(err);
    }
    if (neighbour != nullptr) {
        pg_set_prev(neighbour, right_no);
        mpool_release(t->pool, neighbour, BUF_DIRTY);
    }
    std::memcpy(page, scratch, t->page_size);
    std::free(scratch);
    if (target == scratch) target = page;
    *left = page;
    *right = new_right;
    return target;
}

// The same for page 1: its entries move to two new pages, page 1 itself is
// left as it was (fill_root_keys rewrites it) and stays pinned.
uint8_t *split_root(btree_state *t, uint8_t *root, uint8_t **left, uint8_t **right, uint16_t *skip,
                    uint32_t pending_size) {
    const uint32_t kind = pg_kind(root);
    uint32_t left_no = INVALID_PGNO, right_no = INVALID_PGNO;
    uint8_t *new_left = new_half(t, kind, &left_no);
    if (new_left == nullptr) return nullptr;
    uint8_t *new_right = new_half(t, kind, &right_no);
    if (new_right == nullptr) {
        const int err = errno;
        page_free(t, new_left);
        errno = err;
        return nullptr;
    }
    pg_set_next(new_left, right_no);
    pg_set_prev(new_right, left_no);
    uint8_t *target = btree_partition(t, root, new_left, new_right, skip, pending_size);
    if (target == nullptr) {
        const int err = errno;
        page_free(t, new_right);
        page_free(t, new_left);
        errno = err;
        return nullptr;
    }
    *left = new_left;
    *right = new_right;
    return target;
}

// Divides `page`: page 1 through split_root, any other through split_page. A
// root split also forgets the remembered in-order position, since page 1 stops
// being a leaf.
uint8_t *divide(btree_state *t, uint8_t *page, uint8_t **left, uint8_t **right, uint16_t *skip,
                uint32_t pending_size) {
    if (pg_page_no(page) != ROOT_PGNO) return split_page(t, page, left, right, skip, pending_size);
    uint8_t *target = split_root(t, page, left, right, skip, pending_size);
    if (target != nullptr) t->insert_order = ORDER_NONE;
    return target;
}

// Rewrites page 1 as an internal page over `left` and `right` (the first key
// of `right` as its second separator) and releases it dirty. 0, or -1 when the
// separator's overflow chain cannot be marked (page 1 is then still pinned).
int fill_root_keys(btree_state *t, uint8_t *root, const uint8_t *left, const uint8_t *right) {
    const uint32_t kind = pg_kind(root);
    if (kind != PG_LEAF && kind != PG_INTERNAL) std::abort();
    pg_set_free_upper(root, t->page_size);
    // Entry 0 has no key: as entry 0 of the leftmost page of its level it
    // sorts below every key.
    uint8_t *lowest = btree_place_entry(root, 0, internal_entry_size(0));
    store32(lowest + ENT_KEY_SIZE, 0);
    ent_set_child(lowest, pg_page_no(left));
    lowest[ENT_FLAGS] = 0;
    // Entry 1: the whole first key of the right page, never shortened.
    const uint32_t key_size = ent_key_size(pg_entry(right, 0));
    uint8_t *separator = btree_place_entry(root, 1, internal_entry_size(key_size));
    if (write_separator(t, separator, right, key_size) != 0) return -1;
    return become_root(t, root, PG_INTERNAL);
}

// The same for a record-number tree: two record-count entries. Returns 0.
int fill_root_counts(btree_state *t, uint8_t *root, const uint8_t *left, const uint8_t *right) {
    pg_set_free_upper(root, t->page_size);
    write_count_entry(btree_place_entry(root, 0, RECORD_INTERNAL_ENTRY_SIZE), left);
    write_count_entry(btree_place_entry(root, 1, RECORD_INTERNAL_ENTRY_SIZE), right);
    return become_root(t, root, PG_RINTERNAL);
}

// Rewrites page 1 over the halves its entries went to: record-count entries
// for a record-number page, else keys. 0, or -1 with page 1 still pinned.
int fill_root(btree_state *t, uint8_t *root, const uint8_t *left, const uint8_t *right) {
    const uint32_t kind = pg_kind(root);
    if (kind == PG_RLEAF || kind == PG_RINTERNAL) return fill_root_counts(t, root, left, right);
    return fill_root_keys(t, root, left, right);
}

}  // namespace

uint8_t *btree_partition(btree_state *t, const uint8_t *page, uint8_t *left, uint8_t *right,
                         uint16_t *skip, uint32_t pending_size) {
    const uint32_t usable = t->page_size - PAGE_HEADER_SIZE;
    const uint32_t half = usable / 2;
    const unsigned count = pg_entry_count(page);
    const unsigned open_at = *skip;

    // First pass: how many slots the left page takes. It fills up to half the
    // usable page, goes on past it while the entries taken hold big keys (at
    // most three more) so big keys rarely become separators, and always leaves
    // the last entry to the right page.
    uint32_t used = 0;
    unsigned big_run = 0, next_entry = 0, taken = 0;
    while (next_entry < count) {
        uint32_t size = pending_size;
        bool big = false;
        if (taken != open_at) size = split_entry_size(page, next_entry, &big);
        if ((open_at <= taken && used + size + SLOT_SIZE >= usable) || next_entry == count - 1)
            break;
        if (taken != open_at) ++next_entry;
        used += size + SLOT_SIZE;
        if (used >= half) {
            if (big && big_run < 3) {
                ++big_run;
            } else {
                ++taken;
                break;
            }
        }
        ++taken;
    }
    const unsigned left_count = taken;
    const bool open_on_left = open_at < left_count;

    // The right page must hold the rest; only a damaged page can defeat that.
    uint32_t right_used = open_on_left ? 0 : pending_size + SLOT_SIZE;
    for (unsigned i = next_entry; i < count; ++i) {
        bool big;
        right_used += split_entry_size(page, i, &big) + SLOT_SIZE;
    }
    if (right_used > usable) {
        errno = EINVAL;
        return nullptr;
    }

    // Second pass: copy.
    for (unsigned i = 0, from = 0; i < left_count; ++i) {
        if (i == open_at) continue;
        bool big;
        copy_entry(left, i, page, from, split_entry_size(page, from, &big));
        ++from;
    }
    pg_set_free_lower(left, PAGE_HEADER_SIZE + SLOT_SIZE * left_count);

    // The open slot's place on the right page; past every slot when it is on the left.
    const unsigned open_at_right = open_on_left ? count + 1 : open_at - next_entry;
    unsigned slot = 0;
    for (unsigned i = next_entry; i < count; ++i, ++slot) {
        if (slot == open_at_right) ++slot;
        bool big;
        copy_entry(right, slot, page, i, split_entry_size(page, i, &big));
    }
    if (slot == open_at_right) ++slot;  // the open slot comes last
    pg_set_free_lower(right, PAGE_HEADER_SIZE + SLOT_SIZE * slot);

    // The cursor follows its record. Only leaves carry it.
    btree_cursor &cur = t->cursor;
    const uint32_t kind = pg_kind(page);
    if ((kind == PG_LEAF || kind == PG_RLEAF) && (cur.flags & CURSOR_INIT) &&
        cur.page_no == pg_page_no(page)) {
        const unsigned position = cur.index + (cur.index >= open_at ? 1u : 0u);
        if (position < left_count) {
            cur.page_no = pg_page_no(left);
            cur.index = static_cast<uint16_t>(position);
        } else {
            cur.page_no = pg_page_no(right);
            cur.index = static_cast<uint16_t>(position - left_count);
        }
    }

    if (open_on_left) return left;
    *skip = static_cast<uint16_t>(open_at - next_entry);
    return right;
}

int btree_split(btree_state *t, uint8_t *page, const db_item *key, const db_item *data,
                uint8_t entry_flags, uint32_t entry_size, uint16_t skip, stack_entry *placed) {
    memo_forget(t);
    uint8_t *left = nullptr, *right = nullptr;
    uint8_t *target = divide(t, page, &left, &right, &skip, entry_size);
    if (target == nullptr) {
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
    uint8_t *pending = btree_place_entry(target, skip, entry_size);
    if (pg_kind(target) == PG_RLEAF) {
        store32(pending, data->size);
        pending[4] = entry_flags;
        if (data->size != 0) std::memcpy(pending + 5, data->data, data->size);
    } else {
        btree_write_leaf_entry(pending, key, data, entry_flags);
    }
    if (placed != nullptr) *placed = stack_entry{pg_page_no(target), skip};

    if (pg_page_no(page) == ROOT_PGNO && fill_root(t, page, left, right) != 0)
        return fail({}, {left, right, page});

    // Post separators upward. `left` and `right` are the halves of the page
    // divided last.
    for (;;) {
        stack_entry parent_at;
        if (!stack_pop(t, &parent_at)) {
            release_pages(t, {left, right}, BUF_DIRTY);
            return 0;
        }
        uint8_t *parent = mpool_fetch(t->pool, parent_at.page_no);
        if (parent == nullptr) return fail({}, {left, right});
        const uint32_t child_kind = pg_kind(right);
        const uint32_t parent_kind =
            (child_kind == PG_RLEAF || child_kind == PG_RINTERNAL) ? PG_RINTERNAL : PG_INTERNAL;
        if (pg_kind(parent) != parent_kind || parent_at.index >= pg_entry_count(parent)) {
            errno = EINVAL;  // the path does not lead here: a damaged file
            return fail({}, {left, right, parent});
        }
        uint16_t parent_skip = static_cast<uint16_t>(parent_at.index + 1);

        // The separator, built from entry 0 of the right child:
        // `separator_size` bytes, with `key_size` key bytes when the children
        // are of the key-ordered kinds.
        uint32_t key_size = 0;
        uint32_t separator_size = RECORD_INTERNAL_ENTRY_SIZE;
        if (child_kind == PG_INTERNAL || child_kind == PG_LEAF) {
            key_size = separator_key_size(t, parent, parent_skip, left, right);
            separator_size = internal_entry_size(key_size);
        } else if (child_kind != PG_RINTERNAL && child_kind != PG_RLEAF) {
            std::abort();
        }

        // Make room in the parent, dividing it when it is full.
        uint8_t *parent_left = nullptr, *parent_right = nullptr;
        uint8_t *parent_target = parent;
        const bool divided = pg_free_space(parent) < separator_size + SLOT_SIZE;
        if (divided) {
            parent_target =
                divide(t, parent, &parent_left, &parent_right, &parent_skip, separator_size);
            if (parent_target == nullptr) return fail({left, right}, {parent});
        } else {
            btree_open_slot(parent, parent_skip);
        }

        uint8_t *separator = btree_place_entry(parent_target, parent_skip, separator_size);
        if (child_kind == PG_INTERNAL || child_kind == PG_LEAF) {
            if (write_separator(t, separator, right, key_size) != 0)
                return fail({left, right}, {parent, parent_left, parent_right});
        } else {
            // Record-number children: the entry before the new one leads to
            // the left child and gets its count too.
            uint8_t *before = parent_skip > 0
                                  ? pg_entry(parent_target, parent_skip - 1)
                                  : pg_entry(parent_left, pg_entry_count(parent_left) - 1u);
            write_count_entry(before, left);
            write_count_entry(separator, right);
        }

        if (!divided) {
            release_pages(t, {parent, left, right}, BUF_DIRTY);
            return 0;
        }
        if (parent_at.page_no == ROOT_PGNO && fill_root(t, parent, parent_left, parent_right) != 0)
            return fail({left, right}, {parent, parent_left, parent_right});
        release_pages(t, {left, right}, BUF_DIRTY);
        left = parent_left;
        right = parent_right;
    }
}
