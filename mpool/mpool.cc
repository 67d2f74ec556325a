// Page buffer pool: buffers found through an index by page number, reused
// least recently used first, read and written with positioned calls through
// the file table.
#include "mpool/mpool.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mpool/mpool_int.h"

namespace {

constexpr uint32_t LAST_PAGE_COUNT = 0xFFFFFFFF;

off_t page_offset(const mpool *pool, uint32_t page_no) {
    return static_cast<off_t>(page_no) * static_cast<off_t>(pool->page_size);
}

// The record in front of a page handed out by the pool.
pool_buffer *buffer_of(uint8_t *page) {
    return reinterpret_cast<pool_buffer *>(page - sizeof(pool_buffer));
}

// The slot where the probe for `page_no` starts: the page number scattered
// by a multiplicative hash, so that a run of adjacent pages (a scan) does not
// fill a run of adjacent slots that every removal would have to walk.
uint32_t home_slot(const mpool *pool, uint32_t page_no) {
    return (page_no * 0x9E3779B1u) >> pool->index_shift;
}

// Enters `buf`, which holds `page_no` and is not in the index, into it.
void index_insert(mpool *pool, pool_buffer *buf) {
    uint32_t i = home_slot(pool, buf->page_no);
    while (pool->index[i].buf != nullptr) i = (i + 1) & pool->index_mask;
    pool->index[i] = {buf->page_no, buf};
    buf->flags |= BUF_HASHED;
}

// Takes `buf` out of the index, moving later entries of its probe run back
// so that no probe meets an empty slot before its page.
void index_remove(mpool *pool, pool_buffer *buf) {
    const uint32_t mask = pool->index_mask;
    uint32_t hole = home_slot(pool, buf->page_no);
    while (pool->index[hole].buf != buf) hole = (hole + 1) & mask;
    for (uint32_t i = (hole + 1) & mask; pool->index[i].buf != nullptr; i = (i + 1) & mask) {
        // An entry may fill the hole when its home slot is not in (hole, i].
        const uint32_t home = home_slot(pool, pool->index[i].page_no);
        if (((i - home) & mask) >= ((i - hole) & mask)) {
            pool->index[hole] = pool->index[i];
            hole = i;
        }
    }
    pool->index[hole].buf = nullptr;
    buf->flags &= static_cast<uint8_t>(~BUF_HASHED);
}

// Doubles the index and enters every buffer holding a page again. 0, or -1
// with errno ENOMEM (the old index is kept).
int index_grow(mpool *pool) {
    const uint32_t slots = (pool->index_mask + 1) * 2;
    auto *grown = static_cast<pool_slot *>(std::calloc(slots, sizeof(pool_slot)));
    if (grown == nullptr) return errno = ENOMEM, -1;
    pool_slot *old = pool->index;
    const uint32_t old_slots = pool->index_mask + 1;
    pool->index = grown;
    pool->index_mask = slots - 1;
    pool->index_shift--;
    for (uint32_t i = 0; i < old_slots; i++) {
        if (old[i].buf != nullptr) index_insert(pool, old[i].buf);
    }
    std::free(old);
    return 0;
}

void lru_unlink(pool_buffer *buf) {
    buf->lru_prev->lru_next = buf->lru_next;
    buf->lru_next->lru_prev = buf->lru_prev;
    buf->lru_next = buf->lru_prev = buf;
}

void lru_push_back(mpool *pool, pool_buffer *buf) {
    pool_buffer *head = &pool->lru;
    buf->used_at = ++pool->clock;
    buf->lru_prev = head->lru_prev;
    buf->lru_next = head;
    head->lru_prev->lru_next = buf;
    head->lru_prev = buf;
}

void lru_push_front(mpool *pool, pool_buffer *buf) {
    pool_buffer *head = &pool->lru;
    buf->lru_next = head->lru_next;
    buf->lru_prev = head;
    head->lru_next->lru_prev = buf;
    head->lru_next = buf;
}

// Makes `buf` the holder of `page_no`: pinned, clean, in the index and
// most recently used.
void pool_install(mpool *pool, pool_buffer *buf, uint32_t page_no) {
    buf->page_no = page_no;
    buf->flags = BUF_PINNED;
    index_insert(pool, buf);
    lru_push_back(pool, buf);
}

// Gives back a buffer handed over by pool_get_buffer that ended up holding no
// page: it stays allocated, out of the index, and is the first one reused.
void pool_discard(mpool *pool, pool_buffer *buf) {
    buf->flags = 0;
    lru_push_front(pool, buf);
}

// Finds the buffer holding `page_no`, or null.
pool_buffer *pool_lookup(mpool *pool, uint32_t page_no) {
    for (uint32_t i = home_slot(pool, page_no);; i = (i + 1) & pool->index_mask) {
        const pool_slot &slot = pool->index[i];
        if (slot.buf == nullptr) return nullptr;
        if (slot.page_no == page_no) return slot.buf;
    }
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

// The buffer's page is in the file now: clean, and recorded as written.
void mark_written(mpool *pool, pool_buffer *buf) {
    buf->flags &= static_cast<uint8_t>(~BUF_DIRTY);
    note_written(pool, buf->page_no);
}

// Writes the buffer's page to its place in the file, through a converted copy
// when a page-out hook is installed, and marks it clean. Returns 0, or -1 with
// errno (EIO when the file stops taking bytes); the buffer then stays dirty.
int pool_write_page(mpool *pool, pool_buffer *buf) {
    const uint8_t *src = buf->page;
    if (pool->page_out != nullptr) {
        std::memcpy(pool->scratch, buf->page, pool->page_size);
        pool->page_out(pool->hook_arg, buf->page_no, pool->scratch);
        src = pool->scratch;
    }
    off_t offset = page_offset(pool, buf->page_no);
    size_t done = 0;
    while (done < pool->page_size) {
        ssize_t n = pool->fops->pwrite(pool->fops, pool->fd, src + done, pool->page_size - done,
                                       offset + static_cast<off_t>(done));
        if (n < 0) return -1;
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    mark_written(pool, buf);
    return 0;
}

// Writes the `n` buffers of `run`, which hold adjacent pages in ascending
// order, with one vectored call where the table has one and pages go out
// unconverted; else (and for what a short call leaves) one page per call.
// Marks each buffer clean as its page is written. 0, or -1 with errno.
int write_run(mpool *pool, pool_buffer *const *run, uint32_t n) {
    uint32_t done = 0;
    if (n > 1 && pool->fops->pwritev != nullptr && pool->page_out == nullptr) {
        struct iovec iov[MAX_RUN];
        for (uint32_t i = 0; i < n; i++) iov[i] = {run[i]->page, pool->page_size};
        ssize_t w = pool->fops->pwritev(pool->fops, pool->fd, iov, static_cast<int>(n),
                                        page_offset(pool, run[0]->page_no));
        if (w < 0) return -1;
        done = static_cast<uint32_t>(static_cast<size_t>(w) / pool->page_size);
        for (uint32_t i = 0; i < done; i++) mark_written(pool, run[i]);
    }
    for (uint32_t i = done; i < n; i++) {
        if (pool_write_page(pool, run[i]) != 0) return -1;
    }
    return 0;
}

// True when `buf` may go out with a neighbour being written back: dirty, not
// in use, with nothing left for the journal to save, and in the older half of
// the pool (a page used since is likely to change again: writing it now
// would only be done again; a big pool under random inserts lost a sixth of
// its speed to that).
bool joins_write_back(const mpool *pool, const pool_buffer *buf) {
    return buf != nullptr && (buf->flags & (BUF_DIRTY | BUF_PINNED)) == BUF_DIRTY &&
           pool->clock - buf->used_at >= pool->max_buffers / 2 &&
           (pool->jrnl == nullptr || !journal_needs(pool->jrnl, buf->page_no));
}

// Writes back the dirty victim `victim` together with the dirty pages on
// either side of it in the file, as one run. 0, or -1 with errno.
int write_back_around(mpool *pool, pool_buffer *victim) {
    pool_buffer *run[MAX_RUN];
    uint32_t lo = victim->page_no;
    uint32_t hi = victim->page_no;
    while (hi - lo + 1 < MAX_RUN && lo > 0 && joins_write_back(pool, pool_lookup(pool, lo - 1)))
        lo--;
    while (hi - lo + 1 < MAX_RUN && hi + 1 < pool->page_count &&
           joins_write_back(pool, pool_lookup(pool, hi + 1)))
        hi++;
    for (uint32_t p = lo; p <= hi; p++)
        run[p - lo] = p == victim->page_no ? victim : pool_lookup(pool, p);
    return write_run(pool, run, hi - lo + 1);
}

// Before `buf` is written: when the journal still needs something saved for
// it, hands over every dirty page that needs it, so one fsync of the journal
// covers the whole batch. 0, or -1 with errno (nothing may then be written).
int protect_for_write(mpool *pool, pool_buffer *buf) {
    journal *j = pool->jrnl;
    if (j == nullptr || (buf != nullptr && !journal_needs(j, buf->page_no))) return 0;
    if (pool->batch_capacity < pool->buffer_count) {
        void *grown = std::realloc(pool->batch, sizeof(uint32_t) * pool->buffer_count);
        if (grown == nullptr) return errno = ENOMEM, -1;
        pool->batch = static_cast<uint32_t *>(grown);
        pool->batch_capacity = pool->buffer_count;
    }
    size_t n = 0;
    for (pool_buffer *b = pool->lru.lru_next; b != &pool->lru; b = b->lru_next) {
        if ((b->flags & (BUF_DIRTY | BUF_HASHED)) == (BUF_DIRTY | BUF_HASHED) &&
            journal_needs(j, b->page_no))
            pool->batch[n++] = b->page_no;
    }
    if (n == 0 && buf == nullptr) return 0;  // a sync with nothing to write
    return journal_protect(j, pool->batch, n);
}

// Writes dirty pages in file order, runs of adjacent ones in one call each:
// for a sync (`all`) every one and the meta page last, after the pages it
// describes; else only those not in use. Every page must be safe to write
// (see protect_for_write). 0, or -1 with errno (the rest stays dirty).
int write_dirty_in_order(mpool *pool, bool all) {
    if (pool->order_capacity < pool->buffer_count) {
        void *grown = std::realloc(pool->order, sizeof(pool_buffer *) * pool->buffer_count);
        if (grown == nullptr) return errno = ENOMEM, -1;
        pool->order = static_cast<pool_buffer **>(grown);
        pool->order_capacity = pool->buffer_count;
    }
    uint32_t n = 0;
    pool_buffer *meta = nullptr;
    for (pool_buffer *buf = pool->lru.lru_next; buf != &pool->lru; buf = buf->lru_next) {
        if (!(buf->flags & BUF_DIRTY) || (!all && (buf->flags & BUF_PINNED))) continue;
        if (buf->page_no == 0 && all)
            meta = buf;
        else
            pool->order[n++] = buf;
    }
    std::sort(pool->order, pool->order + n,
              [](const pool_buffer *a, const pool_buffer *b) { return a->page_no < b->page_no; });
    for (uint32_t i = 0; i < n;) {
        uint32_t j = i + 1;
        while (j < n && j - i < MAX_RUN &&
               pool->order[j]->page_no == pool->order[j - 1]->page_no + 1)
            j++;
        if (write_run(pool, pool->order + i, j - i) != 0) return -1;
        i = j;
    }
    return meta != nullptr ? pool_write_page(pool, meta) : 0;
}

// Makes room by writing back the dirty victim `victim`. When the journal
// first had to save originals for it, all dirty pages were saved at once
// and all of them not in use go out now, in file order: the pool then fills
// with dirty pages again before the next fsync of the journal is needed.
// Otherwise the victim goes with its dirty neighbours. 0, or -1 with errno.
int write_back(mpool *pool, pool_buffer *victim) {
    if (pool->jrnl != nullptr && journal_needs(pool->jrnl, victim->page_no)) {
        if (protect_for_write(pool, victim) != 0) return -1;
        return write_dirty_in_order(pool, false);
    }
    return write_back_around(pool, victim);
}

// Hands over a buffer on no list: a free one if there is one, else the least
// recently used unpinned one once the budget is reached (written first when
// dirty), else a new one. Returns null with errno when the write-back or the
// allocation fails; a victim whose write failed stays cached and dirty.
pool_buffer *pool_get_buffer(mpool *pool) {
    pool_buffer *first = pool->lru.lru_next;
    if (first != &pool->lru && !(first->flags & BUF_HASHED)) {
        lru_unlink(first);
        return first;
    }
    if (pool->buffer_count >= pool->max_buffers) {
        // Pages marked to keep are passed over while they hold at most seven
        // eighths of the budget (half under a journal, which needs room for
        // dirty pages to batch its fsyncs); then the least recently used of
        // all goes. A kept page passed over moves to the back, so that the
        // next search does not walk past it again.
        const uint32_t keep_limit =
            pool->jrnl != nullptr ? pool->max_buffers / 2 : pool->max_buffers / 8 * 7;
        const bool spare_kept = pool->keep_count <= keep_limit;
        pool_buffer *victim = nullptr;
        pool_buffer *buf = pool->lru.lru_next;
        for (uint32_t seen = 0; buf != &pool->lru && seen < pool->buffer_count; seen++) {
            pool_buffer *next = buf->lru_next;
            if (!(buf->flags & BUF_PINNED)) {
                if (!spare_kept || !(buf->flags & BUF_KEEP)) {
                    victim = buf;
                    break;
                }
                if (victim == nullptr) victim = buf;
                lru_unlink(buf);
                lru_push_back(pool, buf);
            }
            buf = next;
        }
        if (victim != nullptr) {
            if ((victim->flags & BUF_DIRTY) && write_back(pool, victim) != 0) return nullptr;
            index_remove(pool, victim);
            lru_unlink(victim);
            if (victim->flags & BUF_KEEP) pool->keep_count--;
            victim->flags = 0;
            return victim;
        }
    }
    // Over the budget (every buffer pinned) the index grows with the pool,
    // so that it never fills.
    if ((pool->buffer_count + 1) * 2 > pool->index_mask + 1 && index_grow(pool) != 0)
        return nullptr;
    void *block = std::calloc(1, sizeof(pool_buffer) + pool->page_size);
    if (block == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    auto *buf = static_cast<pool_buffer *>(block);
    buf->page = static_cast<uint8_t *>(block) + sizeof(pool_buffer);
    buf->lru_next = buf->lru_prev = buf;
    pool->buffer_count++;
    return buf;
}

}  // namespace

mpool *mpool_open(file_ops *ops, int fd, uint32_t page_size, uint32_t max_buffers) {
    if (ops == nullptr) ops = posix_file_ops();
    if (page_size == 0) {
        errno = EINVAL;
        return nullptr;
    }
    struct stat st;
    if (ops->fstat(ops, fd, &st) != 0) return nullptr;
    if (!S_ISREG(st.st_mode)) {
        errno = ESPIPE;
        return nullptr;
    }
    auto *pool = static_cast<mpool *>(std::calloc(1, sizeof(mpool)));
    if (pool == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    pool->scratch = static_cast<uint8_t *>(std::calloc(1, page_size));
    if (pool->scratch == nullptr) {
        std::free(pool);
        errno = ENOMEM;
        return nullptr;
    }
    uint32_t slots = POOL_MIN_SLOTS;
    while (slots / 2 < max_buffers) slots <<= 1;
    pool->index = static_cast<pool_slot *>(std::calloc(slots, sizeof(pool_slot)));
    if (pool->index == nullptr) {
        std::free(pool->scratch);
        std::free(pool);
        errno = ENOMEM;
        return nullptr;
    }
    pool->index_mask = slots - 1;
    pool->index_shift = 32;
    for (uint32_t n = slots; n > 1; n >>= 1) pool->index_shift--;
    pool->lru.lru_next = pool->lru.lru_prev = &pool->lru;
    pool->max_buffers = max_buffers;
    pool->page_size = page_size;
    pool->fd = fd;
    pool->fops = ops;
    // Only whole pages count; numbers past the last one a page number can name
    // are unreachable anyway.
    uint64_t pages = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) / page_size : 0;
    pool->page_count = pages > LAST_PAGE_COUNT ? LAST_PAGE_COUNT : static_cast<uint32_t>(pages);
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
    pool_buffer *buf = pool_get_buffer(pool);
    if (buf == nullptr) return nullptr;
    *page_no = pool->page_count;
    pool_install(pool, buf, pool->page_count);
    pool->page_count++;
    return buf->page;
}

uint8_t *mpool_fetch(mpool *pool, uint32_t page_no) {
    if (page_no >= pool->page_count) {
        errno = EINVAL;
        return nullptr;
    }
    pool_buffer *buf = pool_lookup(pool, page_no);
    if (buf != nullptr) {
        // A buffer among the last quarter moved to the back stays where it
        // is: the move would touch two other buffers for little gain in order.
        if (pool->clock - buf->used_at >= pool->max_buffers / 4) {
            lru_unlink(buf);
            lru_push_back(pool, buf);
        }
        buf->flags |= BUF_PINNED;
        return buf->page;
    }
    buf = pool_get_buffer(pool);
    if (buf == nullptr) return nullptr;
    ssize_t n = pool->fops->pread(pool->fops, pool->fd, buf->page, pool->page_size,
                                  page_offset(pool, page_no));
    if (n != static_cast<ssize_t>(pool->page_size)) {
        if (n >= 0) errno = EINVAL;
        pool_discard(pool, buf);
        return nullptr;
    }
    if (pool->page_in != nullptr && pool->page_in(pool->hook_arg, page_no, buf->page) != 0) {
        pool_discard(pool, buf);
        errno = EINVAL;
        return nullptr;
    }
    pool_install(pool, buf, page_no);
    return buf->page;
}

uint32_t mpool_prefetch(mpool *pool, uint32_t first, uint32_t count) {
    uint32_t limit = std::max<uint32_t>(1, std::min(MAX_RUN, pool->max_buffers / 4));
    count = std::min(count, limit);
    if (first >= pool->page_count) return 0;
    const uint32_t end = first + std::min(count, pool->page_count - first);
    const bool vectored = pool->fops->preadv != nullptr;
    uint32_t read = 0;
    for (uint32_t p = first; p < end;) {
        if (pool_lookup(pool, p) != nullptr) {
            p++;
            continue;
        }
        // A run of pages the pool does not hold, each given a buffer.
        pool_buffer *run[MAX_RUN];
        uint32_t n = 0;
        const uint32_t start = p;
        while (p < end && pool_lookup(pool, p) == nullptr) {
            pool_buffer *buf = pool_get_buffer(pool);
            if (buf == nullptr) break;
            run[n++] = buf;
            p++;
            if (!vectored) break;
        }
        if (n == 0) return read;
        struct iovec iov[MAX_RUN];
        for (uint32_t i = 0; i < n; i++) iov[i] = {run[i]->page, pool->page_size};
        const size_t want = static_cast<size_t>(n) * pool->page_size;
        ssize_t got = vectored ? pool->fops->preadv(pool->fops, pool->fd, iov, static_cast<int>(n),
                                                    page_offset(pool, start))
                               : pool->fops->pread(pool->fops, pool->fd, run[0]->page,
                                                   pool->page_size, page_offset(pool, start));
        const uint32_t whole =
            got > 0 ? static_cast<uint32_t>(static_cast<size_t>(got) / pool->page_size) : 0;
        for (uint32_t i = 0; i < n; i++) {
            pool_buffer *buf = run[i];
            const uint32_t page_no = start + i;
            if (i >= whole || (pool->page_in != nullptr &&
                               pool->page_in(pool->hook_arg, page_no, buf->page) != 0)) {
                pool_discard(pool, buf);
                continue;
            }
            pool_install(pool, buf, page_no);
            buf->flags &= static_cast<uint8_t>(~BUF_PINNED);  // cached, not handed out
            read++;
        }
        if (static_cast<size_t>(got < 0 ? 0 : got) < want) return read;
    }
    return read;
}

void mpool_keep(mpool *pool, uint8_t *page) {
    pool_buffer *buf = buffer_of(page);
    if (buf->flags & BUF_KEEP) return;
    buf->flags |= BUF_KEEP;
    pool->keep_count++;
}

bool mpool_is_cached(mpool *pool, uint32_t page_no) {
    return pool_lookup(pool, page_no) != nullptr;
}

int mpool_release(mpool *, uint8_t *page, unsigned flags) {
    pool_buffer *buf = buffer_of(page);
    buf->flags &= static_cast<uint8_t>(~BUF_PINNED);
    if (flags & BUF_DIRTY) buf->flags |= BUF_DIRTY;
    return 0;
}

int mpool_sync(mpool *pool) {
    if (protect_for_write(pool, nullptr) != 0) return -1;
    if (write_dirty_in_order(pool, true) != 0) return -1;
    if (pool->fops->fsync(pool->fops, pool->fd) != 0) return -1;
    return pool->jrnl != nullptr ? journal_commit(pool->jrnl) : 0;
}

void mpool_set_journal(mpool *pool, journal *j) { pool->jrnl = j; }

int mpool_close(mpool *pool) {
    if (pool == nullptr) return 0;
    pool_buffer *buf = pool->lru.lru_next;
    while (buf != &pool->lru) {
        pool_buffer *next = buf->lru_next;
        std::free(buf);
        buf = next;
    }
    std::free(pool->scratch);
    std::free(pool->batch);
    std::free(pool->order);
    std::free(pool->index);
    std::free(pool->written);
    std::free(pool);
    return 0;
}

bool mpool_is_pinned(mpool *pool, uint32_t page_no) {
    const pool_buffer *buf = pool_lookup(pool, page_no);
    return buf != nullptr && (buf->flags & BUF_PINNED) != 0;
}

uint32_t mpool_page_count(const mpool *pool) { return pool->page_count; }

bool mpool_wrote(const mpool *pool, uint32_t page_no) {
    const uint32_t word = page_no / 64;
    return word < pool->written_words && (pool->written[word] >> (page_no % 64) & 1) != 0;
}
