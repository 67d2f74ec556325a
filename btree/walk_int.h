// What the whole-file passes over a tree (the verifier, the salvage) share:
// the file's figures, a claim byte per page, page copies out of the pool, the
// progress count, the pass's own failure; and the one walk of the tree from
// the root, depth first and left to right, each page entered at most once.
//
// The walk holds one page copy per level. Every link it follows is bounded: a
// child must lie in 2..page_count-1 and be unclaimed (the walk claims each
// page it enters), and no internal page deeper than the parent stack's 50
// levels is descended into, so no file makes it loop. What it meets it hands
// to a table of hooks; they judge the pages and say whether to descend.
#ifndef ZELKOV_BTREE_WALK_INT_H
#define ZELKOV_BTREE_WALK_INT_H

#include <cerrno>
#include <cstdint>

#include "btree/btree_int.h"
#include "btree/byte_buffer.h"

// Levels a walk may meet: the internal levels the parent stack holds, and the
// leaves below them.
constexpr unsigned WALK_LEVELS = PARENT_STACK_SIZE + 1;

// A page's claim byte before anyone claims it.
constexpr uint8_t CLAIM_NONE = 0;

// What a page the walk entered is to it.
enum class walk_kind { leaf, internal, neither };

// Why the walk leaves out a page a link names.
enum class walk_refusal {
    outside,     // the meta page, the root, or past the last page
    met_again,   // claimed before, by the walk or by another structure
    unreadable,  // the pool refused it as damaged
};

// Why a page stands where the tree's shape forbids it.
enum class walk_misplaced {
    leaf_depth,    // a leaf at another depth than the first leaf met
    below_leaves,  // an internal page at or below the leaves' depth
    too_deep,      // an internal page past the levels a search can walk
};

// The hooks of a walk; `arg` is the walk's argument. Pages are the walk's
// copies, valid until the walk enters the next page at the same depth.
struct tree_walk_ops {
    // The link in entry `index` of page `from` (0 for the root) names
    // `page_no`, met at `depth`, which the walk leaves out.
    void (*refused)(void *arg, walk_refusal why, uint32_t page_no, unsigned depth, uint32_t from,
                    unsigned index);
    // What page `page_no`, entered at `depth` through a link of page `from`,
    // is to the walk: only leaves and internal pages are visited.
    walk_kind (*classify)(void *arg, uint32_t page_no, unsigned depth, const uint8_t *pg,
                          uint32_t from);
    // A leaf or internal page where the shape of the tree forbids it.
    // `leaf_depth` is the depth of the first leaf met. A misplaced internal
    // page is not descended into; a misplaced leaf still goes to `leaf`.
    void (*misplaced)(void *arg, walk_misplaced why, uint32_t page_no, unsigned depth,
                      int leaf_depth);
    void (*leaf)(void *arg, uint32_t page_no, unsigned depth, const uint8_t *pg);
    // An internal page where it may stand: true to visit its children.
    bool (*internal)(void *arg, uint32_t page_no, unsigned depth, const uint8_t *pg);
    // Before the walk enters the child in entry `index` of the internal page
    // `parent` (page `parent_no` at `depth`). May be null.
    void (*child)(void *arg, unsigned depth, const uint8_t *parent, uint32_t parent_no,
                  unsigned index);
};

// An internal page whose children are being visited.
struct walk_frame {
    byte_buffer page;  // the copy of the page met last at this depth
    uint32_t page_no;
    unsigned count;
    unsigned next_child;
};

// One pass over the file of an open tree. Owns its claim bytes; never copied.
class file_pass {
  public:
    using progress_fn = void (*)(void *arg, uint32_t pages_done, uint32_t pages_total);

    file_pass(btree_state *t, progress_fn progress, void *progress_arg)
        : t(t), progress_(progress), progress_arg_(progress_arg) {}
    file_pass(const file_pass &) = delete;
    file_pass &operator=(const file_pass &) = delete;
    ~file_pass();

    // Releases the handle's pinned page (items it handed out become invalid)
    // and takes the file's figures. True with every claim byte CLAIM_NONE;
    // false when the file has fewer than two pages (no claims) or the claims
    // cannot be had (failed() then).
    bool begin();

    btree_state *const t;
    uint32_t page_size = 0;
    uint32_t page_count = 0;  // pages as the pool sees them
    uint32_t payload = 0;     // bytes an overflow page holds
    uint8_t *claims = nullptr;
    int leaf_depth = -1;  // depth of the first leaf the walk met

    bool failed() const { return err_ != 0; }
    int error() const { return err_; }
    // Records the pass's own failure (the first one counts; 0 counts as ENOMEM).
    void fail(int e) {
        if (err_ == 0) err_ = e != 0 ? e : ENOMEM;
    }
    // Counts pages dealt with; now and then reports progress.
    void settle(uint32_t pages);
    uint32_t settled() const { return settled_; }
    // Reports `done` pages of all, as the last progress.
    void report_progress(uint32_t done);

    // Copies page `page_no` out of the pool into `dst` (page_size bytes) and
    // releases it. 0; 1 when the pool refused it as damaged (EINVAL: the page
    // check on reading, or the file ends inside it); -1 when the read failed
    // otherwise (recorded: failed()).
    int copy_page(uint32_t page_no, uint8_t *dst);

    // Walks the tree from the root (see above), claiming each page it enters
    // with `claim`. Stops early when the pass failed.
    void walk_tree(const tree_walk_ops &ops, void *arg, uint8_t claim);

  private:
    int err_ = 0;
    progress_fn progress_;
    void *progress_arg_;
    uint32_t settled_ = 0;
    uint32_t next_progress_ = 0;
    walk_frame frames_[WALK_LEVELS];

    // Enters page `page_no` at `depth` through entry `index` of page `from`;
    // true when it became the innermost frame.
    bool enter(const tree_walk_ops &ops, void *arg, uint8_t claim, uint32_t page_no, unsigned depth,
               uint32_t from, unsigned index);
};

#endif
