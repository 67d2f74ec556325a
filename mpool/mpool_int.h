// Private records of the page buffer pool.
//
// Invariants of a pool between calls:
//  1. Every buffer is on `lru` exactly once; `buffer_count` is the length of `lru`.
//  2. A buffer holding a page is in `index` exactly once, under its page
//     number, and is marked BUF_HASHED; no two buffers hold the same page.
//     `index` is probed linearly from the page's home slot; every slot
//     between that one and the page's slot is taken.
//  3. A free buffer (left by a failed read or a refused page) is not in
//     `index` and not marked. It is clean, unpinned, and ahead of every
//     buffer holding a page in `lru`, so it is the next one handed over.
//  4. Every hashed page is below `page_count`, and cached pages are in host order.
//  5. `page` of a buffer points just behind its record, inside the same block.
//  6. `scratch` is one page owned by the pool; it holds nothing between calls.
//  7. Every page the store may not have yet (numbered at or past what it had
//     when the pool opened, or cleaned never) is dirty or was cleaned.
#ifndef ZELKOV_MPOOL_MPOOL_INT_H
#define ZELKOV_MPOOL_MPOOL_INT_H

#include <cstddef>
#include <cstdint>

#include "mpool/mpool.h"

// Fewest slots of a pool's index; a bigger budget gets two slots per buffer
// (rounded up to a power of two), so probes stay short at any size.
constexpr uint32_t POOL_MIN_SLOTS = 256;
// Most pages one read or cleaning call moves.
constexpr uint32_t MAX_RUN = 32;
constexpr uint8_t BUF_PINNED = 0x02;
constexpr uint8_t BUF_KEEP = 0x04;    // preferred to stay: see mpool_keep
constexpr uint8_t BUF_HASHED = 0x08;  // holds a page, found through `index`

// One cached page: this record, with `page_size` bytes of page right behind it
// in the same allocation. A queue head is a record of the same shape whose
// `page` is null; only its links of one kind are used.
struct alignas(std::max_align_t) pool_buffer {
    pool_buffer *lru_next;
    pool_buffer *lru_prev;
    uint8_t *page;
    uint64_t used_at;  // the pool's `clock` when last moved to the back of `lru`
    uint32_t page_no;
    uint8_t flags;
};

// A slot of the index: a page number and the buffer holding it, or no buffer.
struct pool_slot {
    uint32_t page_no;
    pool_buffer *buf;
};

// The page that follows the record is aligned for any use.
static_assert(sizeof(pool_buffer) % alignof(std::max_align_t) == 0);
// What a buffer costs besides its page: its record behind the allocator's
// header (two words), up to four index slots (two a buffer, rounded up to a
// power of two), and an entry in the list of a flush.
static_assert(sizeof(pool_buffer) + 2 * sizeof(void *) + 4 * sizeof(pool_slot) +
                  sizeof(pool_buffer *) <=
              MPOOL_BUFFER_OVERHEAD);

struct mpool {
    pool_buffer lru;      // least recently used first
    pool_slot *index;     // the buffers holding pages, by page number
    uint32_t index_mask;  // slot count - 1 (a power of two)
    int index_shift;      // 32 - log2 of the slot count: the home slot's hash shift
    uint64_t clock;       // counts the moves to the back of `lru`
    uint32_t buffer_count;
    uint32_t max_buffers;
    uint32_t keep_count;  // buffers holding a page marked BUF_KEEP
    uint32_t page_count;
    uint32_t page_size;
    page_store *store;
    file_store own_store;  // the store of a pool opened over a file
    mpool_hook page_in;
    mpool_hook page_out;
    void *hook_arg;
    uint8_t *scratch;     // the converted copy of a page being cleaned
    pool_buffer **order;  // the dirty buffers of a flush, in page order
    uint32_t order_capacity;
    uint64_t *written;  // a bit for each page this pool has cleaned, or null
    uint32_t written_words;
};

#endif
