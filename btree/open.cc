// Opening and creating a tree: parameter checks and defaults, the file (named or
// temporary), the meta record, the pool with its hooks, and the handle.
#include <fcntl.h>
#include <sys/stat.h>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "btree/btree_int.h"

namespace {

// Open flags: the standard ones accepted, and the three extra high bits (two
// of them accepted and ignored).
constexpr unsigned OPEN_STANDARD_BITS = O_ACCMODE | O_CREAT | O_EXCL | O_TRUNC | O_NONBLOCK;
constexpr unsigned OPEN_EXTRA_BITS = static_cast<unsigned>(OPEN_NOPIN) | 0x40000000u | 0x80000000u;

// The temporary file's path: TMPDIR plus "/bt.XXXXXX" and a NUL in 1024 bytes.
constexpr size_t TEMP_PATH_SIZE = 1024;
constexpr size_t TEMP_NAME_LENGTH = 10;

constexpr uint32_t DEFAULT_MIN_KEYS = 2;
constexpr uint64_t MIN_POOL_PAGES = 5;
// Budgets up to this many bytes buy pages and nothing else.
constexpr uint64_t PAGES_ONLY_BUDGET = 1 << 20;

// Checks the caller's parameters and fills in the defaults. 0, or -1 with
// EINVAL (the record may then be half defaulted).
int settle_params(btree_params *p) {
    if (p->flags & ~(PARAM_ALLOW_DUPS | PARAM_REPLACE | PARAM_LAYOUT_GIVEN | PARAM_RELAYOUT |
                     PARAM_OPEN_WITHOUT_WAITING))
        return errno = EINVAL, -1;
    if (p->lock_wait < LOCK_HELD) return errno = EINVAL, -1;
    if (p->page_size != 0 &&
        (p->page_size < MIN_PAGE_SIZE || p->page_size > MAX_PAGE_SIZE || (p->page_size & 1u)))
        return errno = EINVAL, -1;
    if (p->min_keys_per_page == 0) p->min_keys_per_page = DEFAULT_MIN_KEYS;
    if (p->min_keys_per_page < 2) return errno = EINVAL, -1;
    if (p->compare == nullptr) {
        p->compare = btree_default_compare;
        if (p->prefix == nullptr) p->prefix = btree_default_prefix;
    }
    if (p->byte_order == 0) p->byte_order = host_byte_order();
    if (p->byte_order != BYTE_ORDER_LITTLE && p->byte_order != BYTE_ORDER_BIG)
        return errno = EINVAL, -1;
    return 0;
}

// Page size of a new tree taken from the file system's block size: within the
// accepted range and even, so that the file can be opened again.
uint32_t page_size_from_block(blksize_t block) {
    if (block < static_cast<blksize_t>(MIN_PAGE_SIZE)) return MIN_PAGE_SIZE;
    if (block > static_cast<blksize_t>(MAX_PAGE_SIZE)) return MAX_PAGE_SIZE;
    return static_cast<uint32_t>(block) & ~1u;
}

// Number of pool buffers for a byte budget: the budget rounded up to a whole
// number of pages, at least five pages. The bytes of a budget beyond
// PAGES_ONLY_BUDGET also pay for each page's bookkeeping in the pool, so a
// big pool stays within the memory given. Computed wide so no budget wraps.
uint32_t pool_pages(uint32_t page_size, uint32_t cache_size) {
    uint64_t p = page_size;
    uint64_t c = cache_size;
    uint64_t beyond = 0;
    if (c > PAGES_ONLY_BUDGET) {
        beyond = (c - PAGES_ONLY_BUDGET) / (p + MPOOL_BUFFER_OVERHEAD);
        c = PAGES_ONLY_BUDGET;
    }
    if (c != 0 && (c & (p - 1)) != 0) c = c + (~c & (p - 1)) + 1;
    if (c < MIN_POOL_PAGES * p) c = MIN_POOL_PAGES * p;
    return static_cast<uint32_t>((c + p - 1) / p + beyond);
}

// Reads and checks the meta record of a non-empty file and takes over what it
// records. 0, or -1 with errno (EINVAL when the file is not a tree of this
// format, or is shorter than the record).
int load_meta(btree_state *t) {
    uint8_t meta[META_SIZE];
    ssize_t n = t->fops->pread(t->fops, t->fd, meta, META_SIZE, 0);
    if (n < 0) return -1;
    if (static_cast<size_t>(n) < META_SIZE) return errno = EINVAL, -1;
    if (load32(meta + META_MAGIC_OFF) == META_MAGIC) {
        t->flags &= ~TREE_NEEDSWAP;
    } else {
        t->flags |= TREE_NEEDSWAP;
        swap_meta(meta);
    }
    uint32_t page_size = load32(meta + META_PAGE_SIZE_OFF);
    uint32_t flags = load32(meta + META_FLAGS_OFF);
    if (load32(meta + META_MAGIC_OFF) != META_MAGIC ||
        load32(meta + META_VERSION_OFF) != META_VERSION || page_size < MIN_PAGE_SIZE ||
        page_size > MAX_PAGE_SIZE || (page_size & 1u) || (flags & ~META_FLAGS_MASK))
        return errno = EINVAL, -1;
    t->page_size = page_size;
    t->flags |= flags;
    t->free_head = load32(meta + META_FREE_HEAD_OFF);
    t->record_count = load32(meta + META_RECORD_COUNT_OFF);
    return 0;
}

// Releases what a failed open acquired, keeping errno. Returns null.
db_handle *abandon_open(btree_state *t, db_handle *db) {
    int saved = errno;
    if (t->pg != nullptr) pager_discard(t->pg);
    std::free(db);
    std::free(t);
    errno = saved;
    return nullptr;
}

// The descriptor slot: -1 with ENOENT for a temporary tree.
int get_fd(db_handle *db) {
    btree_state *t = tree_of(db);
    btree_release_pinned(t);
    if (t->flags & TREE_INMEM) return errno = ENOENT, -1;
    return t->fd;
}

// Failing operations of a disabled handle, one per slot signature: -1 with
// errno left as it was.
int fail_op(db_handle *, const db_item *, int) { return -1; }
int fail_op(db_handle *, const db_item *, db_item *, int) { return -1; }
int fail_op(db_handle *, const db_item *, const db_item *, int) { return -1; }
int fail_op(db_handle *, db_item *, db_item *, int) { return -1; }
int fail_op(db_handle *, int) { return -1; }
int fail_op(db_handle *) { return -1; }

// Makes page 0 and an empty root leaf in the pool when the file has no pages.
// 0, or -1 with errno (EINVAL when the pool does not hand out pages 0 and 1).
int create_root(btree_state *t) {
    uint8_t *meta = mpool_fetch(t->pool, META_PGNO);
    if (meta != nullptr) {
        mpool_release(t->pool, meta, 0);
        return 0;
    }
    // EINVAL from the pool means page 0 lies beyond the end of the file.
    if (errno != EINVAL) return -1;
    errno = 0;
    uint32_t meta_no = 0;
    uint32_t root_no = 0;
    meta = mpool_new(t->pool, &meta_no);
    if (meta == nullptr) return -1;
    uint8_t *root = mpool_new(t->pool, &root_no);
    if (root == nullptr) {
        mpool_release(t->pool, meta, 0);
        return -1;
    }
    if (meta_no != META_PGNO || root_no != ROOT_PGNO) {
        mpool_release(t->pool, root, 0);
        mpool_release(t->pool, meta, 0);
        return errno = EINVAL, -1;
    }
    std::memset(meta, 0, t->page_size);
    pg_init(root, ROOT_PGNO, t->page_size, PG_LEAF);
    mpool_release(t->pool, meta, BUF_DIRTY);
    mpool_release(t->pool, root, BUF_DIRTY);
    // A file that held a meta record but no whole page gets a fresh page 0 too,
    // so the record must be written into it.
    t->flags |= TREE_METADIRTY;
    return 0;
}

// Opens or creates a tree; `flags` are the accepted open(2) flags plus the
// three extra bits. Returns the handle, or null with errno and everything it
// acquired released.
db_handle *open_or_create(const char *path, int flags, mode_t mode, const btree_params *params) {
    btree_params p{};
    if (params != nullptr) p = *params;
    if (settle_params(&p) != 0) return nullptr;
    int access = flags & O_ACCMODE;
    if (access != O_RDONLY && access != O_RDWR) return errno = EINVAL, nullptr;
    if (path == nullptr && access != O_RDWR) return errno = EINVAL, nullptr;
    if ((p.flags & PARAM_REPLACE) && (access != O_RDWR || !(flags & O_CREAT)))
        return errno = EINVAL, nullptr;
    if ((p.flags & PARAM_LAYOUT_GIVEN) && (access != O_RDONLY || p.page_size == 0))
        return errno = EINVAL, nullptr;
    if ((p.flags & PARAM_RELAYOUT) && !(p.flags & PARAM_REPLACE)) return errno = EINVAL, nullptr;

    auto *t = static_cast<btree_state *>(std::calloc(1, sizeof(btree_state)));
    if (t == nullptr) return nullptr;
    auto *db = static_cast<db_handle *>(std::calloc(1, sizeof(db_handle)));
    if (db == nullptr) {
        std::free(t);
        return nullptr;
    }
    t->fd = -1;
    t->fops = p.fops != nullptr ? p.fops : posix_file_ops();
    t->handle = db;
    t->byte_order = p.byte_order;
    t->insert_order = ORDER_NONE;
    t->compare = p.compare;
    t->prefix = p.prefix;
    t->stack_top = t->parent_stack;
    if (p.byte_order != host_byte_order()) t->flags |= TREE_NEEDSWAP;
    if (p.flags & PARAM_RELAYOUT) t->flags |= TREE_RELAYOUT;
    db->type = ACCESS_BTREE;
    db->close = btree_close;
    db->remove = btree_remove;
    db->get = btree_get;
    db->put = btree_put;
    db->sequence = btree_sequence;
    db->sync = btree_sync;
    db->internal = t;
    db->get_fd = get_fd;
    db->discard = btree_discard;

    if (path != nullptr) {
        if (access == O_RDONLY) t->flags |= TREE_RDONLY;
        pager_options o{};
        o.create = (flags & O_CREAT) != 0;
        o.truncate = (flags & O_TRUNC) != 0;
        o.exclusive = (flags & O_EXCL) != 0;
        o.mode = mode;
        o.lock_wait = p.lock_wait;
        o.notice = p.lock_notice;
        o.notice_arg = p.lock_notice_arg;
        o.stop = p.lock_stop;
        o.open_without_waiting = (p.flags & PARAM_OPEN_WITHOUT_WAITING) != 0;
        pager_mode pm = access == O_RDONLY          ? PAGER_READ
                        : (p.flags & PARAM_REPLACE) ? PAGER_REPLACE
                                                    : PAGER_UPDATE;
        t->pg = pager_open(t->fops, path, pm, o, p.refusal);
    } else {
        // The temporary file is private to this process and always in host order.
        t->flags |= TREE_INMEM;
        t->flags &= ~TREE_NEEDSWAP;
        int fd = btree_temp_file(t->fops);
        t->pg = fd >= 0 ? pager_open_temp(t->fops, fd) : nullptr;
    }
    if (t->pg == nullptr) return abandon_open(t, db);
    t->fd = pager_fd(t->pg);

    struct stat st;
    if (t->fops->fstat(t->fops, t->fd, &st) != 0) return abandon_open(t, db);
    // A layout given from outside stands in for the meta record, as for a new tree.
    if (st.st_size != 0 && !(p.flags & PARAM_LAYOUT_GIVEN)) {
        if (load_meta(t) != 0) return abandon_open(t, db);
    } else {
        t->page_size = p.page_size != 0 ? p.page_size : page_size_from_block(st.st_blksize);
        if (!(p.flags & PARAM_ALLOW_DUPS)) t->flags |= TREE_NODUPS;
        t->flags |= TREE_METADIRTY;
        t->free_head = INVALID_PGNO;
        t->record_count = 0;
    }
    t->ovfl_size = static_cast<uint16_t>(
        ovfl_size_for(t->page_size, static_cast<uint32_t>(p.min_keys_per_page)));

    t->pool = pager_start_cache(t->pg, t->page_size, pool_pages(t->page_size, p.cache_size));
    if (t->pool == nullptr) return abandon_open(t, db);
    // The page-in hook also checks every page read, so it runs whatever the
    // byte order; the page-out hook only has work on a file of the other order.
    if (!(t->flags & TREE_INMEM)) {
        mpool_set_filter(t->pool, btree_page_in,
                         (t->flags & TREE_NEEDSWAP) ? btree_page_out : nullptr, t);
    }
    if (create_root(t) != 0) return abandon_open(t, db);
    if (static_cast<unsigned>(flags) & static_cast<unsigned>(OPEN_NOPIN)) t->flags |= TREE_NOPIN;
    return db;
}

}  // namespace

