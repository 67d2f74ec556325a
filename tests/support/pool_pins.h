// Counting the pages a tree's pool holds pinned: every operation must leave
// none but the leaf it keeps for the items it handed out.
#ifndef ZELKOV_TESTS_SUPPORT_POOL_PINS_H
#define ZELKOV_TESTS_SUPPORT_POOL_PINS_H

#include "btree/btree_int.h"
#include "mpool/mpool_int.h"

// Pages `pool` holds pinned right now, over every buffer it has.
inline int pool_pinned_pages(const mpool *pool) {
    int n = 0;
    for (uint32_t b = 0; b < pool->buffer_count; b++)
        if (pool->bufs[b].flags & BUF_PINNED) ++n;
    return n;
}

// Pinned pages of the tree's pool apart from the one kept between calls.
inline int stray_pins(const btree_state *t) {
    return pool_pinned_pages(t->pool) - (t->pinned_page != nullptr ? 1 : 0);
}

#endif
