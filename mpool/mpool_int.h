// Private records of the page buffer pool.
//
// Buffers are numbered from 0; buffer b has the record `bufs[b]` and the page
// bytes at `page_of(b)` in one of the pool's chunks. Records are compact (12
// bytes), so that the bookkeeping of a big pool stays in the processor's
// caches while its pages do not.
//
// A big pool cleans a page early, soon after its last change, when that paid
// off lately: the kernel's copy of the page and its records are still warm
// in the processor's caches then, while a page written long after it was
// read costs the kernel about twice as much to take.
//
// Invariants of a pool between calls:
//  1. Buffers 0 .. buffer_count - 1 have been handed out; `capacity` (the sum
//     of the chunks' counts) records and pages exist; `hand` < buffer_count
//     once there is a buffer.
//  2. A buffer holding a page is in `index` exactly once, under its page
//     number, and is marked BUF_HASHED; no two buffers hold the same page.
//     `index` is probed linearly from the page's home slot; every slot
//     between that one and the page's slot is taken.
//  3. A free buffer (left by a failed read or a refused page) is on the
//     `free_head` chain, not in `index` and not marked; it is handed over
//     before any buffer holding a page.
//  4. Every hashed page is below `page_count`, and cached pages are in host order.
//  5. `keep_count` counts the hashed buffers marked BUF_KEEP; `early_score`
//     is within EARLY_SCORE_LIMIT either way.
//  6. `scratch` is one page owned by the pool; it holds nothing between calls.
//  7. A buffer marked BUF_IDLE or with a `dirtied` number holds a page.
//  8. Every page the store may not have yet (numbered at or past what it had
//     when the pool opened, or cleaned never) is dirty or was cleaned.
#ifndef ZELKOV_MPOOL_MPOOL_INT_H
#define ZELKOV_MPOOL_MPOOL_INT_H

#include <cstddef>
#include <cstdint>

#include "mpool/mpool.h"

// 1 in a build with AddressSanitizer: the pool then fences its pages with
// poisoned gaps. (clang before 15 tells of it through __has_feature alone.)
#if defined(__SANITIZE_ADDRESS__)
#define ZELKOV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELKOV_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef ZELKOV_ADDRESS_SANITIZER
#define ZELKOV_ADDRESS_SANITIZER 0
#endif

// Fewest slots of a pool's index; a bigger budget gets two slots per buffer
// (rounded up to a power of two), so probes stay short at any size.
constexpr uint32_t POOL_MIN_SLOTS = 256;
// Most pages one read or cleaning call moves.
constexpr uint32_t MAX_RUN = 32;
// Most buffers ahead of the clock hand that a write-back to a store taking
// any pages together looks at.
constexpr uint32_t WRITE_BACK_WINDOW = 4 * MAX_RUN;
// Dirty releases a page must go without another before it counts as idle.
constexpr uint32_t IDLE_AFTER = 64;
// Fewest buffers of a pool that cleans idle pages early: in a smaller one a
// page is evicted about as soon.
constexpr uint32_t BIG_POOL = 4 * IDLE_AFTER;
// The score of early cleaning: up for an idle page evicted before it was
// dirtied again, down more for one dirtied again. A wasted cleaning costs a
// whole write; one that paid saves only part of one (what a late write costs
// the kernel more), and on the unsorted loads measured cleaning paid once
// about three in four idle pages went unchanged to their eviction. The score
// stays within the limit either way.
constexpr int32_t EARLY_PAID = 1;
constexpr int32_t EARLY_WASTED = 3;
constexpr int32_t EARLY_SCORE_LIMIT = 256;
// No buffer: an empty index slot, the end of the free chain, a failed hand-over.
constexpr uint32_t NO_BUFFER = 0xFFFFFFFF;
// Most chunks of page bytes: each holds as many buffers as all before it.
constexpr uint32_t MAX_CHUNKS = 33;

constexpr uint8_t BUF_PINNED = 0x02;
constexpr uint8_t BUF_KEEP = 0x04;    // preferred to stay: see mpool_keep
constexpr uint8_t BUF_HASHED = 0x08;  // holds a page, found through `index`
constexpr uint8_t BUF_USED = 0x10;    // fetched again since the clock hand last passed it
constexpr uint8_t BUF_IDLE = 0x20;    // was found idle; not dirtied again since

// The record of one buffer.
struct pool_buffer {
    uint32_t page_no;  // the page held; for a free buffer, the next free one
    uint32_t dirtied;  // the number of its last dirty release, or 0
    uint8_t flags;
};

// A dirty release: the buffer and the release's number.
struct pool_release {
    uint32_t buf;
    uint32_t number;
};

// A slot of the index: a page number and the buffer holding it, or NO_BUFFER.
struct pool_slot {
    uint32_t page_no;
    uint32_t buf;
};

// Page bytes of the buffers first .. first + count - 1, a stride apart.
struct pool_chunk {
    uint8_t *pages;
    size_t bytes;  // the length of the mapping
    uint32_t first;
    uint32_t count;
};

// What a buffer costs besides its page: its record, up to four index slots
// (two a buffer, rounded up to a power of two) and an entry in the list of a
// flush. Page bytes come from mappings, with no allocator header.
static_assert(sizeof(pool_buffer) == 12);
static_assert(sizeof(pool_buffer) + 4 * sizeof(pool_slot) + sizeof(uint32_t) <=
              MPOOL_BUFFER_OVERHEAD);

struct mpool {
    pool_buffer *bufs;  // `capacity` records
    pool_chunk chunks[MAX_CHUNKS];
    uint32_t chunk_count;
    uint32_t capacity;
    uint32_t buffer_count;
    uint32_t max_buffers;
    uint32_t hand;       // the clock hand: the next buffer eviction looks at
    uint32_t free_head;  // the first free buffer, or NO_BUFFER
    uint32_t keep_count;
    pool_slot *index;     // the buffers holding pages, by page number
    uint32_t index_mask;  // slot count - 1 (a power of two)
    int index_shift;      // 32 - log2 of the slot count: the home slot's hash shift
    uint32_t page_count;
    uint32_t page_size;
    // Log2 of the stride, the bytes from one page to the next in a chunk: the
    // least power of two, at least 16, that holds a page and its guard, so
    // that a page size of a power of two (the tree's) wastes nothing.
    int stride_shift;
    page_store *store;
    file_store own_store;  // the store of a pool opened over a file
    mpool_hook page_in;
    mpool_hook page_out;
    void *hook_arg;
    uint8_t *scratch;  // the converted copy of a page being cleaned
    uint32_t *order;   // the dirty buffers of a flush, in page order
    uint32_t order_capacity;
    uint64_t *written;  // a bit for each page this pool has cleaned, or null
    uint32_t written_words;
    // The last IDLE_AFTER dirty releases, oldest at `next_release`; numbers
    // count from 1 and skip 0 when they wrap.
    pool_release releases[IDLE_AFTER];
    uint32_t next_release;
    uint32_t release_number;
    // Outcomes of idle pages lately, whether they were cleaned early or not;
    // early cleaning is on while it is positive.
    int32_t early_score;
};

#endif
