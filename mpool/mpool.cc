// Page buffer pool: buffers found through an index by page number, reused in
// clock order (a buffer fetched again since the hand last passed it gets a
// second turn), read from and cleaned to the pool's store.
#include "mpool/mpool.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mpool/mpool_int.h"

#if ZELKOV_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
// A poisoned gap behind every page, so that a write past a page's end is
// caught as it would be between separate allocations.
constexpr size_t PAGE_GUARD = 64;
#else
constexpr size_t PAGE_GUARD = 0;
#endif

namespace {

constexpr uint32_t LAST_PAGE_COUNT = 0xFFFFFFFF;
constexpr size_t HUGE_CHUNK = size_t{4} << 20;

// The page bytes of buffer `b` (below `capacity`).
uint8_t *page_of(const mpool *pool, uint32_t b) {
    const pool_chunk *c = pool->chunks;
    while (b - c->first >= c->count) c++;
    return c->pages + (static_cast<size_t>(b - c->first) << pool->stride_shift);
}

// The buffer whose page is `page`, or NO_BUFFER for bytes not of this pool.
uint32_t buffer_of(const mpool *pool, const uint8_t *page) {
    const auto at = reinterpret_cast<uintptr_t>(page);
    for (uint32_t i = 0; i < pool->chunk_count; i++) {
        const pool_chunk &c = pool->chunks[i];
        const auto base = reinterpret_cast<uintptr_t>(c.pages);
        if (at >= base && at < base + (static_cast<uintptr_t>(c.count) << pool->stride_shift))
            return c.first + static_cast<uint32_t>((at - base) >> pool->stride_shift);
    }
    return NO_BUFFER;
}

// The slot where the probe for `page_no` starts: the page number scattered
// by a multiplicative hash, so that a run of adjacent pages (a scan) does not
// fill a run of adjacent slots that every removal would have to walk.
uint32_t home_slot(const mpool *pool, uint32_t page_no) {
    return (page_no * 0x9E3779B1u) >> pool->index_shift;
}

// Enters buffer `b`, which holds a page and is not in the index, into it.
void index_insert(mpool *pool, uint32_t b) {
    const uint32_t page_no = pool->bufs[b].page_no;
    uint32_t i = home_slot(pool, page_no);
    while (pool->index[i].buf != NO_BUFFER) i = (i + 1) & pool->index_mask;
    pool->index[i] = {page_no, b};
    pool->bufs[b].flags |= BUF_HASHED;
}

// Takes buffer `b` out of the index, moving later entries of its probe run
// back so that no probe meets an empty slot before its page.
void index_remove(mpool *pool, uint32_t b) {
    const uint32_t mask = pool->index_mask;
    uint32_t hole = home_slot(pool, pool->bufs[b].page_no);
    while (pool->index[hole].buf != b) hole = (hole + 1) & mask;
    for (uint32_t i = (hole + 1) & mask; pool->index[i].buf != NO_BUFFER; i = (i + 1) & mask) {
        // An entry may fill the hole when its home slot is not in (hole, i].
        const uint32_t home = home_slot(pool, pool->index[i].page_no);
        if (((i - home) & mask) >= ((i - hole) & mask)) {
            pool->index[hole] = pool->index[i];
            hole = i;
        }
    }
    pool->index[hole].buf = NO_BUFFER;
    pool->bufs[b].flags &= static_cast<uint8_t>(~BUF_HASHED);
}

// An index of `slots` empty slots, or null.
pool_slot *index_alloc(uint32_t slots) {
    auto *index = static_cast<pool_slot *>(std::malloc(sizeof(pool_slot) * slots));
    if (index != nullptr) std::fill(index, index + slots, pool_slot{0, NO_BUFFER});
    return index;
}

// Doubles the index and enters every buffer holding a page again. 0, or -1
// with errno ENOMEM (the old index is kept).
int index_grow(mpool *pool) {
    const uint32_t old_slots = pool->index_mask + 1;
    if (old_slots > UINT32_MAX / 2) return errno = ENOMEM, -1;
    pool_slot *grown = index_alloc(old_slots * 2);
    if (grown == nullptr) return errno = ENOMEM, -1;
    pool_slot *old = pool->index;
    pool->index = grown;
    pool->index_mask = old_slots * 2 - 1;
    pool->index_shift--;
    for (uint32_t i = 0; i < old_slots; i++) {
        if (old[i].buf != NO_BUFFER) index_insert(pool, old[i].buf);
    }
    std::free(old);
    return 0;
}

// Finds the buffer holding `page_no`, or NO_BUFFER.
uint32_t pool_lookup(const mpool *pool, uint32_t page_no) {
    for (uint32_t i = home_slot(pool, page_no);; i = (i + 1) & pool->index_mask) {
        const pool_slot &slot = pool->index[i];
        if (slot.buf == NO_BUFFER || slot.page_no == page_no) return slot.buf;
    }
}

// Adds a chunk of page bytes for as many buffers as the pool has room for
// (its budget, at least one, for the first chunk), mapped so that only the
// pages put to use take memory. 0, or -1 with errno ENOMEM.
int add_chunk(mpool *pool) {
    const uint32_t count = pool->capacity == 0
                               ? std::max<uint32_t>(pool->max_buffers, 1)
                               : std::min(pool->capacity, UINT32_MAX - pool->capacity);
    if (count == 0 || pool->chunk_count == MAX_CHUNKS) return errno = ENOMEM, -1;
    void *records = std::realloc(pool->bufs, sizeof(pool_buffer) * (pool->capacity + count));
    if (records == nullptr) return errno = ENOMEM, -1;
    pool->bufs = static_cast<pool_buffer *>(records);
    const size_t stride = size_t{1} << pool->stride_shift;
    const size_t bytes = count * stride;
    void *pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) return errno = ENOMEM, -1;
    // A big chunk asks for huge pages: the tree's walks over many cached
    // pages then need far fewer address translations. Only advice.
    if (bytes >= HUGE_CHUNK) madvise(pages, bytes, MADV_HUGEPAGE);
#if ZELKOV_ADDRESS_SANITIZER
    for (uint32_t i = 0; i < count; i++)
        ASAN_POISON_MEMORY_REGION(static_cast<uint8_t *>(pages) + i * stride + pool->page_size,
                                  stride - pool->page_size);
#endif
    pool->chunks[pool->chunk_count++] = {static_cast<uint8_t *>(pages), bytes, pool->capacity,
                                         count};
    pool->capacity += count;
    return 0;
}

