// Fetching the pages that the tree's links name, with the checks that keep a
// damaged file from leading a reader to a page of the wrong kind; and the
// pin a handle keeps between calls.
#include <cerrno>

#include "btree/btree_int.h"

void btree_release_pinned(btree_state *t) {
    if (t->pinned_page != nullptr) {
        mpool_release(t->pool, t->pinned_page, 0);
        t->pinned_page = nullptr;
    }
}

bool page_fits_link(const uint8_t *pg, uint32_t kinds) {
    const uint32_t kind = pg_kind(pg);
    if ((kind & kinds) == 0 || (kind & (kind - 1)) != 0) return false;  // exactly one kind
    // An internal page leads somewhere only through its entries.
    return kind != PG_INTERNAL || pg_entry_count(pg) != 0;
}

uint8_t *page_fetch(btree_state *t, uint32_t pgno, uint32_t kinds) {
    if (pgno == META_PGNO) {
        errno = EINVAL;
        return nullptr;
    }
    uint8_t *pg = mpool_fetch(t->pool, pgno);
    if (pg == nullptr) return nullptr;
    if (!page_fits_link(pg, kinds)) {
        mpool_release(t->pool, pg, 0);
        errno = EINVAL;
        return nullptr;
    }
    // Every search passes through the internal pages; a leaf is met far less.
    if (pg_kind(pg) == PG_INTERNAL) mpool_keep(t->pool, pg);
    return pg;
}

uint8_t *page_fetch_linked(btree_state *t, uint32_t pgno, uint32_t kinds) {
    if (pgno <= ROOT_PGNO) {
        errno = EINVAL;
        return nullptr;
    }
    return page_fetch(t, pgno, kinds);
}
