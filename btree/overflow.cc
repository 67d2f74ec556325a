// Overflow chains: items too large for a leaf page. A chain is a run of
// PG_OVERFLOW pages linked through next_page, each holding page_size - 20
// payload bytes but the last. Its pages come from the free list (freelist.cc).
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "btree/btree_int.h"

namespace {

// Number of pages an item of `total` bytes occupies.
uint32_t chain_pages(const btree_state *t, uint32_t total) {
    uint32_t plen = t->page_size - PAGE_HEADER_SIZE;
    return total / plen + (total % plen != 0 ? 1 : 0);
}

// A chain may only name pages past the root; and it cannot hold more pages
// than the file has. Anything else comes from a damaged file.
bool chain_plausible(const btree_state *t, uint32_t first, uint32_t total) {
    if (first <= ROOT_PGNO) return false;
    return chain_pages(t, total) <= mpool_page_count(t->pool);
}

// Checks, before a chain is freed, that it is `count` overflow pages of which
// the last ends the chain. A chain with a cycle never reaches its end, so
// this also proves that no page would be freed twice (a free list with a
// cycle). 0, or -1 with errno (EINVAL for damage).
int chain_whole(btree_state *t, uint32_t first, uint32_t count) {
    uint32_t no = first;
    for (uint32_t i = 1;; i++) {
        uint8_t *pg = page_fetch_linked(t, no, PG_OVERFLOW);
        if (pg == nullptr) return -1;
        no = pg_next(pg);
        mpool_release(t->pool, pg, 0);
        if (i == count) return no == INVALID_PGNO ? 0 : (errno = EINVAL, -1);
    }
}

}  // namespace

int chain_write(btree_state *t, const db_item *item, uint32_t *first_page) {
    const uint32_t plen = t->page_size - PAGE_HEADER_SIZE;
    uint32_t remaining = item->size;
    const uint8_t *src = static_cast<const uint8_t *>(item->data);
    uint8_t *prev = nullptr;

    for (;;) {
        uint32_t pgno;
        uint8_t *pg = page_alloc(t, &pgno);
        if (pg == nullptr) {
            if (prev != nullptr) mpool_release(t->pool, prev, BUF_DIRTY);
            return -1;
        }
        pg_set_page_no(pg, pgno);
        pg_set_prev(pg, INVALID_PGNO);
        pg_set_next(pg, INVALID_PGNO);
        pg_set_flags(pg, PG_OVERFLOW);
        store16(pg + PH_FREE_LOWER, 0);
        store16(pg + PH_FREE_UPPER, 0);

        uint32_t n = remaining < plen ? remaining : plen;
        if (n != 0) std::memcpy(pg + PAGE_HEADER_SIZE, src, n);

        if (prev != nullptr) {
            pg_set_next(prev, pgno);
            mpool_release(t->pool, prev, BUF_DIRTY);
        } else {
            *first_page = pgno;
        }
        remaining -= n;
        if (remaining == 0) {
            mpool_release(t->pool, pg, BUF_DIRTY);
            return 0;
        }
        prev = pg;
        src += plen;
    }
}

int chain_read(btree_state *t, const uint8_t *ref, uint32_t *item_size, void **buf,
               uint32_t *buf_size) {
    const uint32_t first = oref_first_page(ref);
    const uint32_t total = oref_total_size(ref);
    if (!chain_plausible(t, first, total)) {
        errno = EINVAL;
        return -1;
    }

    // Grow before storing the length: the caller may pass the same field as
    // both the item's length and the buffer's size.
    if (*buf_size < total) {
        void *grown = *buf == nullptr ? std::malloc(total) : std::realloc(*buf, total);
        if (grown == nullptr) return -1;
        *buf = grown;
        *buf_size = total;
    }
    *item_size = total;

    const uint32_t plen = t->page_size - PAGE_HEADER_SIZE;
    uint8_t *dst = static_cast<uint8_t *>(*buf);
    uint32_t pgno = first;
    uint32_t remaining = total;
    // Every chain has a first page, an empty item's included.
    do {
        uint8_t *pg = page_fetch_linked(t, pgno, PG_OVERFLOW);
        if (pg == nullptr) return -1;
        uint32_t n = remaining < plen ? remaining : plen;
        if (n != 0) std::memcpy(dst, pg + PAGE_HEADER_SIZE, n);
        pgno = pg_next(pg);
        mpool_release(t->pool, pg, 0);
        remaining -= n;
        dst += n;
    } while (remaining != 0);
    return 0;
}

int chain_delete(btree_state *t, const uint8_t *ref) {
    const uint32_t first = oref_first_page(ref);
    const uint32_t total = oref_total_size(ref);
    if (!chain_plausible(t, first, total)) {
        errno = EINVAL;
        return -1;
    }
    uint8_t *pg = page_fetch_linked(t, first, PG_OVERFLOW);
    if (pg == nullptr) return -1;
    if (pg_flags(pg) & PG_PRESERVE) {
        mpool_release(t->pool, pg, 0);
        return 0;
    }
    mpool_release(t->pool, pg, 0);
    const uint32_t count = chain_pages(t, total);
    if (chain_whole(t, first, count == 0 ? 1 : count) != 0) return -1;
    pg = page_fetch_linked(t, first, PG_OVERFLOW);
    if (pg == nullptr) return -1;

    const uint32_t plen = t->page_size - PAGE_HEADER_SIZE;
    uint32_t remaining = total;
    for (;;) {
        uint32_t next = pg_next(pg);
        page_free(t, pg);
        if (remaining <= plen) return 0;
        pg = page_fetch_linked(t, next, PG_OVERFLOW);
        if (pg == nullptr) return -1;
        remaining -= plen;
    }
}

int chain_preserve(btree_state *t, uint32_t first_page) {
    uint8_t *pg = mpool_fetch(t->pool, first_page);
    if (pg == nullptr) return -1;
    pg_set_flags(pg, pg_flags(pg) | PG_PRESERVE);
    mpool_release(t->pool, pg, BUF_DIRTY);
    return 0;
}
