// Salvage: a defensive walk of the tree from the root, then a scan of every
// page the walk did not reach and the free list does not hold, handing out
// the records of the sound leaves met. A byte per page says who claimed it.
#include "btree/salvage.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "btree/btree_int.h"
#include "btree/byte_buffer.h"

namespace {

// Levels a walk may meet: the 50 internal levels the parent stack holds, and
// the leaves below them.
constexpr unsigned MAX_LEVELS = PARENT_STACK_SIZE + 1;

constexpr uint32_t PROGRESS_STEP = 4096;

// Who claimed a page.
constexpr uint8_t CLAIM_NONE = 0;
constexpr uint8_t CLAIM_WALK = 1;  // reached by the walk
constexpr uint8_t CLAIM_FREE = 2;  // on the free list
constexpr uint8_t CLAIM_BAD = 3;   // refused by the check on reading

// An internal page of the walk whose children are being visited.
struct frame {
    byte_buffer page;
    uint32_t page_no;
    unsigned count;
    unsigned next_child;
};

class salvager {
  public:
    salvager(btree_state *t, const salvage_callbacks *cb) : t_(t), cb_(cb) {}
    salvager(const salvager &) = delete;
    salvager &operator=(const salvager &) = delete;
    ~salvager() {
        std::free(claims_);
        std::free(stamps_);
    }

    int run(salvage_stats *out);

  private:
    btree_state *t_;
    const salvage_callbacks *cb_;
    salvage_stats st_{};
    uint32_t page_size_ = 0;
    uint32_t page_count_ = 0;
    uint32_t payload_ = 0;
    uint8_t *claims_ = nullptr;
    uint32_t *stamps_ = nullptr;  // the last chain walk that met each page
    uint32_t chain_id_ = 0;
    int err_ = 0;  // errno of a failure of the salvage itself
    uint32_t settled_ = 0;
    uint32_t next_progress_ = PROGRESS_STEP;

    frame frames_[MAX_LEVELS];
    int leaf_depth_ = -1;
    byte_buffer leaf_;   // the leaf whose records are handed out
    byte_buffer key_;    // a big key read from its chain
    byte_buffer data_;   // big data read from its chain
    byte_buffer chain_;  // a chain page being read