// Makes buffer `b` the holder of `page_no`: pinned, clean, in the index. It
// waits for the clock hand as a page used once.
void pool_install(mpool *pool, uint32_t b, uint32_t page_no) {
    pool->bufs[b] = {page_no, 0, BUF_PINNED};
    index_insert(pool, b);
}

// Gives back a buffer handed over by pool_get_buffer that ended up holding no
// page: it goes on the free chain and is the first one reused.
void pool_discard(mpool *pool, uint32_t b) {
    pool->bufs[b] = {pool->free_head, 0, 0};
    pool->free_head = b;
}

// Records that the pool wrote page `page_no`. The bitmap grows to the highest
// page written; when it cannot, the page just goes unrecorded.
void note_written(mpool *pool, uint32_t page_no) {
    const uint32_t word = page_no / 64;
    if (word >= pool->written_words) {
        const uint32_t words = std::max(word + 1, pool->written_words * 2);
        void *grown = std::realloc(pool->written, sizeof(uint64_t) * words);
        if (grown == nullptr) return;
        pool->written = static_cast<uint64_t *>(grown);
        std::fill(pool->written + pool->written_words, pool->written + words, uint64_t{0});
        pool->written_words = words;
    }
    pool->written[word] |= uint64_t{1} << (page_no % 64);
}

// The buffer's page is in the store now: clean, and recorded as written.
void mark_written(mpool *pool, uint32_t b) {
    pool->bufs[b].flags &= static_cast<uint8_t>(~BUF_DIRTY);
    note_written(pool, pool->bufs[b].page_no);
}

