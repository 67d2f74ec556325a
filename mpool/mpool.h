// Page buffer pool: caches the fixed-size pages of one store.
//
// The tree asks for a page by number and gets its bytes pinned; it changes them
// in place and releases the page, saying whether it changed it. Pages are read
// on demand and cleaned (handed back to the store) when their buffer is
// needed or on a flush, or in a big pool soon after their last change when
// that has paid lately; new pages are numbered at the end. Where pages live
// is the store's business: the database file itself, or the pager's log in
// front of it; the pool knows neither. Nor does it know page formats: two
// hooks convert a page after it is read and before it is cleaned.
#ifndef ZELKOV_MPOOL_MPOOL_H
#define ZELKOV_MPOOL_MPOOL_H

#include <cstdint>

#include "mpool/file_ops.h"

struct mpool;

// Where a pool's pages live. The pool calls the slots with the store itself
// (a variant embeds this record first and casts back).
struct page_store {
    // Reads the `count` pages from `first` on into bufs[0..count), in the
    // store's byte order. Returns how many pages, counting from the first,
    // were read whole: 0 when the store ends before the first, fewer than
    // `count` at its end or after a failure; or -1 with errno when the first
    // could not be read.
    int64_t (*read)(page_store *s, uint32_t first, uint8_t *const *bufs, uint32_t count);
    // Cleans `count` pages: page_nos[i] (ascending) takes images[i]. 0, or
    // -1 with errno (pages may have been taken partly; they stay dirty).
    int (*write)(page_store *s, const uint32_t *page_nos, const uint8_t *const *images,
                 uint32_t count);
    // True when any pages clean as cheaply together as adjacent ones (a
    // log appends them); false when only adjacent pages share a call (a file).
    bool any_batch;
};

// A store over a file descriptor: page n at byte n * page_size; adjacent
// pages move in one vectored call where the table has one.
struct file_store {
    page_store base;
    file_ops *ops;
    int fd;
    uint32_t page_size;
};

// Fills *fs as the store of `fd` (kept by the caller) through `ops`.
void file_store_init(file_store *fs, file_ops *ops, int fd, uint32_t page_size);

// Release flags.
constexpr unsigned BUF_DIRTY = 0x01;

// Conversion hook: called with the hook argument, the page number and the page
// bytes. The page-in hook runs on a page just read from the store and may
// refuse it: a non-zero result makes the fetch fail with EINVAL (a damaged
// page). The page-out hook runs on a private copy of the page just before it
// is cleaned, so the cached page is never changed by it; its result is ignored.
using mpool_hook = int (*)(void *arg, uint32_t page_no, uint8_t *page);

// The most bytes the pool spends on one buffer besides its page: the buffer's
// record, up to four index slots, and its place in the list of a flush. A
// caller that sizes a big pool by memory counts it.
constexpr uint32_t MPOOL_BUFFER_OVERHEAD = 48;

// Opens a pool over `store` (kept by the caller, which outlives the pool)
// holding `page_count` pages of `page_size` bytes, with a budget of
// `max_buffers` buffers. Returns the pool, or null with errno (EINVAL for a
// page size of 0, ENOMEM).
mpool *mpool_open_store(page_store *store, uint32_t page_count, uint32_t page_size,
                        uint32_t max_buffers);

// mpool_open_store over a store of the file `fd` (kept by the caller) through
// `ops` (null: the plain system calls), counting its whole pages. Returns the
// pool, or null with errno (fstat's error, ESPIPE when the file is not a
// regular file, EINVAL for a page size of 0, ENOMEM).
mpool *mpool_open(file_ops *ops, int fd, uint32_t page_size, uint32_t max_buffers);

// Replaces both hooks (either may be null) and their argument.
void mpool_set_filter(mpool *pool, mpool_hook page_in, mpool_hook page_out, void *arg);

// Hands out a new page numbered at the end of the file, pinned and not dirty;
// its bytes are whatever the buffer last held. The number goes to *page_no.
// Returns null with errno on failure (out of memory, or the cleaning of the
// buffer to reuse failed). Aborts the process when page numbers run out.
uint8_t *mpool_new(mpool *pool, uint32_t *page_no);

// Returns page `page_no` pinned, or null with errno: EINVAL for a page at or
// beyond the end of the file, for a short read, or for a page the page-in hook
// refused; otherwise the failing call's error. Fetching a pinned page again
// returns the same pointer; one release unpins it. The pointer stays valid
// until the page is released.
uint8_t *mpool_fetch(mpool *pool, uint32_t page_no);

// Unpins a page obtained from this pool, marking it dirty when `flags` has
// BUF_DIRTY (a dirty page stays dirty until cleaned).
void mpool_release(mpool *pool, uint8_t *page, unsigned flags);

// Cleans every dirty page, in page order, adjacent ones (or any, as the store
// prefers) in one call. Makes nothing durable: that is the pager's commit.
// Returns the number of pages cleaned, or -1 with errno at the first failure
// (pages of earlier calls stay clean; those of the failed call and the rest
// stay dirty).
int mpool_flush(mpool *pool);

// Frees every buffer and the pool without cleaning anything; the store stays.
void mpool_close(mpool *pool);

// Reads into the pool those of the `count` pages from `first` on that it does
// not hold and the store has, a run of adjacent pages per call, so that a walk
// over the file in page order finds them cached: at most a quarter of the
// pool's budget and 32 pages. The pages come in unpinned, as pages just
// read; one the page-in hook refuses is dropped. Best effort: a failure ends
// the read-ahead and is left for the fetch of that page to report. Returns
// the number of pages read.
uint32_t mpool_prefetch(mpool *pool, uint32_t first, uint32_t count);

// Asks the pool to keep the pinned `page` in preference to others: eviction
// passes over such pages while they fill at most seven eighths of the
// budget. The tree marks its internal pages, which every search passes
// through. The mark lasts while the page stays cached.
void mpool_keep(mpool *pool, uint8_t *page);

// True when page `page_no` is in the pool.
bool mpool_is_cached(mpool *pool, uint32_t page_no);

// True when this pool has cleaned page `page_no` since it was opened: the
// store holds the very bytes the pool was handed (no one else writes it
// under the pager's locks), so a page-in hook that checked them when they
// first came in need not check them again. False when unknown.
bool mpool_wrote(const mpool *pool, uint32_t page_no);

// True when page `page_no` is cached and pinned. The tree asks before it
// reuses a page from its free list: a pinned page is in use, so a free list
// naming it comes from a damaged file.
bool mpool_is_pinned(mpool *pool, uint32_t page_no);

// Number of pages as the pool sees it (the next number mpool_new hands out).
uint32_t mpool_page_count(const mpool *pool);

#endif
