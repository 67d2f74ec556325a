// Salvage: a defensive walk of the tree from the root, then a scan of every
// page the walk did not reach and the free list does not hold, handing out
// the records of the sound leaves met. A byte per page says who claimed it.
#include "btree/salvage.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "btree/walk_int.h"

namespace {

// Who claimed a page.
constexpr uint8_t CLAIM_WALK = 1;  // reached by the walk
constexpr uint8_t CLAIM_FREE = 2;  // on the free list
constexpr uint8_t CLAIM_BAD = 3;   // refused by the check on reading

class salvager {
  public:
    salvager(btree_state *t, const salvage_callbacks *cb)
        : pass_(t, cb != nullptr ? cb->progress : nullptr, cb != nullptr ? cb->arg : nullptr),
          cb_(cb) {}
    salvager(const salvager &) = delete;
    salvager &operator=(const salvager &) = delete;
    ~salvager() { std::free(stamps_); }

    // Both passes; contract as btree_salvage's.
    int salvage_all(salvage_stats *out);

  private:
    file_pass pass_;
    const salvage_callbacks *cb_;
    salvage_stats st_{};
    uint32_t *stamps_ = nullptr;  // the last chain walk that met each page
    uint32_t chain_id_ = 0;
    byte_buffer leaf_;   // a leaf of the scan
    byte_buffer key_;    // a big key read from its chain
    byte_buffer data_;   // big data read from its chain
    byte_buffer chain_;  // a chain or free page being read

    static const tree_walk_ops walk_ops;
    static void walk_refused(void *arg, walk_refusal why, uint32_t page_no, unsigned depth,
                             uint32_t from, unsigned index);
    static walk_kind walk_classify(void *arg, uint32_t page_no, unsigned depth, const uint8_t *pg,
                                   uint32_t from);
    static void walk_misplaced_page(void *arg, walk_misplaced why, uint32_t page_no, unsigned depth,
                                    int leaf_depth);
    static void walk_leaf(void *arg, uint32_t page_no, unsigned depth, const uint8_t *pg);
    static bool walk_internal(void *arg, uint32_t page_no, unsigned depth, const uint8_t *pg);

