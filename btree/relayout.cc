// The copy of a tree into a new file in key order (see relayout.h): a walk
// from the root, depth first, that numbers and writes each page as it leaves
// it, and rewrites the links as it goes.
#include "btree/relayout.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "btree/byte_buffer.h"
#include "mpool/fs_util.h"

namespace {

// Levels the search can walk: the parent stack's internal pages and the leaves.
constexpr unsigned LEVELS = PARENT_STACK_SIZE + 1;
// Pages waiting for the file, at most: 32, or fewer so that they hold no
// more than RUN_BYTES (at least two).
constexpr uint32_t RUN_PAGES = 32;
constexpr uint32_t RUN_BYTES = 128 * 1024;
// Shared chains first met at a separator that no page on the path names, kept
// at most (see remember_recent).
constexpr uint32_t RECENT_SEPARATORS = 64;
// The depth a chain kept that way is filed under: no page's.
constexpr unsigned KEPT_RECENT = LEVELS;

// An internal page on the path from the root: a copy whose child numbers are
// rewritten as the children are placed.
struct level_frame {
    byte_buffer page;
    uint32_t old_no;
    unsigned next_child;
};

// The page placed last at one depth: its successor there names it as its
// left neighbour and gets named as its right one.
struct level_tail {
    bool set;
    uint32_t old_no;
    uint32_t new_no;
    uint32_t old_next;
};

// A chain copied while another page may still name it: the copy its
// reference gets. Kept until the shallowest page above that names it (at
// `depth`) is placed, or while room lasts (KEPT_RECENT).
struct shared_chain {
    uint32_t old_first;
    uint32_t new_first;
    unsigned depth;
};

struct relayout {
    btree_state *t;
    file_ops *ops;
    int fd;
    bool swap;  // the file's byte order is not the host's
    uint32_t page_size;
    uint32_t source_pages;  // pages of the file copied from
    uint32_t tree_pages;    // leaf and internal pages placed
    uint32_t next_no;       // the number the next page placed gets
    level_frame frames[LEVELS];
    level_tail tails[LEVELS];
    byte_buffer leaf;  // the leaf being placed
    byte_buffer head;  // pages 0 and 1, written last
    byte_buffer run;   // pages run_first.. on their way to the file
    uint32_t run_first;
    uint32_t run_count;
    uint32_t run_capacity;
    shared_chain *shared;
    uint32_t shared_count;
    uint32_t shared_capacity;
    uint32_t recent_count;  // those of them KEPT_RECENT

