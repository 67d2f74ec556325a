// Page buffer pool: buffers found through an index by page number, reused
// least recently used first, read from and cleaned to the pool's store.
#include "mpool/mpool.h"

#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mpool/mpool_int.h"

namespace {

constexpr uint32_t LAST_PAGE_COUNT = 0xFFFFFFFF;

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

// Cleans the `n` buffers of `run` (ascending pages) through the store: as
// they are when no page-out hook is installed, else one at a time through a
// converted copy. Marks each buffer clean once the store took it. 0, or -1
// with errno (the buffers not taken stay dirty).
int clean_run(mpool *pool, pool_buffer *const *run, uint32_t n) {
    uint32_t nos[MAX_RUN] = {};
    const uint8_t *images[MAX_RUN] = {};
    if (pool->page_out == nullptr) {
        for (uint32_t i = 0; i < n; i++) {
            nos[i] = run[i]->page_no;
            images[i] = run[i]->page;
        }
        if (pool->store->write(pool->store, nos, images, n) != 0) return -1;
    } else {
        for (uint32_t i = 0; i < n; i++) {
            std::memcpy(pool->scratch, run[i]->page, pool->page_size);
            pool->page_out(pool->hook_arg, run[i]->page_no, pool->scratch);
            nos[0] = run[i]->page_no;
            images[0] = pool->scratch;
            if (pool->store->write(pool->store, nos, images, 1) != 0) return -1;
            mark_written(pool, run[i]);
        }
        return 0;
    }
    for (uint32_t i = 0; i < n; i++) mark_written(pool, run[i]);
    return 0;
}

// True when `buf` may be cleaned along with a victim: dirty, not in use, and
// in the older half of the pool (a page used since is likely to change
// again: cleaning it now would only be done again; a big pool under random
// inserts lost a sixth of its speed to that).
bool joins_write_back(const mpool *pool, const pool_buffer *buf) {
    return buf != nullptr && (buf->flags & (BUF_DIRTY | BUF_PINNED)) == BUF_DIRTY &&
           pool->clock - buf->used_at >= pool->max_buffers / 2;
}

// Cleans the dirty victim `victim`. A store that takes any pages together
// gets with it the next victims, the least recently used dirty pages not in
// use and not kept: they would go one call each soon, and cleaning a page
// that changes again only costs the store a rewrite. A file gets the dirty
// pages on either side of the victim, as one run. 0, or -1 with errno.
int write_back(mpool *pool, pool_buffer *victim) {
    pool_buffer *run[MAX_RUN];
    uint32_t n = 0;
    if (pool->store->any_batch) {
        run[n++] = victim;
        for (pool_buffer *b = pool->lru.lru_next; b != &pool->lru && n < MAX_RUN; b = b->lru_next) {
            if (b != victim && (b->flags & (BUF_HASHED | BUF_DIRTY | BUF_PINNED | BUF_KEEP)) ==
                                   (BUF_HASHED | BUF_DIRTY))
                run[n++] = b;
        }
        std::sort(run, run + n, [](const pool_buffer *a, const pool_buffer *b) {
            return a->page_no < b->page_no;
        });
        return clean_run(pool, run, n);
    }
    uint32_t lo = victim->page_no;
    uint32_t hi = victim->page_no;
    while (hi - lo + 1 < MAX_RUN && lo > 0 && joins_write_back(pool, pool_lookup(pool, lo - 1)))
        lo--;
    while (hi - lo + 1 < MAX_RUN && hi + 1 < pool->page_count &&
           joins_write_back(pool, pool_lookup(pool, hi + 1)))
        hi++;
    for (uint32_t p = lo; p <= hi; p++)
        run[n++] = p == victim->page_no ? victim : pool_lookup(pool, p);
    return clean_run(pool, run, n);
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
        // eighths of the budget; then the least recently used of all goes. A
        // kept page passed over moves to the back, so that the next search
        // does not walk past it again.
        const bool spare_kept = pool->keep_count <= pool->max_buffers / 8 * 7;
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

// Cleans every dirty page in page order: runs of adjacent pages in one call
// each, or for a store that takes any pages together, batches of them.
// The number cleaned, or -1 with errno (the rest stays dirty).
int flush_dirty(mpool *pool) {
    if (pool->order_capacity < pool->buffer_count) {
        void *grown = std::realloc(pool->order, sizeof(pool_buffer *) * pool->buffer_count);
        if (grown == nullptr) return errno = ENOMEM, -1;
        pool->order = static_cast<pool_buffer **>(grown);
        pool->order_capacity = pool->buffer_count;
    }
    uint32_t n = 0;
    for (pool_buffer *buf = pool->lru.lru_next; buf != &pool->lru; buf = buf->lru_next) {
        if (buf->flags & BUF_DIRTY) pool->order[n++] = buf;
    }
    std::sort(pool->order, pool->order + n,
              [](const pool_buffer *a, const pool_buffer *b) { return a->page_no < b->page_no; });
    for (uint32_t i = 0; i < n;) {
        uint32_t j = i + 1;
        while (
            j < n && j - i < MAX_RUN &&
            (pool->store->any_batch || pool->order[j]->page_no == pool->order[j - 1]->page_no + 1))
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
    while (slots / 2 < max_buffers) slots <<= 1;
    pool->index = static_cast<pool_slot *>(std::calloc(slots, sizeof(pool_slot)));
    if (pool->scratch == nullptr || pool->index == nullptr) {
        mpool_close(pool);
        return errno = ENOMEM, nullptr;
    }
    pool->index_mask = slots - 1;
    pool->index_shift = 32;
    for (uint32_t n = slots; n > 1; n >>= 1) pool->index_shift--;
    pool->lru.lru_next = pool->lru.lru_prev = &pool->lru;
    pool->max_buffers = max_buffers;
    pool->page_size = page_size;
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
    uint8_t *const bufs[1] = {buf->page};
    int64_t got = pool->store->read(pool->store, page_no, bufs, 1);
    if (got != 1) {
        if (got == 0) errno = EINVAL;  // the store ends before the page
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
    uint32_t read = 0;
    for (uint32_t p = first; p < end;) {
        if (pool_lookup(pool, p) != nullptr) {
            p++;
            continue;
        }
        // A run of pages the pool does not hold, each given a buffer.
        pool_buffer *run[MAX_RUN];
        uint8_t *bufs[MAX_RUN];
        uint32_t n = 0;
        const uint32_t start = p;
        while (p < end && pool_lookup(pool, p) == nullptr) {
            pool_buffer *buf = pool_get_buffer(pool);
            if (buf == nullptr) break;
            run[n] = buf;
            bufs[n++] = buf->page;
            p++;
        }
        if (n == 0) return read;
        int64_t got = pool->store->read(pool->store, start, bufs, n);
        const uint32_t whole = got > 0 ? static_cast<uint32_t>(got) : 0;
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
        if (whole < n) return read;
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

void mpool_release(mpool *, uint8_t *page, unsigned flags) {
    pool_buffer *buf = buffer_of(page);
    buf->flags &= static_cast<uint8_t>(~BUF_PINNED);
    if (flags & BUF_DIRTY) buf->flags |= BUF_DIRTY;
}

int mpool_flush(mpool *pool) { return flush_dirty(pool); }

void mpool_close(mpool *pool) {
    if (pool == nullptr) return;
    pool_buffer *buf = pool->lru.lru_next;
    while (buf != nullptr && buf != &pool->lru) {
        pool_buffer *next = buf->lru_next;
        std::free(buf);
        buf = next;
    }
    std::free(pool->scratch);
    std::free(pool->order);
    std::free(pool->index);
    std::free(pool->written);
    std::free(pool);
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
