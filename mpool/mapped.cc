// The pool of a run that only reads: pages handed out where the file's
// mapping holds them, without a copy or a system call each.
//
// The mapping covers the whole pages the file had when the run opened it
// under its shared lock, and no one changes or shortens the file while that
// lock is held (writers copy into it under the exclusive lock only), so every
// page handed out is inside the file. The page-in hook checks each page the
// first time it is handed out. Mapped pages that were touched count in the
// process's memory; the pool lets them go in batches, at most about
// MAPPED_RESIDENT_PAGES a time, and the kernel maps them again from its cache
// when touched (a pointer handed out stays valid).
#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "mpool/mpool.h"
#include "mpool/mpool_int.h"

namespace {

// Distinct pages handed out between two drops: the mapping's share of memory
// stays within DROP_AFTER pages (the kernel maps only the pages touched).
constexpr uint32_t DROP_AFTER = 12;

}  // namespace

struct mapping {
    file_ops *ops;
    const uint8_t *base;
    size_t length;
    uint64_t *checked;  // a bit for each page the page-in hook accepted
    uint32_t recent[DROP_AFTER];  // distinct pages handed out since the last drop
    uint32_t recent_count;
};

mpool *mpool_open_mapped(file_ops *ops, int fd, uint32_t page_count, uint32_t page_size) {
    if (ops == nullptr) ops = posix_file_ops();
    if (ops->map == nullptr || page_count == 0) return errno = ENOTSUP, nullptr;
    const size_t length = static_cast<size_t>(page_count) * page_size;
    auto *m = static_cast<mapping *>(std::calloc(1, sizeof(mapping)));
    if (m == nullptr) return errno = ENOMEM, nullptr;
    m->checked = static_cast<uint64_t *>(std::calloc(page_count / 64 + 1, sizeof(uint64_t)));
    mpool *pool = m->checked != nullptr ? mpool_open_store(nullptr, page_count, page_size, 0)
                                        : nullptr;
    m->base = pool != nullptr ? static_cast<const uint8_t *>(ops->map(ops, fd, length)) : nullptr;
    if (m->base == nullptr) {
        int saved = pool == nullptr ? ENOMEM : errno;
        mpool_close(pool);
        std::free(m->checked);
        std::free(m);
        return errno = saved, nullptr;
    }
    m->ops = ops;
    m->length = length;
    pool->map = m;
    return pool;
}

uint8_t *mapped_fetch(mpool *pool, uint32_t page_no) {
    mapping *m = pool->map;
    if (page_no >= pool->page_count) return errno = EINVAL, nullptr;
    // The hook only checks such pages: they are in the host's order.
    auto *page = const_cast<uint8_t *>(m->base + static_cast<size_t>(page_no) * pool->page_size);
    uint64_t &word = m->checked[page_no / 64];
    const uint64_t bit = uint64_t{1} << (page_no % 64);
    if (!(word & bit)) {
        if (pool->page_in != nullptr && pool->page_in(pool->hook_arg, page_no, page) != 0)
            return errno = EINVAL, nullptr;
        word |= bit;
    }
    if (std::find(m->recent, m->recent + m->recent_count, page_no) == m->recent + m->recent_count) {
        if (m->recent_count == DROP_AFTER) {
            // Best effort: a failed drop only keeps more of the file in memory.
            m->ops->drop(m->ops, m->base, m->length);
            m->recent_count = 0;
        }
        m->recent[m->recent_count++] = page_no;
    }
    return page;
}

void mapped_close(mpool *pool) {
    mapping *m = pool->map;
    m->ops->unmap(m->ops, m->base, m->length);
    std::free(m->checked);
    std::free(m);
    pool->map = nullptr;
}