    ~relayout() { std::free(shared); }
};

int fail_einval() { return errno = EINVAL, -1; }

// Pages of a chain holding `total` bytes: at least one.
uint32_t chain_length(const relayout *r, uint32_t total) {
    const uint32_t payload = r->page_size - PAGE_HEADER_SIZE;
    const uint32_t n = total / payload + (total % payload != 0 ? 1 : 0);
    return n == 0 ? 1 : n;
}

// Takes the number of a leaf or internal page (`n` 1, `tree_page`) or the `n`
// numbers of a chain in a row. The first, or 0 with EINVAL for more tree
// pages than the file it comes from holds (links that meet some page twice)
// or a chain longer than that file.
uint32_t take_numbers(relayout *r, uint32_t n, bool tree_page) {
    if (tree_page ? ++r->tree_pages > r->source_pages : n > r->source_pages)
        return fail_einval(), 0;
    if (uint64_t{r->next_no} + n >= UINT32_MAX) return errno = EFBIG, 0;
    const uint32_t first = r->next_no;
    r->next_no += n;
    return first;
}

// Writes the run to the file, each page in the file's byte order, and
// empties it. 0, or -1 with errno.
int flush_run(relayout *r) {
    if (r->run_count == 0) return 0;
    for (uint32_t i = 0; i < r->run_count; i++)
        btree_page_out(r->t, r->run_first + i, r->run.data + size_t{i} * r->page_size);
    const off_t at = static_cast<off_t>(r->run_first) * r->page_size;
    if (write_all(r->ops, r->fd, r->run.data, size_t{r->run_count} * r->page_size, at) != 0)
        return -1;
    r->run_first += r->run_count;
    r->run_count = 0;
    return 0;
}

// The place in the run for page `no`, the next one in page order (a full run
// goes to the file first). Null with errno.
uint8_t *run_slot(relayout *r, uint32_t no) {
    if (no != r->run_first + r->run_count) return fail_einval(), nullptr;
    if (r->run_count == r->run_capacity && flush_run(r) != 0) return nullptr;
    return r->run.data + size_t{r->run_count++} * r->page_size;
}

// Sets the right-neighbour link of page `no`, placed before: in the run, or
// with a write into the file when the run has gone. 0, or -1 with errno.
int set_next(relayout *r, uint32_t no, uint32_t next) {
    if (no >= r->run_first) {
        pg_set_next(r->run.data + size_t{no - r->run_first} * r->page_size, next);
        return 0;
    }
    uint8_t field[4];
    store32(field, next);
    if (r->swap) swap32_at(field);
    const off_t at = static_cast<off_t>(no) * r->page_size + PH_NEXT_PAGE;
    return write_all(r->ops, r->fd, field, sizeof field, at);
}

// Gives the copy `pg` of page `old_no`, numbered `new_no` at `depth`, its
// neighbour links: the page placed before it at that depth must be its left
// neighbour and name it as its right one, or neither may link the other (a
// level without links). Its own right link waits for its successor. 0, or -1
// with errno (EINVAL when the links disagree with the walk).
int link_level(relayout *r, unsigned depth, uint32_t old_no, uint8_t *pg, uint32_t new_no) {
    level_tail &tail = r->tails[depth];
    const uint32_t old_prev = pg_prev(pg);
    const bool back = old_prev != INVALID_PGNO;
    const bool forward = tail.set && tail.old_next != INVALID_PGNO;
    if (back != forward || (back && (old_prev != tail.old_no || tail.old_next != old_no)))
        return fail_einval();
    pg_set_prev(pg, back ? tail.new_no : INVALID_PGNO);
    if (back && set_next(r, tail.new_no, new_no) != 0) return -1;
    tail = {true, old_no, new_no, pg_next(pg)};
    pg_set_next(pg, INVALID_PGNO);
    return 0;
}

// The shallowest page on the path above `depth` with a big key on the chain
// starting at `first`, or -1.
int named_above(const relayout *r, uint32_t first, unsigned depth) {
    for (unsigned d = 0; d < depth; d++) {
        const uint8_t *pg = r->frames[d].page.data;
        for (unsigned i = 0, n = pg_entry_count(pg); i < n; i++) {
            const uint8_t *e = pg_entry(pg, i);
            if ((ent_flags(e) & ENTRY_BIGKEY) && oref_first_page(ent_key(e)) == first)
                return static_cast<int>(d);
        }
    }
    return -1;
}

const shared_chain *find_shared(const relayout *r, uint32_t old_first) {
    for (uint32_t i = 0; i < r->shared_count; i++)
        if (r->shared[i].old_first == old_first) return &r->shared[i];
    return nullptr;
}

int add_shared(relayout *r, const shared_chain &c) {
    if (r->shared_count == r->shared_capacity) {
        const uint32_t want = r->shared_capacity == 0 ? 16 : r->shared_capacity * 2;
        void *grown = std::realloc(r->shared, sizeof(shared_chain) * want);
        if (grown == nullptr) return errno = ENOMEM, -1;
        r->shared = static_cast<shared_chain *>(grown);
        r->shared_capacity = want;
    }
    r->shared[r->shared_count++] = c;
    return 0;
}

// Forgets the shared chains that no page left on the path names: those kept
// for pages at `depth` or deeper.
void drop_shared(relayout *r, unsigned depth) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < r->shared_count; i++) {
        const unsigned d = r->shared[i].depth;
        if (d < depth || d == KEPT_RECENT) r->shared[kept++] = r->shared[i];
    }
    r->shared_count = kept;
}

