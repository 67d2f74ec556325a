// Page buffer pool: buffers found through hash chains, reused least recently
// used first, read and written with positioned calls through the file table.
#include "mpool/mpool.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mpool/mpool_int.h"

namespace {

constexpr uint32_t LAST_PAGE_COUNT = 0xFFFFFFFF;

pool_buffer *chain_of(mpool *pool, uint32_t page_no) {
    return &pool->hash_chains[(page_no - 1) & (POOL_HASH_SIZE - 1)];
}

off_t page_offset(const mpool *pool, uint32_t page_no) {
    return static_cast<off_t>(page_no) * static_cast<off_t>(pool->page_size);
}

// The record in front of a page handed out by the pool.
pool_buffer *buffer_of(uint8_t *page) {
    return reinterpret_cast<pool_buffer *>(page - sizeof(pool_buffer));
}

void hash_unlink(pool_buffer *buf) {
    buf->hash_prev->hash_next = buf->hash_next;
    buf->hash_next->hash_prev = buf->hash_prev;
    buf->hash_next = buf->hash_prev = buf;
}

void hash_push_front(pool_buffer *head, pool_buffer *buf) {
    buf->hash_next = head->hash_next;
    buf->hash_prev = head;
    head->hash_next->hash_prev = buf;
    head->hash_next = buf;
}

void lru_unlink(pool_buffer *buf) {
    buf->lru_prev->lru_next = buf->lru_next;
    buf->lru_next->lru_prev = buf->lru_prev;
    buf->lru_next = buf->lru_prev = buf;
}

void lru_push_back(mpool *pool, pool_buffer *buf) {
    pool_buffer *head = &pool->lru;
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

// Makes `buf` the holder of `page_no`: pinned, clean, first on its chain and
// most recently used.
void pool_install(mpool *pool, pool_buffer *buf, uint32_t page_no) {
    buf->page_no = page_no;
    buf->flags = BUF_PINNED;
    hash_push_front(chain_of(pool, page_no), buf);
    lru_push_back(pool, buf);
}

// Gives back a buffer handed over by pool_get_buffer that ended up holding no
// page: it stays allocated, unhashed, and is the first one reused.
void pool_discard(mpool *pool, pool_buffer *buf) {
    buf->flags = 0;
    buf->hash_next = buf->hash_prev = buf;
    lru_push_front(pool, buf);
}

// Finds the buffer holding `page_no`, or null.
pool_buffer *pool_lookup(mpool *pool, uint32_t page_no) {
    pool_buffer *head = chain_of(pool, page_no);
    for (pool_buffer *buf = head->hash_next; buf != head; buf = buf->hash_next) {
        if (buf->page_no == page_no) return buf;
    }
    return nullptr;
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
    buf->flags &= static_cast<uint8_t>(~BUF_DIRTY);
    return 0;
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
        if ((b->flags & BUF_DIRTY) && b->hash_next != b && journal_needs(j, b->page_no))
            pool->batch[n++] = b->page_no;
    }
    if (n == 0 && buf == nullptr) return 0;  // a sync with nothing to write
    return journal_protect(j, pool->batch, n);
}

// Hands over a buffer on no list: a free one if there is one, else the least
// recently used unpinned one once the budget is reached (written first when
// dirty), else a new one. Returns null
// with errno when the write-back or the allocation fails; a victim whose write
// failed stays cached and dirty.
pool_buffer *pool_get_buffer(mpool *pool) {
    pool_buffer *first = pool->lru.lru_next;
    if (first != &pool->lru && first->hash_next == first) {
        lru_unlink(first);
        return first;
    }
    if (pool->buffer_count >= pool->max_buffers) {
        for (pool_buffer *buf = pool->lru.lru_next; buf != &pool->lru; buf = buf->lru_next) {
            if (buf->flags & BUF_PINNED) continue;
            if ((buf->flags & BUF_DIRTY) &&
                (protect_for_write(pool, buf) != 0 || pool_write_page(pool, buf) != 0))
                return nullptr;
            hash_unlink(buf);
            lru_unlink(buf);
            return buf;
        }
    }
    void *block = std::calloc(1, sizeof(pool_buffer) + pool->page_size);
    if (block == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    auto *buf = static_cast<pool_buffer *>(block);
    buf->page = static_cast<uint8_t *>(block) + sizeof(pool_buffer);
    buf->hash_next = buf->hash_prev = buf;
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
    pool->lru.lru_next = pool->lru.lru_prev = &pool->lru;
    for (pool_buffer &head : pool->hash_chains) head.hash_next = head.hash_prev = &head;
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
        hash_unlink(buf);
        hash_push_front(chain_of(pool, page_no), buf);
        lru_unlink(buf);
        lru_push_back(pool, buf);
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

int mpool_release(mpool *, uint8_t *page, unsigned flags) {
    pool_buffer *buf = buffer_of(page);
    buf->flags &= static_cast<uint8_t>(~BUF_PINNED);
    if (flags & BUF_DIRTY) buf->flags |= BUF_DIRTY;
    return 0;
}

int mpool_sync(mpool *pool) {
    if (protect_for_write(pool, nullptr) != 0) return -1;
    for (pool_buffer *buf = pool->lru.lru_next; buf != &pool->lru; buf = buf->lru_next) {
        if ((buf->flags & BUF_DIRTY) && pool_write_page(pool, buf) != 0) return -1;
    }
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
    std::free(pool);
    return 0;
}

bool mpool_is_pinned(mpool *pool, uint32_t page_no) {
    const pool_buffer *buf = pool_lookup(pool, page_no);
    return buf != nullptr && (buf->flags & BUF_PINNED) != 0;
}

uint32_t mpool_page_count(const mpool *pool) { return pool->page_count; }
