// The free-page list: freed pages go to the head of a singly linked list whose
// head is the meta record's free_head; allocation takes the head first and
// extends the file only when the list is empty.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "btree/btree_int.h"

namespace {

// The set of pages taken by page_alloc and not freed since (btree_state::taken).
bool is_taken(const btree_state *t, uint32_t no) {
    return no / 8 < t->taken_bytes && (t->taken[no / 8] >> (no % 8) & 1) != 0;
}

// Grows the set to hold page `no`. 0, or -1 with ENOMEM.
int room_for(btree_state *t, uint32_t no) {
    if (no / 8 < t->taken_bytes) return 0;
    uint64_t want = uint64_t{t->taken_bytes} * 2;
    if (want < no / 8 + 1) want = no / 8 + 1;
    if (want < 64) want = 64;
    auto *grown = static_cast<uint8_t *>(std::realloc(t->taken, want));
    if (grown == nullptr) return errno = ENOMEM, -1;
    std::memset(grown + t->taken_bytes, 0, want - t->taken_bytes);
    t->taken = grown;
    t->taken_bytes = static_cast<uint32_t>(want);
    return 0;
}

// Adds page `no` to the set (room_for made it big enough).
void mark_taken(btree_state *t, uint32_t no) {
    if (no / 8 < t->taken_bytes)
        t->taken[no / 8] = static_cast<uint8_t>(t->taken[no / 8] | 1u << (no % 8));
}

void clear_taken(btree_state *t, uint32_t no) {
    if (no / 8 < t->taken_bytes)
        t->taken[no / 8] = static_cast<uint8_t>(t->taken[no / 8] & ~(1u << (no % 8)));
}

// True when `pg` may be what freeing left: no prev_page, and no records on a
// leaf (only empty leaves are freed) nor more than the last entry on an
// internal page. Anything else is in use, named by a damaged list.
bool may_be_free(const uint8_t *pg) {
    if (pg_prev(pg) != INVALID_PGNO) return false;
    switch (pg_kind(pg)) {
        case PG_LEAF: return pg_entry_count(pg) == 0;
        case PG_INTERNAL: return pg_entry_count(pg) <= 1;
        default: return true;
    }
}

}  // namespace

int page_free(btree_state *t, uint8_t *page) {
    clear_taken(t, pg_page_no(page));
    pg_set_prev(page, INVALID_PGNO);
    pg_set_next(page, t->free_head);
    t->free_head = pg_page_no(page);
    t->flags |= TREE_METADIRTY;
    t->insert_order = ORDER_NONE;
    memo_forget(t);
    mpool_release(t->pool, page, BUF_DIRTY);
    return 0;
}

uint8_t *page_alloc(btree_state *t, uint32_t *page_no) {
    // The meta page and the root are never on the list, nor a page past the
    // file's end; a head naming one comes from a damaged file and is passed
    // over like an unreadable page, before it can size the set of taken pages.
    if (t->free_head > ROOT_PGNO && t->free_head < mpool_page_count(t->pool)) {
        // A page the operation holds pinned, or one taken earlier and not
        // freed since, is in use; handing it out again would give it two roles.
        if (mpool_is_pinned(t->pool, t->free_head) || is_taken(t, t->free_head)) {
            errno = EINVAL;
            return nullptr;
        }
        if (room_for(t, t->free_head) != 0) return nullptr;
        uint8_t *pg = mpool_fetch(t->pool, t->free_head);
        if (pg != nullptr && !may_be_free(pg)) {
            mpool_release(t->pool, pg, 0);
            errno = EINVAL;
            return nullptr;
        }
        if (pg != nullptr) {
            mark_taken(t, t->free_head);
            *page_no = t->free_head;
            t->free_head = pg_next(pg);
            t->flags |= TREE_METADIRTY;
            // A walk may now meet this page again in its new place.
            t->cursor.leaf_steps = 0;
            return pg;
        }
    }
    // A new page is taken too: a damaged list may name it once the file
    // grows. It gets the next number, the page count.
    if (room_for(t, mpool_page_count(t->pool)) != 0) return nullptr;
    uint8_t *pg = mpool_new(t->pool, page_no);
    if (pg != nullptr) mark_taken(t, *page_no);
    return pg;
}