// Keeps the copy of a shared chain first met at the separator of a page that
// no page above names it in: its leaf entry, and the separators that share
// it, lie further on (a run of equal big keys split across internal pages),
// mostly close by. The last RECENT_SEPARATORS such chains are kept; one met
// again after that is copied again (the same bytes on more pages). 0, or -1
// with errno.
int remember_recent(relayout *r, uint32_t old_first, uint32_t new_first) {
    if (r->recent_count == RECENT_SEPARATORS) {
        uint32_t i = 0;
        while (r->shared[i].depth != KEPT_RECENT) i++;
        std::memmove(r->shared + i, r->shared + i + 1,
                     sizeof(shared_chain) * (r->shared_count - i - 1));
        r->shared_count--;
        r->recent_count--;
    }
    if (add_shared(r, {old_first, new_first, KEPT_RECENT}) != 0) return -1;
    r->recent_count++;
    return 0;
}

// Rewrites the overflow reference `ref` (a big key when `key`) of a page
// being placed at `depth` to the chain's place in the new file: the copy made
// before, when a page below shares the chain with this one; else the next
// numbers, and *copy_from gets the chain's first page to copy there (0 when
// nothing is to be copied). 0, or -1 with errno.
int assign_chain(relayout *r, uint8_t *ref, bool key, unsigned depth, uint32_t *copy_from) {
    const uint32_t old_first = oref_first_page(ref);
    const uint32_t total = oref_total_size(ref);
    *copy_from = INVALID_PGNO;
    const shared_chain *known = key ? find_shared(r, old_first) : nullptr;
    if (known != nullptr) {
        oref_store(ref, known->new_first, total);
        return 0;
    }
    const uint32_t new_first = take_numbers(r, chain_length(r, total), false);
    if (new_first == INVALID_PGNO) return -1;
    const int above = key ? named_above(r, old_first, depth) : -1;
    if (above >= 0 && add_shared(r, {old_first, new_first, static_cast<unsigned>(above)}) != 0)
        return -1;
    oref_store(ref, new_first, total);
    *copy_from = old_first;
    return 0;
}

// Copies the chain of `total` bytes from page `old_first` on to the pages
// from `new_first` on, each linked to the next; *preserved (when given) tells
// whether its first page carries PG_PRESERVE. 0, or -1 with errno (EINVAL for
// a chain that is not that many overflow pages, the last ending it).
int copy_chain(relayout *r, uint32_t old_first, uint32_t total, uint32_t new_first,
               bool *preserved = nullptr) {
    btree_state *t = r->t;
    const uint32_t n = chain_length(r, total);
    if (n > 1) mpool_prefetch(t->pool, old_first, n);
    uint32_t no = old_first;
    for (uint32_t i = 0; i < n; i++) {
        uint8_t *src = page_fetch_linked(t, no, PG_OVERFLOW);
        if (src == nullptr) return -1;
        uint8_t *dst = run_slot(r, new_first + i);
        if (dst != nullptr) std::memcpy(dst, src, r->page_size);
        no = pg_next(src);
        mpool_release(t->pool, src, 0);
        if (dst == nullptr) return -1;
        if (i == 0 && preserved != nullptr) *preserved = (pg_flags(dst) & PG_PRESERVE) != 0;
        const bool last = i + 1 == n;
        if (last != (no == INVALID_PGNO)) return fail_einval();
        pg_set_page_no(dst, new_first + i);
        pg_set_next(dst, last ? INVALID_PGNO : new_first + i + 1);
    }
    return 0;
}

// The overflow references of entry `e` of a leaf (`leaf`) or internal page.
unsigned entry_refs(uint8_t *e, bool leaf, uint8_t *refs[2], bool keys[2]) {
    unsigned n = 0;
    if (ent_flags(e) & ENTRY_BIGKEY) {
        keys[n] = true;
        refs[n++] = ent_key(e);
    }
    if (leaf && (ent_flags(e) & ENTRY_BIGDATA)) {
        keys[n] = false;
        refs[n++] = ent_data(e);
    }
    return n;
}