// Cleans the `n` buffers of `run` (ascending pages) through the store: as
// they are when no page-out hook is installed, else one at a time through a
// converted copy. Marks each buffer clean once the store took it. 0, or -1
// with errno (the buffers not taken stay dirty).
int clean_run(mpool *pool, const uint32_t *run, uint32_t n) {
    uint32_t nos[MAX_RUN] = {};
    const uint8_t *images[MAX_RUN] = {};
    if (pool->page_out == nullptr) {
        for (uint32_t i = 0; i < n; i++) {
            nos[i] = pool->bufs[run[i]].page_no;
            images[i] = page_of(pool, run[i]);
        }
        if (pool->store->write(pool->store, nos, images, n) != 0) return -1;
        for (uint32_t i = 0; i < n; i++) mark_written(pool, run[i]);
        return 0;
    }
    for (uint32_t i = 0; i < n; i++) {
        std::memcpy(pool->scratch, page_of(pool, run[i]), pool->page_size);
        nos[0] = pool->bufs[run[i]].page_no;
        pool->page_out(pool->hook_arg, nos[0], pool->scratch);
        images[0] = pool->scratch;
        if (pool->store->write(pool->store, nos, images, 1) != 0) return -1;
        mark_written(pool, run[i]);
    }
    return 0;
}

// True when kept pages are within their share of the budget, so that
// eviction passes over them.
bool kept_pages_spared(const mpool *pool) { return pool->keep_count <= pool->max_buffers / 8 * 7; }

// Adds the outcome of an idle page to the score of early cleaning.
void score_outcome(mpool *pool, int32_t outcome) {
    pool->early_score =
        std::clamp(pool->early_score + outcome, -EARLY_SCORE_LIMIT, EARLY_SCORE_LIMIT);
}

// Records a dirty release of buffer `b` in a pool big enough to clean early:
// settles the outcome of b's page if it was idle, and looks at the release
// IDLE_AFTER releases ago. When that page has not been dirtied since, is
// dirty still, not in use and not spared as kept, it is idle; it is cleaned
// now when early cleaning paid off lately. A failed cleaning leaves the page
// dirty, for its eviction or the flush to report; errno stays as it was.
void note_dirty_release(mpool *pool, uint32_t b) {
    pool_buffer &buf = pool->bufs[b];
    if (buf.flags & BUF_IDLE) {
        buf.flags &= static_cast<uint8_t>(~BUF_IDLE);
        score_outcome(pool, -EARLY_WASTED);
    }
    if (++pool->release_number == 0) pool->release_number = 1;
    buf.dirtied = pool->release_number;
    pool_release &oldest = pool->releases[pool->next_release];
    if (oldest.number != 0 && pool->bufs[oldest.buf].dirtied == oldest.number) {
        pool_buffer &idle = pool->bufs[oldest.buf];
        if ((idle.flags & (BUF_DIRTY | BUF_PINNED)) == BUF_DIRTY &&
            !((idle.flags & BUF_KEEP) && kept_pages_spared(pool))) {
            idle.flags |= BUF_IDLE;
            if (pool->early_score > 0) {
                const int saved = errno;
                clean_run(pool, &oldest.buf, 1);
                errno = saved;
            }
        }
    }
    oldest = {b, pool->release_number};
    pool->next_release = (pool->next_release + 1) % IDLE_AFTER;
}

// True when buffer `b` may be cleaned along with a victim: it holds a dirty
// page not in use, not fetched again since the hand passed it, not spared as
// kept, and among the half of the buffers the hand reaches next, so that it
// would soon be cleaned on its own. A page used lately is likely to change
// again: cleaning it now would only be done again.
bool joins_write_back(const mpool *pool, uint32_t b, bool spare_kept) {
    if (b == NO_BUFFER) return false;
    const uint8_t flags = pool->bufs[b].flags;
    if ((flags & (BUF_DIRTY | BUF_PINNED | BUF_USED)) != BUF_DIRTY) return false;
    if (spare_kept && (flags & BUF_KEEP)) return false;
    const uint32_t n = pool->buffer_count;
    return (b >= pool->hand ? b - pool->hand : b + n - pool->hand) < n / 2;
}