    bool read_page(uint32_t page_no, byte_buffer *dst);
    void count_unreadable(uint32_t page_no);
    void claim_free_list();
    void scan_unclaimed();
    void take_leaf(const uint8_t *pg, bool from_scan);
    bool read_item(const uint8_t *ref, byte_buffer *buf, db_item *out);
};

const tree_walk_ops salvager::walk_ops{walk_refused, walk_classify, walk_misplaced_page,
                                       walk_leaf,    walk_internal, nullptr};

// Copies page `page_no` into `dst`. False when it cannot be had: a page the
// check on reading refuses is counted unreadable; any other error is the
// salvage's own failure.
bool salvager::read_page(uint32_t page_no, byte_buffer *dst) {
    if (!dst->reserve(pass_.page_size)) {
        pass_.fail(errno);
        return false;
    }
    const int copied = pass_.copy_page(page_no, dst->data);
    if (copied > 0) count_unreadable(page_no);
    return copied == 0;
}

// Marks page `page_no` refused by the check on reading, counting it once.
void salvager::count_unreadable(uint32_t page_no) {
    if (pass_.claims[page_no] == CLAIM_BAD) return;
    pass_.claims[page_no] = CLAIM_BAD;
    st_.unreadable++;
}

// ---- Pass 1: the walk; every fault it meets leaves it incomplete ----

void salvager::walk_refused(void *arg, walk_refusal why, uint32_t page_no, unsigned, uint32_t,
                            unsigned) {
    auto *s = static_cast<salvager *>(arg);
    s->st_.walk_complete = false;
    if (why == walk_refusal::unreadable) s->count_unreadable(page_no);
}

walk_kind salvager::walk_classify(void *arg, uint32_t, unsigned, const uint8_t *pg, uint32_t) {
    const uint32_t flags = pg_flags(pg);
    if (flags == PG_LEAF) return walk_kind::leaf;
    if (flags == PG_INTERNAL) return walk_kind::internal;
    static_cast<salvager *>(arg)->st_.walk_complete = false;
    return walk_kind::neither;
}

void salvager::walk_misplaced_page(void *arg, walk_misplaced, uint32_t, unsigned, int) {
    static_cast<salvager *>(arg)->st_.walk_complete = false;
}

void salvager::walk_leaf(void *arg, uint32_t page_no, unsigned, const uint8_t *pg) {
    auto *s = static_cast<salvager *>(arg);
    if (pg_entry_count(pg) == 0 && page_no != ROOT_PGNO) s->st_.walk_complete = false;
    s->st_.walk_leaves++;
    s->take_leaf(pg, false);
}

bool salvager::walk_internal(void *arg, uint32_t, unsigned, const uint8_t *pg) {
    if (pg_entry_count(pg) != 0) return true;
    static_cast<salvager *>(arg)->st_.walk_complete = false;
    return false;
}

// ---- Pass 2: the free list, then the scan ----

// Claims the free list, bounded: it ends at the first page outside the file,
// claimed before, unreadable, or with a prev_page.
void salvager::claim_free_list() {
    uint32_t page_no = pass_.t->free_head;
    while (page_no != INVALID_PGNO && !pass_.failed()) {
        if (page_no <= ROOT_PGNO || page_no >= pass_.page_count ||
            pass_.claims[page_no] != CLAIM_NONE)
            return;
        if (!read_page(page_no, &chain_)) return;
        if (pg_prev(chain_.data) != INVALID_PGNO) return;
        pass_.claims[page_no] = CLAIM_FREE;
        pass_.settle(1);
        page_no = pg_next(chain_.data);
    }
}

void salvager::scan_unclaimed() {
    for (uint32_t p = ROOT_PGNO + 1; p < pass_.page_count && !pass_.failed(); p++) {
        if (pass_.claims[p] != CLAIM_NONE) continue;
        pass_.settle(1);
        if (!read_page(p, &leaf_)) continue;
        if (pg_flags(leaf_.data) != PG_LEAF || pg_entry_count(leaf_.data) == 0) continue;
        st_.scan_leaves++;
        take_leaf(leaf_.data, true);
    }
}

// ---- Records ----

// Hands out the records of the leaf `pg` (sound in layout: the check on
// reading passed).
void salvager::take_leaf(const uint8_t *pg, bool from_scan) {
    const unsigned n = pg_entry_count(pg);
    for (unsigned i = 0; i < n && !pass_.failed(); i++) {
        const uint8_t *e = pg_entry(pg, i);
        const uint8_t f = ent_flags(e);
        db_item key{const_cast<uint8_t *>(ent_key(e)), ent_key_size(e)};
        db_item data{const_cast<uint8_t *>(ent_data(e)), ent_data_size(e)};
        bool whole = (f & ~(ENTRY_BIGKEY | ENTRY_BIGDATA)) == 0;
        if (whole && (f & ENTRY_BIGKEY)) whole = read_item(ent_key(e), &key_, &key);
        if (whole && (f & ENTRY_BIGDATA)) whole = read_item(ent_data(e), &data_, &data);
        if (pass_.failed()) return;
        if (!whole) {
            st_.skipped++;
            continue;
        }
        st_.records++;
        if (cb_ != nullptr && cb_->record != nullptr) cb_->record(cb_->arg, &key, &data, from_scan);
    }
}

// Reads the item of the chain the 8 reference bytes at `ref` name into `buf`,
// within the bounds of salvage.h. True with *out pointing at it; false when
// the chain breaks a bound (or the salvage failed).
bool salvager::read_item(const uint8_t *ref, byte_buffer *buf, db_item *out) {
    const uint32_t first = oref_first_page(ref), total = oref_total_size(ref);
    const uint32_t page_count = pass_.page_count, payload = pass_.payload;
    const uint64_t pages = (uint64_t{total} + payload - 1) / payload;
    if (total == 0 || pages > page_count) return false;
    if (!buf->reserve(total)) {
        pass_.fail(errno);
        return false;
    }
    // A fresh stamp per chain: a page met twice in one chain is a cycle.
    if (++chain_id_ == 0) {
        std::fill_n(stamps_, page_count, 0u);
        chain_id_ = 1;
    }
    uint32_t page_no = first;
    for (uint64_t k = 0; k < pages; k++) {
        if (page_no <= ROOT_PGNO || page_no >= page_count || stamps_[page_no] == chain_id_)
            return false;
        stamps_[page_no] = chain_id_;
        if (!read_page(page_no, &chain_)) return false;
        const uint8_t *pg = chain_.data;
        if (pg_kind(pg) != PG_OVERFLOW) return false;
        const uint64_t at = k * payload;
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(payload, total - at));
        std::memcpy(buf->data + at, pg + PAGE_HEADER_SIZE, n);
        page_no = pg_next(pg);
        if (k + 1 < pages && page_no == INVALID_PGNO) return false;
    }
    *out = db_item{buf->data, total};
    return true;
}

int salvager::salvage_all(salvage_stats *out) {
    if (pass_.begin()) {
        stamps_ = static_cast<uint32_t *>(std::calloc(pass_.page_count, sizeof(uint32_t)));
        if (stamps_ == nullptr) pass_.fail(ENOMEM);
    }
    st_.page_count = pass_.page_count;
    if (pass_.claims != nullptr && !pass_.failed()) {
        pass_.claims[META_PGNO] = CLAIM_WALK;
        pass_.settle(1);
        st_.walk_complete = true;
        pass_.walk_tree(walk_ops, this, CLAIM_WALK);
        if (!pass_.failed()) claim_free_list();
        if (!pass_.failed()) scan_unclaimed();
    }
    if (out != nullptr) *out = st_;
    if (pass_.failed()) {
        errno = pass_.error();
        return -1;
    }
    // Pages of broken chains are passed over uncounted: the end says all.
    pass_.report_progress(pass_.page_count);
    return 0;
}

}  // namespace

int btree_salvage(db_handle *db, const salvage_callbacks *cb, salvage_stats *out) {
    salvager s(tree_of(db), cb);
    return s.salvage_all(out);
}