// Places the leaf `src` (page `old_no`, pinned by the caller) met at `depth`:
// its copy, renumbered (page 1 for a root leaf) and relinked, goes to the
// file, then the chains its entries name, in entry order. Its number goes to
// *new_no. 0, or -1 with errno.
int place_leaf(relayout *r, const uint8_t *src, uint32_t old_no, unsigned depth, uint32_t *new_no) {
    uint8_t *pg = r->leaf.data;
    std::memcpy(pg, src, r->page_size);
    const bool root = depth == 0;
    const uint32_t no = root ? ROOT_PGNO : take_numbers(r, 1, true);
    if (no == INVALID_PGNO) return -1;
    pg_set_page_no(pg, no);
    if (!root && link_level(r, depth, old_no, pg, no) != 0) return -1;
    // The chains are numbered first, so the leaf goes out with its references
    // final; the copy of the leaf still names the old chains for the copying.
    const uint32_t chains_from = r->next_no;
    const unsigned count = pg_entry_count(pg);
    for (unsigned i = 0; i < count; i++) {
        uint8_t *refs[2];
        bool keys[2];
        uint32_t ignored;
        for (unsigned k = 0, n = entry_refs(pg_entry(pg, i), true, refs, keys); k < n; k++)
            if (assign_chain(r, refs[k], keys[k], depth, &ignored) != 0) return -1;
    }
    uint8_t *dst = root ? r->head.data + r->page_size : run_slot(r, no);
    if (dst == nullptr) return -1;
    std::memcpy(dst, pg, r->page_size);
    // The chains numbered here come in the order they were numbered; a
    // reference to a chain copied before, or twice on this page, is passed.
    uint32_t next_chain = chains_from;
    for (unsigned i = 0; i < count; i++) {
        uint8_t *old_refs[2];
        uint8_t *new_refs[2];
        bool keys[2];
        entry_refs(const_cast<uint8_t *>(pg_entry(src, i)), true, old_refs, keys);
        const unsigned n = entry_refs(pg_entry(pg, i), true, new_refs, keys);
        for (unsigned k = 0; k < n; k++) {
            if (oref_first_page(new_refs[k]) != next_chain) continue;
            const uint32_t total = oref_total_size(old_refs[k]);
            if (copy_chain(r, oref_first_page(old_refs[k]), total, next_chain) != 0) return -1;
            next_chain += chain_length(r, total);
        }
    }
    if (next_chain != r->next_no) return fail_einval();
    *new_no = no;
    return 0;
}

// Places the internal page of frames[depth], whose children are all placed:
// its big-key chains, then the page, renumbered (page 1 for the root) and
// relinked. Its number goes to *new_no. 0, or -1 with errno.
int place_internal(relayout *r, unsigned depth, uint32_t *new_no) {
    level_frame &f = r->frames[depth];
    uint8_t *pg = f.page.data;
    for (unsigned i = 0, n = pg_entry_count(pg); i < n; i++) {
        uint8_t *e = pg_entry(pg, i);
        if (!(ent_flags(e) & ENTRY_BIGKEY)) continue;
        uint32_t from = INVALID_PGNO;
        if (assign_chain(r, ent_key(e), true, depth, &from) != 0) return -1;
        if (from == INVALID_PGNO) continue;
        const uint32_t to = oref_first_page(ent_key(e));
        bool preserved = false;
        if (copy_chain(r, from, oref_total_size(ent_key(e)), to, &preserved) != 0) return -1;
        if (preserved && find_shared(r, from) == nullptr && remember_recent(r, from, to) != 0)
            return -1;
    }
    const bool root = depth == 0;
    const uint32_t no = root ? ROOT_PGNO : take_numbers(r, 1, true);
    if (no == INVALID_PGNO) return -1;
    pg_set_page_no(pg, no);
    if (!root && link_level(r, depth, f.old_no, pg, no) != 0) return -1;
    uint8_t *dst = root ? r->head.data + r->page_size : run_slot(r, no);
    if (dst == nullptr) return -1;
    std::memcpy(dst, pg, r->page_size);
    drop_shared(r, depth);
    *new_no = no;
    return 0;
}