// Cleans the dirty victim `victim`. A store that takes any pages together
// gets the other dirty pages among the next buffers of the clock that may go
// along; a file gets the dirty pages on either side of the victim, as one
// run. 0, or -1 with errno.
int write_back(mpool *pool, uint32_t victim) {
    const bool spare_kept = kept_pages_spared(pool);
    uint32_t run[MAX_RUN];
    uint32_t n = 0;
    if (pool->store->any_batch) {
        run[n++] = victim;
        const uint32_t count = pool->buffer_count;
        const uint32_t window = std::min(WRITE_BACK_WINDOW, count / 2);
        for (uint32_t step = 0, b = pool->hand; step < window && n < MAX_RUN; step++) {
            if (b != victim && joins_write_back(pool, b, spare_kept)) run[n++] = b;
            b = b + 1 == count ? 0 : b + 1;
        }
        std::sort(run, run + n, [pool](uint32_t a, uint32_t b) {
            return pool->bufs[a].page_no < pool->bufs[b].page_no;
        });
        return clean_run(pool, run, n);
    }
    const uint32_t page_no = pool->bufs[victim].page_no;
    uint32_t lo = page_no;
    uint32_t hi = page_no;
    while (hi - lo + 1 < MAX_RUN && lo > 0 &&
           joins_write_back(pool, pool_lookup(pool, lo - 1), spare_kept))
        lo--;
    while (hi - lo + 1 < MAX_RUN && hi + 1 < pool->page_count &&
           joins_write_back(pool, pool_lookup(pool, hi + 1), spare_kept))
        hi++;
    for (uint32_t p = lo; p <= hi; p++) run[n++] = p == page_no ? victim : pool_lookup(pool, p);
    return clean_run(pool, run, n);
}

// Moves the clock hand to the buffer to reuse: one holding a page not in
// use, not fetched again since the hand last passed it (a buffer that was
// loses the mark and is passed over), and not kept while kept pages are
// spared. Two turns at most; when only spared kept pages are left, the first
// of them met. NO_BUFFER when every buffer is pinned or handed out.
uint32_t pick_victim(mpool *pool) {
    const bool spare_kept = kept_pages_spared(pool);
    const uint32_t n = pool->buffer_count;
    uint32_t kept = NO_BUFFER;
    for (uint32_t step = 0; step < 2 * static_cast<uint64_t>(n); step++) {
        const uint32_t b = pool->hand;
        pool->hand = b + 1 == n ? 0 : b + 1;
        uint8_t &flags = pool->bufs[b].flags;
        if ((flags & (BUF_HASHED | BUF_PINNED)) != BUF_HASHED) continue;
        if (spare_kept && (flags & BUF_KEEP)) {
            if (kept == NO_BUFFER) kept = b;
        } else if (flags & BUF_USED) {
            flags &= static_cast<uint8_t>(~BUF_USED);
        } else {
            return b;
        }
    }
    return kept;
}

// A buffer never handed out before, the index and the chunks grown as
// needed (past the budget, when every buffer is pinned, the pool grows so
// that the index never fills). NO_BUFFER with errno ENOMEM.
uint32_t new_buffer(mpool *pool) {
    if (pool->buffer_count == NO_BUFFER - 1) return errno = ENOMEM, NO_BUFFER;
    if ((static_cast<uint64_t>(pool->buffer_count) + 1) * 2 > pool->index_mask + 1 &&
        index_grow(pool) != 0)
        return NO_BUFFER;
    if (pool->buffer_count == pool->capacity && add_chunk(pool) != 0) return NO_BUFFER;
    const uint32_t b = pool->buffer_count++;
    pool->bufs[b] = {0, 0, 0};
    return b;
}

// Hands over a buffer holding no page and on no chain: a free one if there
// is one, else a new one within the budget, else the clock's victim (written
// first when dirty), else a new one past the budget. Returns the buffer, or
// NO_BUFFER with errno when the write-back or an allocation fails; a victim
// whose write failed stays cached and dirty.
uint32_t pool_get_buffer(mpool *pool) {
    if (pool->free_head != NO_BUFFER) {
        const uint32_t b = pool->free_head;
        pool->free_head = pool->bufs[b].page_no;
        pool->bufs[b] = {0, 0, 0};
        return b;
    }
    if (pool->buffer_count >= pool->max_buffers) {
        const uint32_t victim = pick_victim(pool);
        if (victim != NO_BUFFER) {
            pool_buffer &buf = pool->bufs[victim];
            if ((buf.flags & BUF_DIRTY) && write_back(pool, victim) != 0) return NO_BUFFER;
            index_remove(pool, victim);
            if (buf.flags & BUF_KEEP) pool->keep_count--;
            if (buf.flags & BUF_IDLE) score_outcome(pool, EARLY_PAID);
            buf.flags = 0;
            return victim;
        }
    }
    return new_buffer(pool);
}

