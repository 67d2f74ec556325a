// The structural verifier: one depth-first walk of the tree with a page copy
// per level, then the free list, then the pages nothing claimed. A byte per
// page records who claimed it, so every link is followed at most once.
#include "btree/verify.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "btree/btree_int.h"
#include "btree/byte_buffer.h"

namespace {

// Levels a walk may meet: the 50 internal levels the parent stack holds, and
// the leaves below them.
constexpr unsigned MAX_LEVELS = PARENT_STACK_SIZE + 1;

constexpr uint32_t PROGRESS_STEP = 4096;

// Keys are shown up to this many bytes in problem lines.
constexpr size_t SHOWN_KEY_BYTES = 40;

// The claim byte of a page: who it belongs to (low three bits) and, on the
// first page of a chain, what refers to the chain.
constexpr uint8_t OWN_NONE = 0;
constexpr uint8_t OWN_TREE = 1;
constexpr uint8_t OWN_CHAIN_HEAD = 2;
constexpr uint8_t OWN_CHAIN = 3;
constexpr uint8_t OWN_FREE = 4;
constexpr uint8_t OWN_ORPHAN = 5;
constexpr uint8_t OWN_PENDING = 6;  // on an orphan chain being walked
constexpr uint8_t OWN_META = 7;
constexpr uint8_t OWN_MASK = 0x07;
constexpr uint8_t REF_LEAF = 0x08;         // a leaf entry refers to the chain
constexpr uint8_t REF_SEPARATOR = 0x10;    // a separator refers to it
constexpr uint8_t REF_DATA = 0x20;         // it holds a leaf entry's data
constexpr uint8_t CHAIN_PRESERVED = 0x40;  // its first page carries PG_PRESERVE
constexpr uint8_t CHAIN_BROKEN = 0x80;     // the walk of the chain failed

const char *owner_name(uint8_t claim) {
    switch (claim & OWN_MASK) {
        case OWN_TREE: return "the tree";
        case OWN_CHAIN_HEAD:
        case OWN_CHAIN: return "another overflow chain";
        case OWN_FREE: return "the free list";
        case OWN_ORPHAN:
        case OWN_PENDING: return "an orphaned preserved chain";
        case OWN_META: return "the meta page";
    }
    return "nothing";
}

uint32_t swapped32(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

// A page's integers read in host order, or reversed for a page still in the
// file's other order. Callers keep every offset inside the page.
struct page_view {
    const uint8_t *p;
    uint32_t size;
    bool swap;
    uint32_t u32(uint64_t off) const {
        uint32_t v = load32(p + off);
        return swap ? swapped32(v) : v;
    }
    uint32_t u16(uint64_t off) const {
        uint32_t v = load16(p + off);
        return swap ? ((v >> 8) | ((v & 0xFFu) << 8)) : v;
    }
    uint32_t free_upper() const {
        uint32_t v = u16(PH_FREE_UPPER);
        return v == 0 ? 65536u : v;
    }
};

bool kind_is_known(uint32_t kind) {
    return kind == PG_INTERNAL || kind == PG_LEAF || kind == PG_OVERFLOW || kind == PG_RINTERNAL ||
           kind == PG_RLEAF;
}

// The header bounds of a page with slots. False with a description in `why`.
bool header_sound(const page_view &v, char *why, size_t n) {
    uint32_t lower = v.u16(PH_FREE_LOWER), upper = v.free_upper();
    if (lower < PAGE_HEADER_SIZE || (lower & 1u) || lower > upper || upper > v.size) {
        std::snprintf(why, n, "free_lower %u and free_upper %u out of order (page size %u)", lower,
                      upper, v.size);
        return false;
    }
    return true;
}

// The slot array and entry area of a leaf or internal page: each slot names
// the start of one entry, the entries (with the sizes they declare) lie in
// the page and tile the area from free_upper to the page end, big items carry
// 8-byte references. True when sound; else false with the first fault in `why`.
bool entry_layout_sound(const page_view &v, bool leaf, char *why, size_t n) {
    if (!header_sound(v, why, n)) return false;
    const uint32_t size = v.size, upper = v.free_upper();
    const unsigned count = (v.u16(PH_FREE_LOWER) - PAGE_HEADER_SIZE) / 2;
    if ((size - upper) % 4 != 0) {
        std::snprintf(why, n, "free_upper %u is off the 4-byte grid of the entry area", upper);
        return false;
    }
    // One bit per 4-byte unit counted from the page end: where a slot says an
    // entry starts.
    uint64_t starts[MAX_PAGE_SIZE / 4 / 64 + 1];
    std::fill_n(starts, size / 4 / 64 + 1, uint64_t{0});
    for (unsigned i = 0; i < count; i++) {
        uint32_t off = v.u16(PAGE_HEADER_SIZE + 2 * i);
        if (off < upper || off >= size || (size - off) % 4 != 0) {
            std::snprintf(why, n, "slot %u points to %u, outside the entry area %u..%u", i, off,
                          upper, size);
            return false;
        }
        uint32_t unit = (size - off) / 4;
        uint64_t bit = uint64_t{1} << (unit % 64);
        if (starts[unit / 64] & bit) {
            std::snprintf(why, n, "slot %u names the entry at %u, as an earlier slot does", i, off);
            return false;
        }
        starts[unit / 64] |= bit;
    }
    uint32_t off = upper;
    while (off < size) {
        uint32_t unit = (size - off) / 4;
        uint64_t bit = uint64_t{1} << (unit % 64);
        if ((starts[unit / 64] & bit) == 0) {
            std::snprintf(why, n, "no slot names an entry at %u: the entry area is not packed",
                          off);
            return false;
        }
        starts[unit / 64] &= ~bit;
        if (uint64_t{off} + ENT_KEY > size) {
            std::snprintf(why, n, "the entry at %u runs past the page end", off);
            return false;
        }
        uint8_t flags = v.p[off + ENT_FLAGS];
        uint64_t key_size = v.u32(off + ENT_KEY_SIZE);
        uint64_t entry_size = internal_entry_size(0);
        if ((flags & ENTRY_BIGKEY) && key_size != OVERFLOW_REF_SIZE) {
            std::snprintf(why, n, "the entry at %u has a big key of %llu bytes on the page, not 8",
                          off, static_cast<unsigned long long>(key_size));
            return false;
        }
        if (leaf) {
            uint64_t data_size = v.u32(off + ENT_DATA_SIZE);
            if ((flags & ENTRY_BIGDATA) && data_size != OVERFLOW_REF_SIZE) {
                std::snprintf(why, n,
                              "the entry at %u has big data of %llu bytes on the page, not 8", off,
                              static_cast<unsigned long long>(data_size));
                return false;
            }
            entry_size = (key_size + data_size + 12) & ~uint64_t{3};
        } else {
            entry_size = (key_size + 12) & ~uint64_t{3};
        }
        if (off + entry_size > size) {
            std::snprintf(why, n, "the entry at %u of %llu bytes runs past the page end", off,
                          static_cast<unsigned long long>(entry_size));
            return false;
        }
        off += static_cast<uint32_t>(entry_size);
    }
    for (unsigned i = 0; i < count; i++) {
        uint32_t unit = (size - v.u16(PAGE_HEADER_SIZE + 2 * i)) / 4;
        if (starts[unit / 64] & (uint64_t{1} << (unit % 64))) {
            std::snprintf(why, n, "slot %u points inside another entry", i);
            return false;
        }
    }
    return true;
}

// The first fault of a page the pool refused, judged as the check on reading
// judges it. False when none is found.
bool page_fault(const page_view &v, uint32_t page_no, char *why, size_t n) {
    if (v.u32(PH_PAGE_NO) != page_no) {
        std::snprintf(why, n, "it says it is page %u", v.u32(PH_PAGE_NO));
        return true;
    }
    uint32_t kind = v.u32(PH_FLAGS) & PG_TYPE_MASK;
    if (!kind_is_known(kind)) {
        std::snprintf(why, n, "flags 0x%x name no page kind", v.u32(PH_FLAGS));
        return true;
    }
    if (kind == PG_OVERFLOW) return false;
    if (kind == PG_RLEAF || kind == PG_RINTERNAL) return !header_sound(v, why, n);
    return !entry_layout_sound(v, kind == PG_LEAF, why, n);
}

// First pages of preserved chains and the size they hold, so that every
// reference to such a shared chain can be held against the first one. Open
// addressing; key 0 marks an empty cell (chains start past the root).
class size_table {
  public:
    size_table() = default;
    size_table(const size_table &) = delete;
    size_table &operator=(const size_table &) = delete;
    ~size_table() {
        std::free(keys_);
        std::free(values_);
    }

    // False with errno ENOMEM.
    bool put(uint32_t key, uint32_t value) {
        if (2 * (used_ + 1) > capacity_ && !grow()) return false;
        uint32_t at = slot(key);
        if (keys_[at] == 0) used_++;
        keys_[at] = key;
        values_[at] = value;
        return true;
    }
    bool get(uint32_t key, uint32_t *value) const {
        if (capacity_ == 0) return false;
        uint32_t at = slot(key);
        if (keys_[at] == 0) return false;
        *value = values_[at];
        return true;
    }

  private:
    uint32_t *keys_ = nullptr;
    uint32_t *values_ = nullptr;
    uint32_t capacity_ = 0;  // a power of two
    uint32_t used_ = 0;

    uint32_t slot(uint32_t key) const {
        uint32_t at = (key * 2654435761u) & (capacity_ - 1);
        while (keys_[at] != 0 && keys_[at] != key) at = (at + 1) & (capacity_ - 1);
        return at;
    }
    bool grow() {
        uint32_t old_capacity = capacity_;
        uint32_t *old_keys = keys_, *old_values = values_;
        uint32_t capacity = capacity_ == 0 ? 64 : 2 * capacity_;
        auto *keys = static_cast<uint32_t *>(std::calloc(capacity, sizeof(uint32_t)));
        auto *values = static_cast<uint32_t *>(std::calloc(capacity, sizeof(uint32_t)));
        if (keys == nullptr || values == nullptr) {
            std::free(keys);
            std::free(values);
            errno = ENOMEM;
            return false;
        }
        keys_ = keys;
        values_ = values;
        capacity_ = capacity;
        used_ = 0;
        for (uint32_t i = 0; i < old_capacity; i++)
            if (old_keys[i] != 0) put(old_keys[i], old_values[i]);
        std::free(old_keys);
        std::free(old_values);
        return true;
    }
};

// A key or data item as the verifier holds it: bytes in a page copy or a
// buffer, or not known (on a chain that could not be read, or not wanted).
struct item_value {
    const uint8_t *bytes;
    uint32_t size;
    bool known;
};

constexpr item_value UNKNOWN_ITEM{nullptr, 0, false};

// A bound that parents set for the keys of a subtree: open, or the key of
// entry `index` of page `page`.
struct key_bound {
    bool set;
    item_value key;
    uint32_t page;
    unsigned index;
};

constexpr key_bound OPEN_BOUND{false, UNKNOWN_ITEM, 0, 0};

// An internal page whose children are being visited.
struct frame {
    byte_buffer page;  // the page's copy (the copy of any page met at this depth)
    uint32_t page_no;
    unsigned count;
    unsigned next_child;
    key_bound lo, hi;            // the bounds of this page's keys
    byte_buffer lo_key, hi_key;  // big separators bounding the child being visited
};

// What a page on one level of the tree was, for the sibling links.
struct level_state {
    bool any;         // a page of this level was met
    bool gap;         // pages of this level were skipped since
    bool next_known;  // the last page's next_page could be read
    uint32_t last;
    uint32_t last_next;
};

// What refers to a chain.
enum class chain_role { leaf_key, leaf_data, separator };

class verifier {
  public:
    verifier(btree_state *t, const verify_callbacks *cb) : t_(t), cb_(cb) {}
    verifier(const verifier &) = delete;
    verifier &operator=(const verifier &) = delete;
    ~verifier() { std::free(claims_); }

    int run(verify_stats *out);

  private:
    btree_state *t_;
    const verify_callbacks *cb_;
    verify_stats st_{};
    uint32_t page_size_ = 0;
    uint32_t page_count_ = 0;
    uint32_t payload_ = 0;
    uint8_t *claims_ = nullptr;
    int err_ = 0;  // errno of a failure of the verifier itself
    uint32_t settled_ = 0;
    uint32_t next_progress_ = PROGRESS_STEP;

    frame frames_[MAX_LEVELS];
    level_state levels_[MAX_LEVELS]{};
    int top_ = -1;  // depth of the innermost internal page being visited
    int leaf_depth_ = -1;

    byte_buffer scratch_;   // a page: chain, free and unclaimed pages
    byte_buffer keys_[2];   // big keys of the entries being compared
    byte_buffer data_;      // big data handed to the record callback
    byte_buffer last_key_;  // the last key of the previous leaf
    item_value last_key_value_ = UNKNOWN_ITEM;
    uint32_t last_leaf_ = 0;
    byte_buffer pending_;  // pages of the orphan chain being walked
    size_table preserved_sizes_;

    bool failed() const { return err_ != 0; }
    void fail(int e) {
        if (err_ == 0) err_ = e != 0 ? e : ENOMEM;
    }

    void problem(uint32_t page_no, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
    void settle(uint32_t pages);
    bool nodups() const { return (t_->flags & TREE_NODUPS) != 0; }
    int compare(const item_value &a, const item_value &b) const;
    static void show(const item_value &k, char *out, size_t n);
    uint8_t *level_page(unsigned depth);

    bool load(uint32_t page_no, uint8_t *dst);
    bool load_quietly(uint32_t page_no, uint8_t *dst);
    void report_unreadable(uint32_t page_no, uint8_t *dst, int e);

    void walk_tree();
    void enter(uint32_t page_no, unsigned depth, const key_bound &lo, const key_bound &hi,
               uint32_t from, unsigned from_index);
    void visit_leaf(uint32_t page_no, const uint8_t *pg, const key_bound &lo, const key_bound &hi);
    void visit_internal(uint32_t page_no, unsigned depth, const key_bound &lo, const key_bound &hi);
    key_bound separator_bound(const frame &f, unsigned i, byte_buffer *buf);
    void check_bounds(uint32_t page_no, unsigned i, const item_value &key, const key_bound &lo,
                      const key_bound &hi);
    void level_seen(unsigned depth, uint32_t page_no, bool known, uint32_t prev, uint32_t next);
    void level_gap(unsigned from_depth);
    void level_ends();

    item_value chain_ref(uint32_t from, unsigned index, const uint8_t *ref, chain_role role,
                         bool want, byte_buffer *buf);
    item_value walk_chain(uint32_t from, unsigned index, uint32_t first, uint32_t total,
                          uint32_t pages, bool want, byte_buffer *buf);
    item_value read_chain(const uint8_t *ref, byte_buffer *buf);
    void check_chain_marks();

    void walk_free_list();
    void find_orphans();
    void walk_orphan(uint32_t head);
    void report_leaks();
};

void verifier::problem(uint32_t page_no, const char *fmt, ...) {
    if (st_.problems++ >= VERIFY_MAX_PROBLEMS || cb_ == nullptr || cb_->problem == nullptr) return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    cb_->problem(cb_->arg, page_no, text);
}

void verifier::settle(uint32_t pages) {
    settled_ += pages;
    if (settled_ >= next_progress_ && cb_ != nullptr && cb_->progress != nullptr) {
        cb_->progress(cb_->arg, settled_, page_count_);
        next_progress_ = settled_ + PROGRESS_STEP;
    }
}

int verifier::compare(const item_value &a, const item_value &b) const {
    db_item x{const_cast<uint8_t *>(a.bytes), a.size};
    db_item y{const_cast<uint8_t *>(b.bytes), b.size};
    return t_->compare(&x, &y);
}

// The key as it may be shown in a problem line: printable bytes kept, others
// escaped, long keys cut.
void verifier::show(const item_value &k, char *out, size_t n) {
    if (!k.known) {
        std::snprintf(out, n, "(unreadable)");
        return;
    }
    size_t at = 0;
    for (uint32_t i = 0; i < k.size && i < SHOWN_KEY_BYTES && at + 5 < n; i++) {
        uint8_t c = k.bytes[i];
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '\'') {
            out[at++] = static_cast<char>(c);
        } else {
            std::snprintf(out + at, n - at, "\\x%02x", c);
            at += 4;
        }
    }
    out[at] = '\0';
    if (k.size > SHOWN_KEY_BYTES)
        std::snprintf(out + at, n - at, "...(%u bytes)", static_cast<unsigned>(k.size));
}

uint8_t *verifier::level_page(unsigned depth) {
    if (!frames_[depth].page.reserve(page_size_)) {
        fail(errno);
        return nullptr;
    }
    return frames_[depth].page.data;
}

// Copies page `page_no` into `dst`. False when the page cannot be had: then
// the page is reported as damaged, or err_ is set.
bool verifier::load(uint32_t page_no, uint8_t *dst) {
    uint8_t *pg = mpool_fetch(t_->pool, page_no);
    if (pg == nullptr) {
        report_unreadable(page_no, dst, errno);
        return false;
    }
    std::memcpy(dst, pg, page_size_);
    mpool_release(t_->pool, pg, 0);
    return true;
}

// load without reports, for pages that no structure claims.
bool verifier::load_quietly(uint32_t page_no, uint8_t *dst) {
    uint8_t *pg = mpool_fetch(t_->pool, page_no);
    if (pg == nullptr) {
        if (errno != EINVAL) fail(errno);
        return false;
    }
    std::memcpy(dst, pg, page_size_);
    mpool_release(t_->pool, pg, 0);
    return true;
}

// Reports a page the pool refused as damaged (EINVAL: the page check on
// reading failed, or the file ends inside the page), saying what is wrong
// with its raw bytes. Any other error is the verifier's own failure.
void verifier::report_unreadable(uint32_t page_no, uint8_t *dst, int e) {
    if (e != EINVAL) {
        fail(e);
        return;
    }
    file_ops *ops = t_->fops != nullptr ? t_->fops : posix_file_ops();
    ssize_t n = ops->pread(ops, t_->fd, dst, page_size_,
                           static_cast<off_t>(page_no) * static_cast<off_t>(page_size_));
    if (n < 0) {
        fail(errno);
        return;
    }
    if (static_cast<size_t>(n) < page_size_) {
        problem(page_no, "cannot be read: the file ends inside the page");
        return;
    }
    char why[200];
    page_view v{dst, page_size_, (t_->flags & TREE_NEEDSWAP) != 0};
    if (page_fault(v, page_no, why, sizeof why)) {
        problem(page_no, "damaged page: %s", why);
    } else {
        problem(page_no, "damaged page: refused by the page check on reading");
    }
}

// ---- The tree ----

void verifier::walk_tree() {
    enter(ROOT_PGNO, 0, OPEN_BOUND, OPEN_BOUND, 0, 0);
    while (top_ >= 0 && !failed()) {
        frame &f = frames_[top_];
        if (f.next_child >= f.count) {
            top_--;
            continue;
        }
        unsigned i = f.next_child++;
        unsigned depth = static_cast<unsigned>(top_) + 1;
        uint32_t child = ent_child(pg_entry(f.page.data, i));
        if (child <= ROOT_PGNO || child >= page_count_) {
            if (child == ROOT_PGNO)
                problem(f.page_no, "entry %u leads back to page 1, the root", i);
            else if (child == META_PGNO)
                problem(f.page_no, "entry %u leads to page 0, the meta page", i);
            else
                problem(f.page_no, "entry %u leads to page %u, past the last page %u", i, child,
                        page_count_ - 1);
            level_gap(depth);
            continue;
        }
        key_bound lo = i == 0 ? f.lo : separator_bound(f, i, &f.lo_key);
        key_bound hi = i + 1 == f.count ? f.hi : separator_bound(f, i + 1, &f.hi_key);
        if (failed()) break;
        enter(child, depth, lo, hi, f.page_no, i);
    }
    if (!failed()) level_ends();
}

// Claims, reads and checks the tree page `page_no` met at `depth` through
// entry `from_index` of page `from`. A leaf is checked whole; an internal
// page becomes the innermost frame.
void verifier::enter(uint32_t page_no, unsigned depth, const key_bound &lo, const key_bound &hi,
                     uint32_t from, unsigned from_index) {
    uint8_t claim = claims_[page_no];
    if (claim != OWN_NONE) {
        problem(page_no, "reached from page %u entry %u, but already part of %s", from, from_index,
                owner_name(claim));
        level_gap(depth);
        return;
    }
    claims_[page_no] = OWN_TREE;
    settle(1);
    uint8_t *pg = level_page(depth);
    if (pg == nullptr) return;
    if (!load(page_no, pg)) {
        level_seen(depth, page_no, false, 0, 0);
        level_gap(depth + 1);
        return;
    }
    if (pg_page_no(pg) != page_no) problem(page_no, "it says it is page %u", pg_page_no(pg));
    const uint32_t flags = pg_flags(pg), kind = flags & PG_TYPE_MASK;
    if (kind != PG_LEAF && kind != PG_INTERNAL) {
        if (kind == PG_RLEAF || kind == PG_RINTERNAL)
            problem(page_no, "flags 0x%x: a page of a record-number tree, which is not read here",
                    flags);
        else
            problem(page_no, "flags 0x%x: not a leaf or internal page (reached from page %u)",
                    flags, from);
        level_seen(depth, page_no, false, 0, 0);
        level_gap(depth + 1);
        return;
    }
    if (flags != kind)
        problem(page_no, "flags 0x%x: a tree page carries PG_LEAF or PG_INTERNAL alone", flags);
    const bool leaf = kind == PG_LEAF;
    char why[200];
    bool sound = entry_layout_sound(page_view{pg, page_size_, false}, leaf, why, sizeof why);
    if (!sound) problem(page_no, "damaged page: %s", why);
    level_seen(depth, page_no, true, pg_prev(pg), pg_next(pg));
    if (!sound) {
        level_gap(depth + 1);
        return;
    }
    if (leaf) {
        if (leaf_depth_ < 0) {
            leaf_depth_ = static_cast<int>(depth);
        } else if (static_cast<int>(depth) != leaf_depth_) {
            problem(page_no, "leaf at depth %u, other leaves at depth %d", depth, leaf_depth_);
        }
        visit_leaf(page_no, pg, lo, hi);
        return;
    }
    if (leaf_depth_ >= 0 && static_cast<int>(depth) >= leaf_depth_) {
        problem(page_no, "internal page at depth %u, leaves at depth %d", depth, leaf_depth_);
        level_gap(depth + 1);
        return;
    }
    if (depth >= PARENT_STACK_SIZE) {
        problem(page_no, "internal page at depth %u: the tree has more than %d internal levels",
                depth, PARENT_STACK_SIZE);
        level_gap(depth + 1);
        return;
    }
    visit_internal(page_no, depth, lo, hi);
}

void verifier::visit_leaf(uint32_t page_no, const uint8_t *pg, const key_bound &lo,
                          const key_bound &hi) {
    const unsigned n = pg_entry_count(pg);
    st_.leaf_pages++;
    st_.leaf_used += (pg_free_lower(pg) - PAGE_HEADER_SIZE) + (page_size_ - pg_free_upper(pg));
    st_.leaf_capacity += page_size_ - PAGE_HEADER_SIZE;
    if (n == 0 && page_no != ROOT_PGNO) problem(page_no, "empty leaf: only the root may be empty");
    const bool want_data = cb_ != nullptr && cb_->record != nullptr;
    char a[200], b[200];
    item_value prev = UNKNOWN_ITEM;
    for (unsigned i = 0; i < n && !failed(); i++) {
        const uint8_t *e = pg_entry(pg, i);
        const uint8_t f = ent_flags(e);
        const uint32_t ks = ent_key_size(e), ds = ent_data_size(e);
        if (f & ~(ENTRY_BIGKEY | ENTRY_BIGDATA))
            problem(page_no, "entry %u: flags 0x%x, a leaf entry has only big key and big data", i,
                    f);
        if (uint64_t{ks} + ds > t_->ovfl_size)
            problem(page_no, "entry %u keeps %u + %u bytes on the page, over the limit of %u", i,
                    ks, ds, t_->ovfl_size);
        item_value key = (f & ENTRY_BIGKEY) ? chain_ref(page_no, i, ent_key(e),
                                                        chain_role::leaf_key, true, &keys_[i & 1])
                                            : item_value{ent_key(e), ks, true};
        item_value data = (f & ENTRY_BIGDATA) ? chain_ref(page_no, i, ent_data(e),
                                                          chain_role::leaf_data, want_data, &data_)
                                              : item_value{ent_data(e), ds, true};
        if (failed()) return;
        const uint64_t full_k = (f & ENTRY_BIGKEY) ? oref_total_size(ent_key(e)) : ks;
        const uint64_t full_d = (f & ENTRY_BIGDATA) ? oref_total_size(ent_data(e)) : ds;
        if ((f & (ENTRY_BIGKEY | ENTRY_BIGDATA)) && full_k + full_d <= t_->ovfl_size)
            problem(page_no, "entry %u: %llu + %llu bytes on overflow pages though they fit", i,
                    static_cast<unsigned long long>(full_k),
                    static_cast<unsigned long long>(full_d));
        st_.records++;
        st_.key_bytes += full_k;
        st_.data_bytes += full_d;
        if (f & ENTRY_BIGKEY) st_.big_keys++;
        if (f & ENTRY_BIGDATA) st_.big_data++;
        if (key.known) {
            if (i > 0 && prev.known) {
                int c = compare(prev, key);
                if (c > 0 || (c == 0 && nodups())) {
                    show(prev, a, sizeof a);
                    show(key, b, sizeof b);
                    problem(page_no, "entry %u '%s' is not %s entry %u '%s'", i - 1, a,
                            nodups() ? "below" : "at most", i, b);
                }
            } else if (i == 0 && last_key_value_.known) {
                int c = compare(last_key_value_, key);
                if (c > 0 || (c == 0 && nodups())) {
                    show(key, a, sizeof a);
                    show(last_key_value_, b, sizeof b);
                    problem(page_no, "first key '%s' is not %s the last key '%s' of page %u", a,
                            nodups() ? "above" : "at least", b, last_leaf_);
                }
            }
            check_bounds(page_no, i, key, lo, hi);
        }
        if (want_data && key.known && data.known) {
            db_item k{const_cast<uint8_t *>(key.bytes), key.size};
            db_item d{const_cast<uint8_t *>(data.bytes), data.size};
            cb_->record(cb_->arg, &k, &d);
        }
        prev = key;
    }
    if (n == 0 || failed()) return;
    last_leaf_ = page_no;
    last_key_value_ = UNKNOWN_ITEM;
    if (prev.known) {
        if (!last_key_.reserve(prev.size == 0 ? 1 : prev.size)) {
            fail(errno);
            return;
        }
        if (prev.size != 0) std::memcpy(last_key_.data, prev.bytes, prev.size);
        last_key_value_ = item_value{last_key_.data, prev.size, true};
    }
}

// Checks the entries of the internal page in frames_[depth] and makes it the
// innermost frame.
void verifier::visit_internal(uint32_t page_no, unsigned depth, const key_bound &lo,
                              const key_bound &hi) {
    frame &fr = frames_[depth];
    const uint8_t *pg = fr.page.data;
    const unsigned n = pg_entry_count(pg);
    st_.internal_pages++;
    st_.internal_used += (pg_free_lower(pg) - PAGE_HEADER_SIZE) + (page_size_ - pg_free_upper(pg));
    st_.internal_capacity += page_size_ - PAGE_HEADER_SIZE;
    if (n == 0) {
        problem(page_no, "internal page without entries");
        level_gap(depth + 1);
        return;
    }
    char a[200], b[200];
    item_value prev = UNKNOWN_ITEM;
    for (unsigned i = 0; i < n && !failed(); i++) {
        const uint8_t *e = pg_entry(pg, i);
        const uint8_t f = ent_flags(e);
        if (f & ~ENTRY_BIGKEY)
            problem(page_no, "entry %u: flags 0x%x, an internal entry has only big key", i, f);
        // Entry 0 never steers a search: a key below entry 1 goes to child 0
        // whatever entry 0 holds. Deletions can leave it naming a child that
        // is gone, and later splits of child 0 can then post separators below
        // it, so it is neither a bound nor ordered. Its chain is still checked.
        item_value key = (f & ENTRY_BIGKEY) ? chain_ref(page_no, i, ent_key(e),
                                                        chain_role::separator, i > 0, &keys_[i & 1])
                                            : item_value{ent_key(e), ent_key_size(e), true};
        if (i == 0 || !key.known) continue;
        check_bounds(page_no, i, key, lo, hi);
        if (i > 1 && prev.known && compare(prev, key) > 0) {
            show(prev, a, sizeof a);
            show(key, b, sizeof b);
            problem(page_no, "separator %u '%s' is above separator %u '%s'", i - 1, a, i, b);
        }
        prev = key;
    }
    if (failed()) return;
    fr.page_no = page_no;
    fr.count = n;
    fr.next_child = 0;
    fr.lo = lo;
    fr.hi = hi;
    top_ = static_cast<int>(depth);
}

// The bound that separator i of the frame's page sets for the children
// beside it; a big separator is read into `buf`.
key_bound verifier::separator_bound(const frame &f, unsigned i, byte_buffer *buf) {
    const uint8_t *e = pg_entry(f.page.data, i);
    item_value key = (ent_flags(e) & ENTRY_BIGKEY) ? read_chain(ent_key(e), buf)
                                                   : item_value{ent_key(e), ent_key_size(e), true};
    return key_bound{true, key, f.page_no, i};
}

void verifier::check_bounds(uint32_t page_no, unsigned i, const item_value &key,
                            const key_bound &lo, const key_bound &hi) {
    char a[200], b[200];
    if (lo.set && lo.key.known && compare(key, lo.key) < 0) {
        show(key, a, sizeof a);
        show(lo.key, b, sizeof b);
        problem(page_no, "entry %u: key '%s' is below its separator '%s' (page %u entry %u)", i, a,
                b, lo.page, lo.index);
    }
    if (hi.set && hi.key.known && compare(key, hi.key) > 0) {
        show(key, a, sizeof a);
        show(hi.key, b, sizeof b);
        problem(page_no, "entry %u: key '%s' is above the next separator '%s' (page %u entry %u)",
                i, a, b, hi.page, hi.index);
    }
}

// Holds page `page_no`, met next at `depth`, against the page met before it
// there. `known` tells whether its prev and next could be read.
void verifier::level_seen(unsigned depth, uint32_t page_no, bool known, uint32_t prev,
                          uint32_t next) {
    level_state &l = levels_[depth];
    if (!l.gap) {
        const uint32_t before = l.any ? l.last : 0;
        const bool prev_ok = !known || prev == before;
        const bool next_ok = before == 0 || !l.next_known || l.last_next == page_no;
        if (!next_ok && !prev_ok) {
            problem(before, "next_page %u, but the page after it on its level is %u", l.last_next,
                    page_no);
            problem(page_no, "prev_page %u, but the page before it on its level is %u", prev,
                    before);
        } else if (!next_ok) {
            if (known)
                problem(before, "next_page %u but page %u, which follows it, has prev_page %u",
                        l.last_next, page_no, prev);
            else
                problem(before, "next_page %u, but the page after it on its level is %u",
                        l.last_next, page_no);
        } else if (!prev_ok) {
            if (before == 0)
                problem(page_no, "prev_page %u on the first page of its level (depth %u)", prev,
                        depth);
            else
                problem(page_no, "prev_page %u but page %u has next_page %u", prev, before,
                        page_no);
        }
    }
    l = level_state{true, false, known, page_no, next};
}

// Pages from `from_depth` down were skipped: the next page met on each of
// those levels is not held against the one before the gap.
void verifier::level_gap(unsigned from_depth) {
    for (unsigned d = from_depth; d < MAX_LEVELS; d++) levels_[d].gap = true;
}

void verifier::level_ends() {
    for (unsigned d = 0; d < MAX_LEVELS; d++) {
        const level_state &l = levels_[d];
        if (l.any && !l.gap && l.next_known && l.last_next != 0)
            problem(l.last, "next_page %u, but it is the last page of its level (depth %u)",
                    l.last_next, d);
    }
}

// ---- Overflow chains ----

// Checks the reference in entry `index` of page `from`: the first time a
// chain is named it is walked and claimed; later references are held against
// it. Returns the item when `want` and it can be read (into `buf`).
item_value verifier::chain_ref(uint32_t from, unsigned index, const uint8_t *ref, chain_role role,
                               bool want, byte_buffer *buf) {
    const uint32_t first = oref_first_page(ref), total = oref_total_size(ref);
    const char *what = role == chain_role::leaf_data ? "data" : "key";
    if (first <= ROOT_PGNO || first >= page_count_) {
        problem(from, "entry %u: its %s chain starts at page %u, outside 2..%u", index, what, first,
                page_count_ - 1);
        return UNKNOWN_ITEM;
    }
    if (total == 0) {
        problem(from, "entry %u: its %s chain at page %u holds 0 bytes", index, what, first);
        return UNKNOWN_ITEM;
    }
    const uint64_t pages = (uint64_t{total} + payload_ - 1) / payload_;
    if (pages > page_count_ - 2) {
        problem(from, "entry %u: its %s chain of %u bytes needs %llu pages, more than the file has",
                index, what, total, static_cast<unsigned long long>(pages));
        return UNKNOWN_ITEM;
    }
    uint8_t bits = role == chain_role::separator   ? REF_SEPARATOR
                   : role == chain_role::leaf_data ? (REF_LEAF | REF_DATA)
                                                   : REF_LEAF;
    const uint8_t claim = claims_[first];
    if ((claim & OWN_MASK) == OWN_NONE) {
        claims_[first] = OWN_CHAIN_HEAD | bits;
        return walk_chain(from, index, first, total, static_cast<uint32_t>(pages), want, buf);
    }
    if ((claim & OWN_MASK) != OWN_CHAIN_HEAD) {
        problem(from, "entry %u: its %s chain starts at page %u, which is part of %s", index, what,
                first, owner_name(claim));
        return UNKNOWN_ITEM;
    }
    if (role != chain_role::separator && (claim & REF_LEAF))
        problem(first, "chain named by a second leaf entry: page %u entry %u", from, index);
    claims_[first] = static_cast<uint8_t>(claim | bits);
    uint32_t size = 0;
    if ((claim & CHAIN_PRESERVED) && preserved_sizes_.get(first, &size) && size != total) {
        problem(from, "entry %u: names the chain at page %u with %u bytes, another entry with %u",
                index, first, total, size);
        return UNKNOWN_ITEM;
    }
    if ((claim & CHAIN_BROKEN) || !want) return UNKNOWN_ITEM;
    return read_chain(ref, buf);
}

// Walks and claims a chain first named by entry `index` of page `from`
// (its first page already claimed).
item_value verifier::walk_chain(uint32_t from, unsigned index, uint32_t first, uint32_t total,
                                uint32_t pages, bool want, byte_buffer *buf) {
    if (want && !buf->reserve(total)) {
        fail(errno);
        return UNKNOWN_ITEM;
    }
    if (!scratch_.reserve(page_size_)) {
        fail(errno);
        return UNKNOWN_ITEM;
    }
    uint8_t *pg = scratch_.data;
    uint32_t page_no = first, prev = from;
    bool broken = false;
    for (uint32_t k = 0; k < pages; k++) {
        if (k > 0) {
            if (page_no <= ROOT_PGNO || page_no >= page_count_) {
                problem(prev, "next_page %u of the chain at page %u leads outside 2..%u", page_no,
                        first, page_count_ - 1);
                broken = true;
                break;
            }
            const uint8_t claim = claims_[page_no];
            if (claim != OWN_NONE) {
                problem(page_no,
                        "page %u of the chain at page %u (of page %u entry %u), but already part "
                        "of %s",
                        k + 1, first, from, index, owner_name(claim));
                broken = true;
                break;
            }
            claims_[page_no] = OWN_CHAIN;
        }
        settle(1);
        if (!load(page_no, pg)) {
            broken = true;
            break;
        }
        const uint32_t flags = pg_flags(pg);
        if ((flags & PG_TYPE_MASK) != PG_OVERFLOW || (flags & ~(PG_TYPE_MASK | PG_PRESERVE))) {
            problem(page_no, "page %u of the chain at page %u has flags 0x%x: not an overflow page",
                    k + 1, first, flags);
            broken = true;
            break;
        }
        if (pg_page_no(pg) != page_no) problem(page_no, "it says it is page %u", pg_page_no(pg));
        if (flags & PG_PRESERVE) {
            if (k == 0) {
                claims_[first] |= CHAIN_PRESERVED;
                if (!preserved_sizes_.put(first, total)) {
                    fail(errno);
                    return UNKNOWN_ITEM;
                }
            } else {
                problem(page_no, "page %u of the chain at page %u carries PG_PRESERVE", k + 1,
                        first);
            }
        }
        if (pg_prev(pg) != 0 || load16(pg + PH_FREE_LOWER) != 0 || load16(pg + PH_FREE_UPPER) != 0)
            problem(page_no,
                    "overflow page with prev_page %u, free_lower %u, free_upper %u, all not 0",
                    pg_prev(pg), load16(pg + PH_FREE_LOWER), load16(pg + PH_FREE_UPPER));
        st_.overflow_pages++;
        if (want) {
            uint32_t at = k * payload_, n = std::min(payload_, total - at);
            std::memcpy(buf->data + at, pg + PAGE_HEADER_SIZE, n);
        }
        const uint32_t next = pg_next(pg);
        if (k + 1 == pages && next != 0)
            problem(page_no,
                    "next_page %u on the last page of the chain at page %u (%u bytes in %u pages)",
                    next, first, total, pages);
        if (k + 1 < pages && next == 0) {
            problem(page_no, "the chain at page %u (%u bytes) ends here, after %u of %u pages",
                    first, total, k + 1, pages);
            broken = true;
            break;
        }
        prev = page_no;
        page_no = next;
    }
    if (broken) {
        claims_[first] |= CHAIN_BROKEN;
        return UNKNOWN_ITEM;
    }
    return want ? item_value{buf->data, total, true} : UNKNOWN_ITEM;
}

// Reads the item of a chain checked before (a later reference to it) into
// `buf`; unknown when the chain does not hold it.
item_value verifier::read_chain(const uint8_t *ref, byte_buffer *buf) {
    const uint32_t first = oref_first_page(ref), total = oref_total_size(ref);
    if (first <= ROOT_PGNO || first >= page_count_ || total == 0) return UNKNOWN_ITEM;
    const uint8_t claim = claims_[first];
    if ((claim & OWN_MASK) != OWN_CHAIN_HEAD || (claim & CHAIN_BROKEN)) return UNKNOWN_ITEM;
    const uint64_t pages = (uint64_t{total} + payload_ - 1) / payload_;
    if (pages > page_count_) return UNKNOWN_ITEM;
    if (!buf->reserve(total) || !scratch_.reserve(page_size_)) {
        fail(errno);
        return UNKNOWN_ITEM;
    }
    uint32_t page_no = first;
    for (uint32_t k = 0; k < pages; k++) {
        if (page_no <= ROOT_PGNO || page_no >= page_count_) return UNKNOWN_ITEM;
        if (!load_quietly(page_no, scratch_.data)) return UNKNOWN_ITEM;
        if (pg_kind(scratch_.data) != PG_OVERFLOW) return UNKNOWN_ITEM;
        uint32_t at = k * payload_, n = std::min(payload_, total - at);
        std::memcpy(buf->data + at, scratch_.data + PAGE_HEADER_SIZE, n);
        page_no = pg_next(scratch_.data);
    }
    return item_value{buf->data, total, true};
}

// What the references found say about the marks of each chain.
void verifier::check_chain_marks() {
    for (uint32_t p = 2; p < page_count_; p++) {
        const uint8_t claim = claims_[p];
        if ((claim & OWN_MASK) != OWN_CHAIN_HEAD || (claim & CHAIN_BROKEN)) continue;
        if ((claim & REF_SEPARATOR) && !(claim & CHAIN_PRESERVED))
            problem(p, "chain shared with a separator lacks PG_PRESERVE");
        if ((claim & REF_DATA) && (claim & CHAIN_PRESERVED))
            problem(p, "data chain marked PG_PRESERVE: deleting its record would never free it");
        if ((claim & REF_DATA) && (claim & REF_SEPARATOR))
            problem(p, "data chain also named as a separator key");
        if (claim & CHAIN_PRESERVED) st_.preserved_chains++;
    }
}

// ---- Free list, orphaned chains, leaked pages ----

void verifier::walk_free_list() {
    if (!scratch_.reserve(page_size_)) {
        fail(errno);
        return;
    }
    uint32_t page_no = t_->free_head, prev = 0;
    while (page_no != 0 && !failed()) {
        if (page_no <= ROOT_PGNO || page_no >= page_count_) {
            if (prev == 0)
                problem(0, "free_head %u is outside 2..%u", page_no, page_count_ - 1);
            else
                problem(prev, "next_page %u of a free page leads outside 2..%u", page_no,
                        page_count_ - 1);
            return;
        }
        const uint8_t claim = claims_[page_no];
        if (claim != OWN_NONE) {
            if ((claim & OWN_MASK) == OWN_FREE)
                problem(page_no, "on the free list twice: page %u leads back to it", prev);
            else if (prev == 0)
                problem(page_no, "named by free_head, but part of %s", owner_name(claim));
            else
                problem(page_no, "on the free list after page %u, but part of %s", prev,
                        owner_name(claim));
            return;
        }
        claims_[page_no] = OWN_FREE;
        settle(1);
        if (!load(page_no, scratch_.data)) return;
        if (pg_page_no(scratch_.data) != page_no)
            problem(page_no, "it says it is page %u", pg_page_no(scratch_.data));
        if (pg_prev(scratch_.data) != 0)
            problem(page_no, "free page with prev_page %u", pg_prev(scratch_.data));
        st_.free_pages++;
        prev = page_no;
        page_no = pg_next(scratch_.data);
    }
}

void verifier::find_orphans() {
    if (!scratch_.reserve(page_size_)) {
        fail(errno);
        return;
    }
    for (uint32_t p = 2; p < page_count_ && !failed(); p++) {
        if (claims_[p] != OWN_NONE || !load_quietly(p, scratch_.data)) continue;
        if (pg_flags(scratch_.data) == (PG_OVERFLOW | PG_PRESERVE)) walk_orphan(p);
    }
}

// Follows a chain from `head`, whose copy is in scratch_, over pages no
// structure claims. A whole chain (ending in next_page 0) is claimed as
// orphaned; anything less is left to the leaked pages.
void verifier::walk_orphan(uint32_t head) {
    uint8_t *pg = scratch_.data;
    uint32_t page_no = head, length = 0;
    bool whole = false;
    for (;;) {
        const uint32_t want = page_no == head ? (PG_OVERFLOW | PG_PRESERVE) : PG_OVERFLOW;
        if (pg_flags(pg) != want || pg_page_no(pg) != page_no || pg_prev(pg) != 0) break;
        if (!pending_.reserve((length + 1) * sizeof(uint32_t))) {
            fail(errno);
            break;
        }
        std::memcpy(pending_.data + length * sizeof(uint32_t), &page_no, sizeof page_no);
        length++;
        claims_[page_no] = OWN_PENDING;
        const uint32_t next = pg_next(pg);
        if (next == 0) {
            whole = true;
            break;
        }
        if (next <= ROOT_PGNO || next >= page_count_ || claims_[next] != OWN_NONE ||
            !load_quietly(next, pg))
            break;
        page_no = next;
    }
    for (uint32_t i = 0; i < length; i++) {
        uint32_t p;
        std::memcpy(&p, pending_.data + i * sizeof(uint32_t), sizeof p);
        claims_[p] = whole ? OWN_ORPHAN : OWN_NONE;
    }
    if (whole) {
        st_.orphan_chains++;
        st_.orphan_pages += length;
        settle(length);
    }
}

void verifier::report_leaks() {
    const bool tell = cb_ != nullptr && cb_->leaked != nullptr;
    for (uint32_t p = 2; p < page_count_ && !failed(); p++) {
        if (claims_[p] != OWN_NONE) continue;
        st_.leaked_pages++;
        settle(1);
        if (!tell) continue;
        char text[160];
        if (!load_quietly(p, scratch_.data)) {
            std::snprintf(text, sizeof text, "in no structure, and refused by the page check");
        } else {
            const uint8_t *pg = scratch_.data;
            const uint32_t kind = pg_kind(pg);
            const char *name = kind == PG_LEAF        ? "leaf"
                               : kind == PG_INTERNAL  ? "internal"
                               : kind == PG_OVERFLOW  ? "overflow"
                               : kind == PG_RLEAF     ? "record-number leaf"
                               : kind == PG_RINTERNAL ? "record-number internal"
                                                      : "unknown";
            std::snprintf(text, sizeof text, "in no structure: %s page, flags 0x%x, next_page %u",
                          name, pg_flags(pg), pg_next(pg));
        }
        if (!failed()) cb_->leaked(cb_->arg, p, text);
    }
}

int verifier::run(verify_stats *out) {
    btree_release_pinned(t_);
    page_size_ = t_->page_size;
    page_count_ = mpool_page_count(t_->pool);
    payload_ = page_size_ - PAGE_HEADER_SIZE;
    st_.page_size = page_size_;
    st_.page_count = page_count_;
    const int host = host_byte_order();
    st_.byte_order = !(t_->flags & TREE_NEEDSWAP) ? host
                     : host == BYTE_ORDER_LITTLE  ? BYTE_ORDER_BIG
                                                  : BYTE_ORDER_LITTLE;
    file_ops *ops = t_->fops != nullptr ? t_->fops : posix_file_ops();
    struct stat sb;
    if (ops->fstat(ops, t_->fd, &sb) == 0) st_.file_bytes = static_cast<uint64_t>(sb.st_size);

    if (t_->flags & TREE_RECNO)
        problem(0, "meta flags mark a record-number tree, which is not read here");
    if (page_count_ < 2) {
        problem(0, "the file has %u pages, fewer than the meta page and the root", page_count_);
    } else {
        claims_ = static_cast<uint8_t *>(std::calloc(page_count_, 1));
        if (claims_ == nullptr) fail(ENOMEM);
    }
    if (claims_ != nullptr) {
        claims_[META_PGNO] = OWN_META;
        settle(1);
        walk_tree();
        if (!failed()) check_chain_marks();
        if (!failed()) walk_free_list();
        if (!failed()) find_orphans();
        if (!failed()) report_leaks();
    }
    st_.depth = leaf_depth_ < 0 ? 0 : static_cast<uint32_t>(leaf_depth_) + 1;
    if (out != nullptr) *out = st_;
    if (failed()) {
        errno = err_;
        return -1;
    }
    if (cb_ != nullptr && cb_->progress != nullptr) cb_->progress(cb_->arg, settled_, page_count_);
    return st_.problems != 0 ? 1 : 0;
}

// Writes one line into `why` (when given) and returns `result`.
int say(int result, char *why, size_t why_size, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
int say(int result, char *why, size_t why_size, const char *fmt, ...) {
    if (why == nullptr || why_size == 0) return result;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(why, why_size, fmt, ap);
    va_end(ap);
    return result;
}

}  // namespace

int btree_verify(db_handle *db, const verify_callbacks *cb, verify_stats *out) {
    verifier v(tree_of(db), cb);
    return v.run(out);
}

int btree_verify_meta(const uint8_t *record, uint64_t file_size, char *why, size_t why_size,
                      int *byte_order) {
    if (file_size < META_SIZE)
        return say(VERIFY_META_REFUSED, why, why_size,
                   "the file has %llu bytes, fewer than the %u of the meta record",
                   static_cast<unsigned long long>(file_size), META_SIZE);
    bool swap = false;
    if (load32(record + META_MAGIC_OFF) != META_MAGIC) {
        if (swapped32(load32(record + META_MAGIC_OFF)) != META_MAGIC)
            return say(VERIFY_META_REFUSED, why, why_size,
                       "bytes %02x %02x %02x %02x are not the magic number of a database file",
                       record[0], record[1], record[2], record[3]);
        swap = true;
    }
    auto field = [&](unsigned off) {
        uint32_t v = load32(record + off);
        return swap ? swapped32(v) : v;
    };
    const uint32_t version = field(META_VERSION_OFF), page_size = field(META_PAGE_SIZE_OFF),
                   flags = field(META_FLAGS_OFF);
    if (version != META_VERSION)
        return say(VERIFY_META_REFUSED, why, why_size, "format version %u, not %u", version,
                   META_VERSION);
    if (page_size < MIN_PAGE_SIZE || page_size > MAX_PAGE_SIZE || (page_size & 1u))
        return say(VERIFY_META_REFUSED, why, why_size,
                   "page size %u is not an even number from %u to %u", page_size, MIN_PAGE_SIZE,
                   MAX_PAGE_SIZE);
    if (flags & ~META_FLAGS_MASK)
        return say(VERIFY_META_REFUSED, why, why_size, "meta flags 0x%x carry bits outside 0x%x",
                   flags, META_FLAGS_MASK);
    if (byte_order != nullptr) {
        const int host = host_byte_order();
        *byte_order = !swap ? host : host == BYTE_ORDER_LITTLE ? BYTE_ORDER_BIG : BYTE_ORDER_LITTLE;
    }
    if (file_size / page_size < 2)
        return say(VERIFY_META_DAMAGED, why, why_size,
                   "the file has %llu bytes, fewer than the two %u-byte pages of meta and root",
                   static_cast<unsigned long long>(file_size), page_size);
    if (file_size % page_size != 0)
        return say(VERIFY_META_DAMAGED, why, why_size,
                   "the file has %llu bytes: %llu bytes after the last whole %u-byte page",
                   static_cast<unsigned long long>(file_size),
                   static_cast<unsigned long long>(file_size % page_size), page_size);
    if (why != nullptr && why_size != 0) why[0] = '\0';
    return VERIFY_META_SOUND;
}