int host_byte_order() {
    return std::endian::native == std::endian::little ? BYTE_ORDER_LITTLE : BYTE_ORDER_BIG;
}

db_handle *access_open(const char *path, int flags, mode_t mode, int type,
                       const btree_params *params) {
    unsigned bits = static_cast<unsigned>(flags);
    int access = flags & O_ACCMODE;
    if ((bits & ~(OPEN_STANDARD_BITS | OPEN_EXTRA_BITS)) != 0 || type != ACCESS_BTREE ||
        (access != O_RDONLY && access != O_RDWR)) {
        errno = EINVAL;
        return nullptr;
    }
    return open_or_create(path, flags, mode, params);
}

int btree_temp_file(file_ops *ops) {
    const char *dir = std::getenv("TMPDIR");
    if (dir != nullptr && std::strlen(dir) + TEMP_NAME_LENGTH > TEMP_PATH_SIZE - 1)
        return errno = ENAMETOOLONG, -1;
    if (dir == nullptr || *dir == '\0') dir = "/tmp";
    char path[TEMP_PATH_SIZE];
    int length = std::snprintf(path, sizeof path, "%s/bt.XXXXXX", dir);
    if (length < 0 || static_cast<size_t>(length) >= sizeof path) return errno = ENAMETOOLONG, -1;

    // No signal may arrive while the file has a name.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    if (sigprocmask(SIG_BLOCK, &all, &old) != 0) return -1;
    int fd = ops->mkstemp(ops, path);
    if (fd >= 0 && ops->unlink(ops, path) != 0) {
        int saved = errno;
        ops->close(ops, fd);
        errno = saved;
        fd = -1;
    }
    int saved = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return fd;
}

void btree_disable(db_handle *db) {
    tree_of(db)->flags |= TREE_DISABLED;
    db->remove = fail_op;
    db->get = fail_op;
    db->put = fail_op;
    db->sequence = fail_op;
    db->sync = fail_op;
    db->get_fd = fail_op;
}