// Cleans every dirty page in page order: runs of adjacent pages in one call
// each, or for a store that takes any pages together, batches of them.
// The number cleaned, or -1 with errno (the rest stays dirty).
int flush_dirty(mpool *pool) {
    if (pool->order_capacity < pool->buffer_count) {
        void *grown = std::realloc(pool->order, sizeof(uint32_t) * pool->buffer_count);
        if (grown == nullptr) return errno = ENOMEM, -1;
        pool->order = static_cast<uint32_t *>(grown);
        pool->order_capacity = pool->buffer_count;
    }
    const pool_buffer *bufs = pool->bufs;
    uint32_t n = 0;
    for (uint32_t b = 0; b < pool->buffer_count; b++) {
        if (bufs[b].flags & BUF_DIRTY) pool->order[n++] = b;
    }
    std::sort(pool->order, pool->order + n,
              [bufs](uint32_t a, uint32_t b) { return bufs[a].page_no < bufs[b].page_no; });
    for (uint32_t i = 0; i < n;) {
        uint32_t j = i + 1;
        while (j < n && j - i < MAX_RUN &&
               (pool->store->any_batch ||
                bufs[pool->order[j]].page_no == bufs[pool->order[j - 1]].page_no + 1))
            j++;
        if (clean_run(pool, pool->order + i, j - i) != 0) return -1;
        i = j;
    }
    return static_cast<int>(n);
}

// The file store's slots.
int64_t file_store_read(page_store *s, uint32_t first, uint8_t *const *bufs, uint32_t count) {
    auto *fs = reinterpret_cast<file_store *>(s);
    const size_t ps = fs->page_size;
    const off_t at = static_cast<off_t>(first) * static_cast<off_t>(ps);
    ssize_t got;
    if (count > 1 && fs->ops->preadv != nullptr) {
        struct iovec iov[MAX_RUN];
        count = std::min(count, MAX_RUN);
        for (uint32_t i = 0; i < count; i++) iov[i] = {bufs[i], ps};
        got = fs->ops->preadv(fs->ops, fs->fd, iov, static_cast<int>(count), at);
    } else {
        got = fs->ops->pread(fs->ops, fs->fd, bufs[0], ps, at);
    }
    if (got < 0) return -1;
    return static_cast<int64_t>(static_cast<size_t>(got) / ps);
}

int file_store_write(page_store *s, const uint32_t *page_nos, const uint8_t *const *images,
                     uint32_t count) {
    auto *fs = reinterpret_cast<file_store *>(s);
    const size_t ps = fs->page_size;
    for (uint32_t i = 0; i < count;) {
        uint32_t j = i + 1;
        while (j < count && page_nos[j] == page_nos[j - 1] + 1) j++;
        const off_t at = static_cast<off_t>(page_nos[i]) * static_cast<off_t>(ps);
        uint32_t done = 0;
        if (j - i > 1 && fs->ops->pwritev != nullptr) {
            struct iovec iov[MAX_RUN];
            for (uint32_t k = i; k < j; k++) iov[k - i] = {const_cast<uint8_t *>(images[k]), ps};
            ssize_t w = fs->ops->pwritev(fs->ops, fs->fd, iov, static_cast<int>(j - i), at);
            if (w < 0) return -1;
            done = static_cast<uint32_t>(static_cast<size_t>(w) / ps);
        }
        // One page a call for what is left.
        for (uint32_t k = i + done; k < j; k++) {
            const off_t off = static_cast<off_t>(page_nos[k]) * static_cast<off_t>(ps);
            size_t put = 0;
            while (put < ps) {
                ssize_t w = fs->ops->pwrite(fs->ops, fs->fd, images[k] + put, ps - put,
                                            off + static_cast<off_t>(put));
                if (w < 0) return -1;
                if (w == 0) return errno = EIO, -1;
                put += static_cast<size_t>(w);
            }
        }
        i = j;
    }
    return 0;
}

}  // namespace

