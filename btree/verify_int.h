// The structural verifier's parts, shared by its files: verify.cc (the tree:
// pages, keys, bounds and sibling links), verify_chains.cc (overflow chains,
// the free list, orphaned chains, leaked pages) and verify_page.cc (problem
// lines, page copies, what is wrong with a damaged page, the meta record).
// Calls go one way: verify.cc to the other two, verify_chains.cc to
// verify_page.cc.
#ifndef ZELKOV_BTREE_VERIFY_INT_H
#define ZELKOV_BTREE_VERIFY_INT_H

#include <cstddef>
#include <cstdint>

#include "btree/byte_buffer.h"
#include "btree/u32_map.h"
#include "btree/verify.h"
#include "btree/walk_int.h"

// The claim byte of a page: who it belongs to (low three bits) and, on the
// first page of a chain, what refers to the chain.
constexpr uint8_t OWN_NONE = CLAIM_NONE;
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

// What owns a page of this claim, as problem lines name it.
const char *owner_name(uint8_t claim);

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

// The bounds of the keys of the page met at one depth, and the big
// separators read for the child of it being visited.
struct level_bounds {
    key_bound lo, hi;
    byte_buffer lo_key, hi_key;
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

// One line for the fault check_page found (`c`, not none) on a page of
// `page_size` bytes, cut to `n` bytes.
void describe_page_fault(const page_check &c, uint32_t page_size, char *why, size_t n);

// One line for what is wrong with `raw`, the bytes of page `page_no` as the
// file holds them (in its other byte order when `swapped`), judged as the
// check on reading judges it: its own number, then check_page. False when
// nothing is found.
bool diagnose_raw_page(const uint8_t *raw, uint32_t page_no, uint32_t page_size, bool swapped,
                       char *why, size_t n);

class verifier {
  public:
    verifier(btree_state *t, const verify_callbacks *cb)
        : pass_(t, cb != nullptr ? cb->progress : nullptr, cb != nullptr ? cb->arg : nullptr),
          cb_(cb) {}
    verifier(const verifier &) = delete;
    verifier &operator=(const verifier &) = delete;

    // Verifies the whole file; contract as btree_verify's.
    int verify_all(verify_stats *out);

  private:
    file_pass pass_;
    const verify_callbacks *cb_;
    verify_stats st_{};

    level_bounds bounds_[WALK_LEVELS];
    level_state levels_[WALK_LEVELS]{};

    byte_buffer scratch_;   // a page: chain, free, unclaimed and damaged pages
    byte_buffer keys_[2];   // big keys of the entries being compared
    byte_buffer data_;      // big data handed to the record callback
    byte_buffer last_key_;  // the last key of the previous leaf
    item_value last_key_value_ = UNKNOWN_ITEM;
    uint32_t last_leaf_ = 0;
    byte_buffer pending_;  // pages of the orphan chain being walked
    u32_map preserved_sizes_;

    // ---- Reports and page copies (verify_page.cc) ----
    void problem(uint32_t page_no, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
    bool load(uint32_t page_no, uint8_t *dst);
    bool load_quietly(uint32_t page_no, uint8_t *dst);
    void report_unreadable(uint32_t page_no);
    bool explain_refusal(uint32_t page_no, char *why, size_t n);

    // ---- Keys and the tree (verify.cc) ----
    bool nodups() const { return (pass_.t->flags & TREE_NODUPS) != 0; }
    int compare_keys(const item_value &a, const item_value &b) const;
    static void show(const item_value &k, char *out, size_t n);
    static const tree_walk_ops walk_ops;
    static void tree_refused(void *arg, walk_refusal why, uint32_t page_no, unsigned depth,
                             uint32_t from, unsigned index);
    static walk_kind tree_classify(void *arg, uint32_t page_no, unsigned depth, const uint8_t *pg,
                                   uint32_t from);
    static void tree_misplaced(void *arg, walk_misplaced why, uint32_t page_no, unsigned depth,
                               int leaf_depth);
    static void tree_leaf(void *arg, uint32_t page_no, unsigned depth, const uint8_t *pg);
    static bool tree_internal(void *arg, uint32_t page_no, unsigned depth, const uint8_t *pg);
    static void tree_child(void *arg, unsigned depth, const uint8_t *parent, uint32_t parent_no,
                           unsigned index);
    walk_kind judge_tree_page(uint32_t page_no, unsigned depth, const uint8_t *pg, uint32_t from);
    void visit_leaf(uint32_t page_no, const uint8_t *pg, const key_bound &lo, const key_bound &hi);
    bool visit_internal(uint32_t page_no, unsigned depth, const uint8_t *pg);
    key_bound separator_bound(const uint8_t *pg, uint32_t page_no, unsigned i, byte_buffer *buf);
    void check_bounds(uint32_t page_no, unsigned i, const item_value &key, const key_bound &lo,
                      const key_bound &hi);
    void level_seen(unsigned depth, uint32_t page_no, bool known, uint32_t prev, uint32_t next);
    void level_gap(unsigned from_depth);
    void level_ends();

    // ---- Chains, free list, orphans, leaks (verify_chains.cc) ----
    item_value chain_ref(uint32_t from, unsigned index, const uint8_t *ref, chain_role role,
                         bool want, byte_buffer *buf);
    item_value walk_chain(uint32_t from, unsigned index, uint32_t first, uint32_t total,
                          uint32_t pages, bool want, byte_buffer *buf);
    item_value read_chain(const uint8_t *ref, byte_buffer *buf);
    void check_chain_marks();
    void check_free_list();
    void find_orphans();
    void claim_orphan_chain(uint32_t head);
    void report_leaks();
};

#endif
