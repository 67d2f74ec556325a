// Private records of the page buffer pool.
//
// Invariants of a pool between calls:
//  1. Every buffer is on `lru` exactly once; `buffer_count` is the length of `lru`.
//  2. A buffer holding a page is on exactly one hash chain, the one of its page
//     number, and no two hashed buffers hold the same page.
//  3. A free buffer (left by a failed read or a refused page) is on no chain: its
//     hash links point at itself. It is clean, unpinned, and ahead of every
//     buffer holding a page in `lru`, so it is the next one handed over.
//  4. Every hashed page is below `page_count`, and cached pages are in host order.
//  5. `page` of a buffer points just behind its record, inside the same block.
//  6. `scratch` is one page owned by the pool; it holds nothing between calls.
#ifndef ZELKOV_MPOOL_MPOOL_INT_H
#define ZELKOV_MPOOL_MPOOL_INT_H

#include <cstddef>
#include <cstdint>

#include "mpool/journal.h"
#include "mpool/mpool.h"

// Fewest hash chains a pool has; a bigger budget gets one chain per two
// buffers (rounded up to a power of two), so chains stay short at any size.
constexpr uint32_t POOL_MIN_CHAINS = 128;
// Most pages one vectored read or write moves.
constexpr uint32_t MAX_RUN = 32;
constexpr uint8_t BUF_PINNED = 0x02;
constexpr uint8_t BUF_KEEP = 0x04;  // preferred to stay: see mpool_keep

// One cached page: this record, with `page_size` bytes of page right behind it
// in the same allocation. A queue head is a record of the same shape whose
// `page` is null; only its links of one kind are used.
struct alignas(std::max_align_t) pool_buffer {
    pool_buffer *hash_next;
    pool_buffer *hash_prev;
    pool_buffer *lru_next;
    pool_buffer *lru_prev;
    uint8_t *page;
    uint32_t page_no;
    uint8_t flags;
};

// The page that follows the record is aligned for any use.
static_assert(sizeof(pool_buffer) % alignof(std::max_align_t) == 0);

struct mpool {
    pool_buffer lru;           // least recently used first
    pool_buffer *hash_chains;  // page N on chain (N - 1) & chain_mask
    uint32_t chain_mask;       // chain count - 1 (a power of two)
    uint32_t buffer_count;
    uint32_t max_buffers;
    uint32_t keep_count;  // buffers holding a page marked BUF_KEEP
    uint32_t page_count;
    uint32_t page_size;
    int fd;
    mpool_hook page_in;
    mpool_hook page_out;
    void *hook_arg;
    file_ops *fops;
    uint8_t *scratch;  // the converted copy of a page being written
    journal *jrnl;     // saves originals before pages are overwritten, or null
    uint32_t *batch;   // page numbers handed to the journal at once
    uint32_t batch_capacity;
    pool_buffer **order;  // the dirty buffers of a sync, in file order
    uint32_t order_capacity;
};

#endif