void file_store_init(file_store *fs, file_ops *ops, int fd, uint32_t page_size) {
    fs->base = {file_store_read, file_store_write, false};
    fs->ops = ops;
    fs->fd = fd;
    fs->page_size = page_size;
}

mpool *mpool_open_store(page_store *store, uint32_t page_count, uint32_t page_size,
                        uint32_t max_buffers) {
    if (page_size == 0) return errno = EINVAL, nullptr;
    auto *pool = static_cast<mpool *>(std::calloc(1, sizeof(mpool)));
    if (pool == nullptr) return errno = ENOMEM, nullptr;
    pool->scratch = static_cast<uint8_t *>(std::calloc(1, page_size));
    uint32_t slots = POOL_MIN_SLOTS;
    while (slots / 2 < max_buffers && slots < (1u << 31)) slots <<= 1;
    pool->index = index_alloc(slots);
    if (pool->scratch == nullptr || pool->index == nullptr) {
        mpool_close(pool);
        return errno = ENOMEM, nullptr;
    }
    pool->index_mask = slots - 1;
    pool->index_shift = 32;
    for (uint32_t n = slots; n > 1; n >>= 1) pool->index_shift--;
    pool->free_head = NO_BUFFER;
    pool->max_buffers = max_buffers;
    pool->page_size = page_size;
    // Pages start at multiples of 16 bytes, as an allocation's would.
    pool->stride_shift = 4;
    while ((size_t{1} << pool->stride_shift) < page_size + PAGE_GUARD) pool->stride_shift++;
    pool->store = store;
    pool->page_count = page_count;
    return pool;
}

mpool *mpool_open(file_ops *ops, int fd, uint32_t page_size, uint32_t max_buffers) {
    if (ops == nullptr) ops = posix_file_ops();
    if (page_size == 0) return errno = EINVAL, nullptr;
    struct stat st;
    if (ops->fstat(ops, fd, &st) != 0) return nullptr;
    if (!S_ISREG(st.st_mode)) return errno = ESPIPE, nullptr;
    // Only whole pages count; numbers past the last one a page number can name
    // are unreachable anyway.
    uint64_t pages = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) / page_size : 0;
    mpool *pool = mpool_open_store(
        nullptr, pages > LAST_PAGE_COUNT ? LAST_PAGE_COUNT : static_cast<uint32_t>(pages),
        page_size, max_buffers);
    if (pool == nullptr) return nullptr;
    file_store_init(&pool->own_store, ops, fd, page_size);
    pool->store = &pool->own_store.base;
    return pool;
}

void mpool_set_filter(mpool *pool, mpool_hook page_in, mpool_hook page_out, void *arg) {
    pool->page_in = page_in;
    pool->page_out = page_out;
    pool->hook_arg = arg;
}

uint8_t *mpool_new(mpool *pool, uint32_t *page_no) {
    if (pool->page_count == LAST_PAGE_COUNT) {
        std::fputs("mpool_new: page allocation overflow.\n", stderr);
        std::abort();
    }
    const uint32_t b = pool_get_buffer(pool);
    if (b == NO_BUFFER) return nullptr;
    *page_no = pool->page_count;
    pool_install(pool, b, pool->page_count);
    pool->page_count++;
    return page_of(pool, b);
}

uint8_t *mpool_fetch(mpool *pool, uint32_t page_no) {
    if (page_no >= pool->page_count) {
        errno = EINVAL;
        return nullptr;
    }
    uint32_t b = pool_lookup(pool, page_no);
    if (b != NO_BUFFER) {
        pool->bufs[b].flags |= BUF_PINNED | BUF_USED;
        return page_of(pool, b);
    }
    b = pool_get_buffer(pool);
    if (b == NO_BUFFER) return nullptr;
    uint8_t *const page = page_of(pool, b);
    int64_t got = pool->store->read(pool->store, page_no, &page, 1);
    if (got != 1) {
        if (got == 0) errno = EINVAL;  // the store ends before the page
        pool_discard(pool, b);
        return nullptr;
    }
    if (pool->page_in != nullptr && pool->page_in(pool->hook_arg, page_no, page) != 0) {
        pool_discard(pool, b);
        errno = EINVAL;
        return nullptr;
    }
    pool_install(pool, b, page_no);
    return page;
}