// Copies page `no` (pinned) into frames[depth] as an internal page on the path.
int enter_internal(relayout *r, unsigned depth, const uint8_t *pg, uint32_t no) {
    level_frame &f = r->frames[depth];
    if (!f.page.reserve(r->page_size)) return -1;
    std::memcpy(f.page.data, pg, r->page_size);
    f.old_no = no;
    f.next_child = 0;
    return 0;
}

// Reads ahead the run of children of `pg` from slot `index` on whose page
// numbers follow each other, when the first is not cached.
void prefetch_children(btree_state *t, const uint8_t *pg, unsigned index) {
    const uint32_t first = ent_child(pg_entry(pg, index));
    if (mpool_is_cached(t->pool, first)) return;
    uint32_t n = 1;
    const unsigned count = pg_entry_count(pg);
    while (index + n < count && n < RUN_PAGES && ent_child(pg_entry(pg, index + n)) == first + n)
        n++;
    if (n > 1) mpool_prefetch(t->pool, first, n);
}

// The walk below the internal root held in frames[0]: each child is entered
// or placed in turn, and a page is placed once its last child is. 0, or -1
// with errno.
int walk_internal(relayout *r) {
    btree_state *t = r->t;
    unsigned top = 0;
    for (;;) {
        level_frame &f = r->frames[top];
        if (f.next_child == pg_entry_count(f.page.data)) {
            uint32_t no;
            if (place_internal(r, top, &no) != 0) return -1;
            if (top == 0) return 0;
            level_frame &parent = r->frames[--top];
            ent_set_child(pg_entry(parent.page.data, parent.next_child++), no);
            continue;
        }
        uint8_t *e = pg_entry(f.page.data, f.next_child);
        const uint32_t child = ent_child(e);
        prefetch_children(t, f.page.data, f.next_child);
        uint8_t *pg = page_fetch_linked(t, child, PG_LEAF | PG_INTERNAL);
        if (pg == nullptr) return -1;
        int rc;
        if (pg_kind(pg) == PG_LEAF) {
            uint32_t no = INVALID_PGNO;
            rc = place_leaf(r, pg, child, top + 1, &no);
            if (rc == 0) {
                ent_set_child(e, no);
                f.next_child++;
            }
        } else {
            rc = top + 1 < static_cast<unsigned>(PARENT_STACK_SIZE)
                     ? enter_internal(r, top + 1, pg, child)
                     : fail_einval();
            if (rc == 0) top++;
        }
        mpool_release(t->pool, pg, 0);
        if (rc != 0) return -1;
    }
}

// Writes the meta record and the root, pages 0 and 1, at the file's start.
int write_head(relayout *r) {
    uint8_t *meta = r->head.data;
    std::memset(meta, 0, r->page_size);
    btree_fill_meta(r->t, meta, INVALID_PGNO);
    btree_page_out(r->t, META_PGNO, meta);
    btree_page_out(r->t, ROOT_PGNO, meta + r->page_size);
    return write_all(r->ops, r->fd, meta, size_t{2} * r->page_size, 0);
}

// The fill of the new file (pager_fill_fn): the whole copy.
int fill_file(void *arg, file_ops *ops, int fd) {
    auto *r = static_cast<relayout *>(arg);
    btree_state *t = r->t;
    r->ops = ops;
    r->fd = fd;
    uint8_t *root = page_fetch(t, ROOT_PGNO, PG_LEAF | PG_INTERNAL);
    if (root == nullptr) return -1;
    int rc;
    if (pg_kind(root) == PG_LEAF) {
        uint32_t no;
        rc = place_leaf(r, root, ROOT_PGNO, 0, &no);
        mpool_release(t->pool, root, 0);
    } else {
        rc = enter_internal(r, 0, root, ROOT_PGNO);
        mpool_release(t->pool, root, 0);
        if (rc == 0) rc = walk_internal(r);
    }
    if (rc != 0) return -1;
    // Each level's last page ends it.
    for (const level_tail &tail : r->tails)
        if (tail.set && tail.old_next != INVALID_PGNO) return fail_einval();
    if (flush_run(r) != 0) return -1;
    return write_head(r);
}