    bool failed() const { return err_ != 0; }
    void fail(int e) {
        if (err_ == 0) err_ = e != 0 ? e : ENOMEM;
    }
    void settle();
    bool load(uint32_t page_no, byte_buffer *dst);
    void walk();
    void enter(uint32_t page_no, unsigned depth);
    void scan();
    void walk_free_list();
    void take_leaf(bool from_scan);
    bool read_item(const uint8_t *ref, byte_buffer *buf, db_item *out);
};

void salvager::settle() {
    settled_++;
    if (settled_ >= next_progress_ && cb_ != nullptr && cb_->progress != nullptr) {
        cb_->progress(cb_->arg, settled_, page_count_);
        next_progress_ = settled_ + PROGRESS_STEP;
    }
}

// Copies page `page_no` into `dst`. False when it cannot be had: a page the
// check on reading refuses is marked unreadable (counted once); any other
// error is the salvage's own failure.
bool salvager::load(uint32_t page_no, byte_buffer *dst) {
    if (!dst->reserve(page_size_)) {
        fail(errno);
        return false;
    }
    uint8_t *pg = mpool_fetch(t_->pool, page_no);
    if (pg == nullptr) {
        if (errno != EINVAL) {
            fail(errno);
        } else if (claims_[page_no] != CLAIM_BAD) {
            claims_[page_no] = CLAIM_BAD;
            st_.unreadable++;
        }
        return false;
    }
    std::memcpy(dst->data, pg, page_size_);
    mpool_release(t_->pool, pg, 0);
    return true;
}

// ---- Pass 1: the walk ----

void salvager::walk() {
    st_.walk_complete = true;
    int top = -1;  // depth of the innermost internal page being visited
    enter(ROOT_PGNO, 0);
    if (frames_[0].count != 0) top = 0;
    while (top >= 0 && !failed()) {
        frame &f = frames_[top];
        if (f.next_child >= f.count) {
            top--;
            continue;
        }
        const uint32_t child = ent_child(pg_entry(f.page.data, f.next_child++));
        if (child <= ROOT_PGNO || child >= page_count_) {
            st_.walk_complete = false;
            continue;
        }
        const unsigned depth = static_cast<unsigned>(top) + 1;
        enter(child, depth);
        if (depth < MAX_LEVELS && frames_[depth].count != 0) top = static_cast<int>(depth);
    }
}

// Claims and reads page `page_no` met at `depth`: hands out a leaf's records,
// or makes an internal page frames_[depth] with its children to visit (count
// left 0 when there is nothing to descend into).
void salvager::enter(uint32_t page_no, unsigned depth) {
    if (depth < MAX_LEVELS) frames_[depth].count = 0;
    if (claims_[page_no] != CLAIM_NONE) {
        st_.walk_complete = false;
        return;
    }
    claims_[page_no] = CLAIM_WALK;
    settle();
    byte_buffer *dst = depth < MAX_LEVELS ? &frames_[depth].page : &leaf_;
    if (!load(page_no, dst)) {
        st_.walk_complete = false;
        return;
    }
    const uint8_t *pg = dst->data;
    const uint32_t flags = pg_flags(pg);
    const unsigned n = pg_entry_count(pg);
    if (flags == PG_LEAF) {
        if (leaf_depth_ < 0) leaf_depth_ = static_cast<int>(depth);
        if (static_cast<int>(depth) != leaf_depth_ || (n == 0 && page_no != ROOT_PGNO))
            st_.walk_complete = false;
        if (dst != &leaf_) std::memcpy(leaf_.data, pg, page_size_);
        st_.walk_leaves++;
        take_leaf(false);
        return;
    }
    const bool descends = flags == PG_INTERNAL && n != 0 && depth + 1 < MAX_LEVELS &&
                          (leaf_depth_ < 0 || static_cast<int>(depth) < leaf_depth_);
    if (!descends) {
        st_.walk_complete = false;
        return;
    }
    frame &f = frames_[depth];
    f.page_no = page_no;
    f.count = n;
    f.next_child = 0;
}

// ---- Pass 2: the free list, then the scan ----

void salvager::walk_free_list() {
    uint32_t page_no = t_->free_head;
    while (page_no != INVALID_PGNO && !failed()) {
        if (page_no <= ROOT_PGNO || page_no >= page_count_ || claims_[page_no] != CLAIM_NONE)
            return;
        if (!load(page_no, &chain_)) return;
        if (pg_prev(chain_.data) != INVALID_PGNO) return;
        claims_[page_no] = CLAIM_FREE;
        settle();
        page_no = pg_next(chain_.data);
    }
}

void salvager::scan() {
    for (uint32_t p = ROOT_PGNO + 1; p < page_count_ && !failed(); p++) {
        if (claims_[p] != CLAIM_NONE) continue;
        settle();
        if (!load(p, &leaf_)) continue;
        if (pg_flags(leaf_.data) != PG_LEAF || pg_entry_count(leaf_.data) == 0) continue;
        st_.scan_leaves++;
        take_leaf(true);
    }
}

// ---- Records ----

// Hands out the records of the leaf in leaf_ (sound in layout: the check on
// reading passed).
void salvager::take_leaf(bool from_scan) {
    const uint8_t *pg = leaf_.data;
    const unsigned n = pg_entry_count(pg);
    for (unsigned i = 0; i < n && !failed(); i++) {
        const uint8_t *e = pg_entry(pg, i);
        const uint8_t f = ent_flags(e);
        db_item key{const_cast<uint8_t *>(ent_key(e)), ent_key_size(e)};
        db_item data{const_cast<uint8_t *>(ent_data(e)), ent_data_size(e)};
        bool whole = (f & ~(ENTRY_BIGKEY | ENTRY_BIGDATA)) == 0;
        if (whole && (f & ENTRY_BIGKEY)) whole = read_item(ent_key(e), &key_, &key);
        if (whole && (f & ENTRY_BIGDATA)) whole = read_item(ent_data(e), &data_, &data);
        if (failed()) return;
        if (!whole) {
            st_.skipped++;
            continue;
        }
        st_.records++;
        if (cb_ != nullptr && cb_->record != nullptr) cb_->record(cb_->arg, &key, &data, from_scan);
    }
}

// Reads the item of the chain the 8 reference bytes at `ref` name into `buf`,
// within the bounds above. True with *out pointing at it; false when the
// chain breaks a bound (or the salvage failed).
bool salvager::read_item(const uint8_t *ref, byte_buffer *buf, db_item *out) {
    const uint32_t first = oref_first_page(ref), total = oref_total_size(ref);
    const uint64_t pages = (uint64_t{total} + payload_ - 1) / payload_;
    if (total == 0 || pages > page_count_) return false;
    if (!buf->reserve(total)) {
        fail(errno);
        return false;
    }
    // A fresh stamp per chain: a page met twice in one chain is a cycle.
    if (++chain_id_ == 0) {
        std::fill_n(stamps_, page_count_, 0u);
        chain_id_ = 1;
    }
    uint32_t page_no = first;
    for (uint64_t k = 0; k < pages; k++) {
        if (page_no <= ROOT_PGNO || page_no >= page_count_ || stamps_[page_no] == chain_id_)
            return false;
        stamps_[page_no] = chain_id_;
        if (!load(page_no, &chain_)) return false;
        const uint8_t *pg = chain_.data;
        if (pg_kind(pg) != PG_OVERFLOW) return false;
        const uint64_t at = k * payload_;
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(payload_, total - at));
        std::memcpy(buf->data + at, pg + PAGE_HEADER_SIZE, n);
        page_no = pg_next(pg);
        if (k + 1 < pages && page_no == INVALID_PGNO) return false;
    }
    *out = db_item{buf->data, total};
    return true;
}

int salvager::run(salvage_stats *out) {
    btree_release_pinned(t_);
    page_size_ = t_->page_size;
    page_count_ = mpool_page_count(t_->pool);
    payload_ = page_size_ - PAGE_HEADER_SIZE;
    st_.page_count = page_count_;
    if (page_count_ >= 2) {
        claims_ = static_cast<uint8_t *>(std::calloc(page_count_, 1));
        stamps_ = static_cast<uint32_t *>(std::calloc(page_count_, sizeof(uint32_t)));
        if (claims_ == nullptr || stamps_ == nullptr || !leaf_.reserve(page_size_) ||
            !chain_.reserve(page_size_))
            fail(ENOMEM);
    }
    if (claims_ != nullptr && !failed()) {
        claims_[META_PGNO] = CLAIM_WALK;
        settle();
        walk();
        if (!failed()) walk_free_list();
        if (!failed()) scan();
    }
    if (out != nullptr) *out = st_;
    if (failed()) {
        errno = err_;
        return -1;
    }
    // Pages of broken chains are passed over uncounted: the end says all.
    if (cb_ != nullptr && cb_->progress != nullptr)
        cb_->progress(cb_->arg, page_count_, page_count_);
    return 0;
}

}  // namespace

int btree_salvage(db_handle *db, const salvage_callbacks *cb, salvage_stats *out) {
    salvager s(tree_of(db), cb);
    return s.run(out);
}