uint32_t mpool_prefetch(mpool *pool, uint32_t first, uint32_t count) {
    uint32_t limit = std::max<uint32_t>(1, std::min(MAX_RUN, pool->max_buffers / 4));
    count = std::min(count, limit);
    if (first >= pool->page_count) return 0;
    const uint32_t end = first + std::min(count, pool->page_count - first);
    uint32_t read = 0;
    for (uint32_t p = first; p < end;) {
        if (pool_lookup(pool, p) != NO_BUFFER) {
            p++;
            continue;
        }
        // A run of pages the pool does not hold, each given a buffer.
        uint32_t run[MAX_RUN];
        uint8_t *pages[MAX_RUN];
        uint32_t n = 0;
        const uint32_t start = p;
        while (p < end && pool_lookup(pool, p) == NO_BUFFER) {
            const uint32_t b = pool_get_buffer(pool);
            if (b == NO_BUFFER) break;
            run[n] = b;
            pages[n++] = page_of(pool, b);
            p++;
        }
        if (n == 0) return read;
        int64_t got = pool->store->read(pool->store, start, pages, n);
        const uint32_t whole = got > 0 ? static_cast<uint32_t>(got) : 0;
        for (uint32_t i = 0; i < n; i++) {
            const uint32_t page_no = start + i;
            if (i >= whole || (pool->page_in != nullptr &&
                               pool->page_in(pool->hook_arg, page_no, pages[i]) != 0)) {
                pool_discard(pool, run[i]);
                continue;
            }
            pool_install(pool, run[i], page_no);
            pool->bufs[run[i]].flags &= static_cast<uint8_t>(~BUF_PINNED);  // not handed out
            read++;
        }
        if (whole < n) return read;
    }
    return read;
}

void mpool_keep(mpool *pool, uint8_t *page) {
    const uint32_t b = buffer_of(pool, page);
    if (b == NO_BUFFER || (pool->bufs[b].flags & BUF_KEEP)) return;
    pool->bufs[b].flags |= BUF_KEEP;
    pool->keep_count++;
}

bool mpool_is_cached(mpool *pool, uint32_t page_no) {
    return pool_lookup(pool, page_no) != NO_BUFFER;
}

void mpool_release(mpool *pool, uint8_t *page, unsigned flags) {
    const uint32_t b = buffer_of(pool, page);
    if (b == NO_BUFFER) return;
    uint8_t &f = pool->bufs[b].flags;
    f &= static_cast<uint8_t>(~BUF_PINNED);
    if (flags & BUF_DIRTY) {
        f |= BUF_DIRTY;
        if (pool->max_buffers >= BIG_POOL) note_dirty_release(pool, b);
    }
}

int mpool_flush(mpool *pool) { return flush_dirty(pool); }

void mpool_close(mpool *pool) {
    if (pool == nullptr) return;
    for (uint32_t i = 0; i < pool->chunk_count; i++) {
        const pool_chunk &c = pool->chunks[i];
#if ZELKOV_ADDRESS_SANITIZER
        ASAN_UNPOISON_MEMORY_REGION(c.pages, c.bytes);
#endif
        munmap(c.pages, c.bytes);
    }
    std::free(pool->bufs);
    std::free(pool->scratch);
    std::free(pool->order);
    std::free(pool->index);
    std::free(pool->written);
    std::free(pool);
}

bool mpool_is_pinned(mpool *pool, uint32_t page_no) {
    const uint32_t b = pool_lookup(pool, page_no);
    return b != NO_BUFFER && (pool->bufs[b].flags & BUF_PINNED) != 0;
}

uint32_t mpool_page_count(const mpool *pool) { return pool->page_count; }

bool mpool_wrote(const mpool *pool, uint32_t page_no) {
    const uint32_t word = page_no / 64;
    return word < pool->written_words && (pool->written[word] >> (page_no % 64) & 1) != 0;
}