// Takes the new file's pool: the tree reads the copy from now on, and nothing
// it remembered of the old pages stays.
void adopt(btree_state *t, mpool *pool) {
    t->pool = pool;
    mpool_set_filter(pool, btree_page_in, (t->flags & TREE_NEEDSWAP) ? btree_page_out : nullptr, t);
    t->fd = pager_fd(t->pg);
    t->free_head = INVALID_PGNO;
    t->flags &= ~TREE_METADIRTY;
    std::free(t->cursor.saved_key.data);
    t->cursor = btree_cursor{};
    t->insert_order = ORDER_NONE;
    t->last_insert = stack_entry{};
    stack_clear(t);
    memo_forget(t);
    std::free(t->taken);
    t->taken = nullptr;
    t->taken_bytes = 0;
}

}  // namespace

// A tree counts as laid out in key order while no more than one step in
// this many along its leaves goes back in the file.
constexpr uint64_t LEAF_STEPS_PER_BACK_STEP = 4;

bool btree_leaves_in_order(btree_state *t) {
    btree_release_pinned(t);
    // Down the left edge to the lowest internal level.
    uint32_t page_no = ROOT_PGNO;
    uint8_t *pg = page_fetch(t, page_no, PG_LEAF | PG_INTERNAL);
    if (pg == nullptr) return false;
    for (int depth = 0; pg_kind(pg) == PG_INTERNAL; depth++) {
        const uint32_t child = ent_child(pg_entry(pg, 0));
        mpool_release(t->pool, pg, 0);
        if (depth == PARENT_STACK_SIZE) return false;
        pg = page_fetch_linked(t, child, PG_LEAF | PG_INTERNAL);
        if (pg == nullptr) return false;
        if (pg_kind(pg) == PG_LEAF) {
            // `page_no` is the lowest internal level: walk it left to right.
            mpool_release(t->pool, pg, 0);
            pg = page_fetch(t, page_no, PG_INTERNAL);
            if (pg == nullptr) return false;
            break;
        }
        page_no = child;
    }
    if (pg_kind(pg) == PG_LEAF) {  // a root leaf: one page, nothing to order
        mpool_release(t->pool, pg, 0);
        return true;
    }
    // Along the level, the steps from one child to the next that go back to
    // a lower page number.
    const uint32_t pages = mpool_page_count(t->pool);
    uint32_t last = 0;
    uint64_t leaves = 0;
    uint64_t back = 0;
    for (uint32_t steps = 0; steps < pages; steps++) {
        const uint16_t n = pg_entry_count(pg);
        for (uint16_t i = 0; i < n; i++) {
            const uint32_t child = ent_child(pg_entry(pg, i));
            if (child <= last) back++;
            leaves++;
            last = child;
        }
        const uint32_t next = pg_next(pg);
        mpool_release(t->pool, pg, 0);
        if (next == INVALID_PGNO) return back * LEAF_STEPS_PER_BACK_STEP <= leaves;
        pg = page_fetch_linked(t, next, PG_INTERNAL);
        if (pg == nullptr) return false;
    }
    mpool_release(t->pool, pg, 0);
    return false;
}

int btree_relayout(btree_state *t) {
    btree_release_pinned(t);
    relayout r{};
    r.t = t;
    r.swap = (t->flags & TREE_NEEDSWAP) != 0;
    r.page_size = t->page_size;
    r.source_pages = mpool_page_count(t->pool);
    r.next_no = ROOT_PGNO + 1;
    r.run_first = r.next_no;
    r.run_capacity = RUN_BYTES / r.page_size;
    if (r.run_capacity > RUN_PAGES) r.run_capacity = RUN_PAGES;
    if (r.run_capacity < 2) r.run_capacity = 2;
    if (!r.leaf.reserve(r.page_size) || !r.head.reserve(size_t{2} * r.page_size) ||
        !r.run.reserve(size_t{r.run_capacity} * r.page_size))
        return -1;
    mpool *pool = pager_swap_file(t->pg, fill_file, &r);
    if (pool == nullptr) return -1;
    adopt(t, pool);
    return 0;
}
