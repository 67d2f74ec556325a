// The state of a whole-file pass and the one walk of the tree that the
// verifier and the salvage share.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "btree/walk_int.h"

namespace {

// Pages between two progress reports.
constexpr uint32_t PROGRESS_STEP = 4096;

}  // namespace

file_pass::~file_pass() { std::free(claims); }

// Releases the pinned page first because its item pointers would go stale during the pass; payload
// is what an overflow page holds after its header.
bool file_pass::begin() {
    btree_release_pinned(t);
    page_size = t->page_size;
    page_count = mpool_page_count(t->pool);
    payload = page_size - PAGE_HEADER_SIZE;
    next_progress_ = PROGRESS_STEP;
    // A file too short to hold the root leaves claims null without recording a failure.
    if (page_count < ROOT_PGNO + 1) return false;
    // calloc zeroes the bytes, so every page starts as CLAIM_NONE.
    claims = static_cast<uint8_t *>(std::calloc(page_count, 1));
    if (claims == nullptr) fail(ENOMEM);
    return claims != nullptr;
}

// After a report the next threshold is one step past the current count, so one large batch gives
// one report: 4000 settled plus 200 reports at 4200, next at 8296.
void file_pass::settle(uint32_t pages) {
    settled_ += pages;
    if (settled_ >= next_progress_ && progress_ != nullptr) {
        progress_(progress_arg_, settled_, page_count);
        next_progress_ = settled_ + PROGRESS_STEP;
    }
}

void file_pass::report_progress(uint32_t done) {
    if (progress_ != nullptr) progress_(progress_arg_, done, page_count);
}

int file_pass::copy_page(uint32_t page_no, uint8_t *dst) {
    uint8_t *pg = mpool_fetch(t->pool, page_no);
    if (pg == nullptr) {
        // EINVAL means the pool's page check refused the page; that is returned as 1 and does not
        // end the pass.
        if (errno == EINVAL) return 1;
        fail(errno);
        return -1;
    }
    std::memcpy(dst, pg, page_size);
    mpool_release(t->pool, pg, 0);
    return 0;
}

// frames_ is an explicit stack indexed by depth, and top is the innermost internal page still
// handing out children.
void file_pass::walk_tree(const tree_walk_ops &ops, void *arg, uint8_t claim) {
    int top = enter(ops, arg, claim, ROOT_PGNO, 0, 0, 0) ? 0 : -1;
    while (top >= 0 && !failed()) {
        walk_frame &f = frames_[top];
        if (f.next_child >= f.count) {
            top--;
            continue;
        }
        const unsigned i = f.next_child++;
        const unsigned depth = static_cast<unsigned>(top) + 1;
        const uint32_t child = ent_child(pg_entry(f.page.data, i));
        // This check must come before enter, which indexes claims by the child's number.
        if (child <= ROOT_PGNO || child >= page_count) {
            ops.refused(arg, walk_refusal::outside, child, depth, f.page_no, i);
            continue;
        }
        // The hook runs before enter overwrites the frame one level down, so the parent's copy at
        // `top` is still valid.
        if (ops.child != nullptr)
            ops.child(arg, static_cast<unsigned>(top), f.page.data, f.page_no, i);
        if (failed()) break;
        // Only an internal page to descend becomes the new top; after a leaf or a refusal, the
        // loop takes the parent's next child.
        if (enter(ops, arg, claim, child, depth, f.page_no, i)) top = static_cast<int>(depth);
    }
}

bool file_pass::enter(const tree_walk_ops &ops, void *arg, uint8_t claim, uint32_t page_no,
                      unsigned depth, uint32_t from, unsigned index) {
    // The page is claimed before it is read, so a second link to it, even to an unreadable page,
    // is refused as met_again.
    if (claims[page_no] != CLAIM_NONE) {
        ops.refused(arg, walk_refusal::met_again, page_no, depth, from, index);
        return false;
    }
    claims[page_no] = claim;
    settle(1);
    // The frame for this depth is reused, which ends the validity of the previous copy made at the
    // same depth.
    walk_frame &f = frames_[depth];
    if (!f.page.reserve(page_size)) {
        fail(errno);
        return false;
    }
    const int copied = copy_page(page_no, f.page.data);
    if (copied != 0) {
        if (copied > 0) ops.refused(arg, walk_refusal::unreadable, page_no, depth, from, index);
        return false;
    }
    const uint8_t *pg = f.page.data;
    const walk_kind kind = ops.classify(arg, page_no, depth, pg, from);
    if (kind == walk_kind::neither || failed()) return false;
    const int d = static_cast<int>(depth);
    if (kind == walk_kind::leaf) {
        if (leaf_depth < 0)
            leaf_depth = d;
        else if (d != leaf_depth)
            ops.misplaced(arg, walk_misplaced::leaf_depth, page_no, depth, leaf_depth);
        ops.leaf(arg, page_no, depth, pg);
        return false;
    }
    if (leaf_depth >= 0 && d >= leaf_depth) {
        ops.misplaced(arg, walk_misplaced::below_leaves, page_no, depth, leaf_depth);
        return false;
    }
    // Internal pages stay shallower than PARENT_STACK_SIZE, so their children index frames_ within
    // WALK_LEVELS.
    if (depth >= static_cast<unsigned>(PARENT_STACK_SIZE)) {
        ops.misplaced(arg, walk_misplaced::too_deep, page_no, depth, leaf_depth);
        return false;
    }
    if (!ops.internal(arg, page_no, depth, pg) || failed()) return false;
    f.page_no = page_no;
    f.count = pg_entry_count(pg);
    f.next_child = 0;
    return true;
}
