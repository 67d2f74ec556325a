// The structural verifier: the walk of the tree with the page checks, key
// order, bounds and sibling links it holds each page to; then the chains, the
// free list and the pages nothing claimed (verify_chains.cc).
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "btree/verify_int.h"

namespace {

// Keys are shown up to this many bytes in problem lines.
constexpr size_t SHOWN_KEY_BYTES = 40;

}  // namespace

// The hooks pass_.walk_tree calls, in the order tree_walk_ops declares them; each receives the
// verifier as its void* argument (see verify_all).
const tree_walk_ops verifier::walk_ops{tree_refused, tree_classify, tree_misplaced,
                                       tree_leaf,    tree_internal, tree_child};

// ---- Keys in problem lines ----

int verifier::compare_keys(const item_value &a, const item_value &b) const {
    // db_item holds a non-const pointer, so const is cast away; the tree's own comparison decides
    // every order and bound check below.
    db_item x{const_cast<uint8_t *>(a.bytes), a.size};
    db_item y{const_cast<uint8_t *>(b.bytes), b.size};
    return pass_.t->compare(&x, &y);
}

// The key as it may be shown in a problem line: printable bytes kept, others
// escaped, long keys cut.
void verifier::show(const item_value &k, char *out, size_t n) {
    // A key whose bytes could not be read is shown as a fixed marker instead.
    if (!k.known) {
        std::snprintf(out, n, "(unreadable)");
        return;
    }
    size_t at = 0;
    // The at + 5 < n test leaves room for a four-character escape plus the terminator, so the key
    // may be cut before SHOWN_KEY_BYTES. Backslash and quote are escaped because shown keys are
    // quoted in problem lines; a newline byte, for example, becomes \x0a.
    for (uint32_t i = 0; i < k.size && i < SHOWN_KEY_BYTES && at + 5 < n; i++) {
        uint8_t c = k.bytes[i];
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '\'') {
            out[at++] = static_cast<char>(c);
        } else {
            std::snprintf(out + at, n - at, "\\x%02x", c);
            at += 4;
        }
    }
    // The loop stops with at at most n - 2, so this terminator stays in the buffer even when the
    // suffix below does not fit.
    out[at] = '\0';
    // A 100-byte key shows at most its first 40 bytes followed by ...(100 bytes).
    if (k.size > SHOWN_KEY_BYTES)
        std::snprintf(out + at, n - at, "...(%u bytes)", static_cast<unsigned>(k.size));
}

// ---- The tree: the walk's hooks ----

void verifier::tree_refused(void *arg, walk_refusal why, uint32_t page_no, unsigned depth,
                            uint32_t from, unsigned index) {
    auto *v = static_cast<verifier *>(arg);
    switch (why) {
        case walk_refusal::outside:
            // The target is not read, so the problem is charged to the parent page `from`, with
            // the message naming which boundary was crossed.
            if (page_no == ROOT_PGNO)
                v->problem(from, "entry %u leads back to page 1, the root", index);
            else if (page_no == META_PGNO)
                v->problem(from, "entry %u leads to page 0, the meta page", index);
            else
                v->problem(from, "entry %u leads to page %u, past the last page %u", index, page_no,
                           v->pass_.page_count - 1);
            // The child that belonged at this depth is missing, so from this level down the next
            // page met is not compared with the one before.
            v->level_gap(depth);
            return;
        case walk_refusal::met_again:
            // Reported on the page itself, naming the owner its earlier claim records.
            v->problem(page_no, "reached from page %u entry %u, but already part of %s", from,
                       index, owner_name(v->pass_.claims[page_no]));
            v->level_gap(depth);
            return;
        case walk_refusal::unreadable:
            v->report_unreadable(page_no);
            // The unreadable page still takes its place on its level, with its own links unknown,
            // so the page before it is still held to pointing at it; the levels beneath it get a
            // gap.
            v->level_seen(depth, page_no, false, 0, 0);
            v->level_gap(depth + 1);
            return;
    }
}

walk_kind verifier::tree_classify(void *arg, uint32_t page_no, unsigned depth, const uint8_t *pg,
                                  uint32_t from) {
    return static_cast<verifier *>(arg)->judge_tree_page(page_no, depth, pg, from);
}

void verifier::tree_misplaced(void *arg, walk_misplaced why, uint32_t page_no, unsigned depth,
                              int leaf_depth) {
    auto *v = static_cast<verifier *>(arg);
    switch (why) {
        case walk_misplaced::leaf_depth:
            v->problem(page_no, "leaf at depth %u, other leaves at depth %d", depth, leaf_depth);
            // A leaf has no levels under it, so no gap is needed; the internal cases below mark
            // the levels under them as a gap.
            return;
        case walk_misplaced::below_leaves:
            v->problem(page_no, "internal page at depth %u, leaves at depth %d", depth, leaf_depth);
            break;
        case walk_misplaced::too_deep:
            v->problem(page_no,
                       "internal page at depth %u: the tree has more than %d internal levels",
                       depth, PARENT_STACK_SIZE);
            break;
    }
    v->level_gap(depth + 1);
}

void verifier::tree_leaf(void *arg, uint32_t page_no, unsigned depth, const uint8_t *pg) {
    auto *v = static_cast<verifier *>(arg);
    // bounds_[depth] was set by tree_child while visiting the parent one level up, or by
    // verify_all for the root.
    v->visit_leaf(page_no, pg, v->bounds_[depth].lo, v->bounds_[depth].hi);
}

bool verifier::tree_internal(void *arg, uint32_t page_no, unsigned depth, const uint8_t *pg) {
    return static_cast<verifier *>(arg)->visit_internal(page_no, depth, pg);
}

// The bounds the separators beside child `index` set for the keys below it.
void verifier::tree_child(void *arg, unsigned depth, const uint8_t *parent, uint32_t parent_no,
                          unsigned index) {
    auto *v = static_cast<verifier *>(arg);
    level_bounds &b = v->bounds_[depth];
    const unsigned count = pg_entry_count(parent);
    // Entry 0 is not a bound, so child 0 inherits the parent's lower bound and the last child its
    // upper bound. For a parent of 3 entries, child 1 gets separators 1 and 2; child 2 gets
    // separator 2 and the parent's own upper bound.
    const key_bound lo =
        index == 0 ? b.lo : v->separator_bound(parent, parent_no, index, &b.lo_key);
    const key_bound hi =
        index + 1 == count ? b.hi : v->separator_bound(parent, parent_no, index + 1, &b.hi_key);
    v->bounds_[depth + 1].lo = lo;
    v->bounds_[depth + 1].hi = hi;
}

// ---- The tree: pages and keys ----

// Holds page `page_no`, entered at `depth` from page `from`, to its number,
// its kind and the page check, and to its neighbour on the level.
walk_kind verifier::judge_tree_page(uint32_t page_no, unsigned depth, const uint8_t *pg,
                                    uint32_t from) {
    // A wrong self-number is reported, but the page is still judged by its contents.
    if (pg_page_no(pg) != page_no) problem(page_no, "it says it is page %u", pg_page_no(pg));
    const uint32_t flags = pg_flags(pg), kind = flags & PG_TYPE_MASK;
    if (kind != PG_LEAF && kind != PG_INTERNAL) {
        if (kind == PG_RLEAF || kind == PG_RINTERNAL)
            problem(page_no, "flags 0x%x: a page of a record-number tree, which is not read here",
                    flags);
        else
            problem(page_no, "flags 0x%x: not a leaf or internal page (reached from page %u)",
                    flags, from);
        // Links of a page of the wrong kind are not used (known is false), and it is not descended
        // into.
        level_seen(depth, page_no, false, 0, 0);
        level_gap(depth + 1);
        return walk_kind::neither;
    }
    // Extra flag bits are reported, but the page is still read as its type.
    if (flags != kind)
        problem(page_no, "flags 0x%x: a tree page carries PG_LEAF or PG_INTERNAL alone", flags);
    // The pool skips the check for pages it wrote in this run; a page changed
    // in the pool is held to it here.
    const page_check c = check_page(pg, pass_.page_size);
    if (c.fault != page_fault::none) {
        char why[200];
        describe_page_fault(c, pass_.page_size, why, sizeof why);
        problem(page_no, "damaged page: %s", why);
    }
    // Sibling links are held to the level even when the page check failed; only the contents and
    // children of a damaged page are skipped.
    level_seen(depth, page_no, true, pg_prev(pg), pg_next(pg));
    if (c.fault != page_fault::none) {
        level_gap(depth + 1);
        return walk_kind::neither;
    }
    return kind == PG_LEAF ? walk_kind::leaf : walk_kind::internal;
}

void verifier::visit_leaf(uint32_t page_no, const uint8_t *pg, const key_bound &lo,
                          const key_bound &hi) {
    const btree_state *t = pass_.t;
    const uint32_t page_size = pass_.page_size;
    const unsigned n = pg_entry_count(pg);
    st_.leaf_pages++;
    // Used space is the index area above the header plus the entries packed at the page's top:
    // with page_size 4096, free_lower 40 bytes past the header and free_upper 3000, that is 40 +
    // 1096.
    st_.leaf_used += (pg_free_lower(pg) - PAGE_HEADER_SIZE) + (page_size - pg_free_upper(pg));
    st_.leaf_capacity += page_size - PAGE_HEADER_SIZE;
    // An empty leaf is reported only when it is not page 1.
    if (n == 0 && page_no != ROOT_PGNO) problem(page_no, "empty leaf: only the root may be empty");
    // Big data is read from its chain only as far as want_data asks, that is, only when a record
    // callback will receive it.
    const bool want_data = cb_ != nullptr && cb_->record != nullptr;
    char a[200], b[200];
    item_value prev = UNKNOWN_ITEM;
    for (unsigned i = 0; i < n && !pass_.failed(); i++) {
        const uint8_t *e = pg_entry(pg, i);
        const uint8_t f = ent_flags(e);
        const uint32_t ks = ent_key_size(e), ds = ent_data_size(e);
        if (f & ~(ENTRY_BIGKEY | ENTRY_BIGDATA))
            problem(page_no, "entry %u: flags 0x%x, a leaf entry has only big key and big data", i,
                    f);
        if (uint64_t{ks} + ds > t->ovfl_size)
            problem(page_no, "entry %u keeps %u + %u bytes on the page, over the limit of %u", i,
                    ks, ds, t->ovfl_size);
        // Two key buffers alternate by entry parity so that prev, read for entry i - 1, is not
        // overwritten while entry i is read.
        item_value key = (f & ENTRY_BIGKEY) ? chain_ref(page_no, i, ent_key(e),
                                                        chain_role::leaf_key, true, &keys_[i & 1])
                                            : item_value{ent_key(e), ks, true};
        item_value data = (f & ENTRY_BIGDATA) ? chain_ref(page_no, i, ent_data(e),
                                                          chain_role::leaf_data, want_data, &data_)
                                              : item_value{ent_data(e), ds, true};
        // chain_ref may fail the pass; nothing more is checked on this leaf then.
        if (pass_.failed()) return;
        const uint64_t full_k = (f & ENTRY_BIGKEY) ? oref_total_size(ent_key(e)) : ks;
        const uint64_t full_d = (f & ENTRY_BIGDATA) ? oref_total_size(ent_data(e)) : ds;
        // Overflow is reported when the full sizes would have fit on the page: with ovfl_size 256,
        // a 10-byte key and 100 bytes of data marked big data are flagged.
        if ((f & (ENTRY_BIGKEY | ENTRY_BIGDATA)) && full_k + full_d <= t->ovfl_size)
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
                int c = compare_keys(prev, key);
                // Under nodups equal neighbours are also a fault; otherwise only a descending pair
                // is.
                if (c > 0 || (c == 0 && nodups())) {
                    show(prev, a, sizeof a);
                    show(key, b, sizeof b);
                    problem(page_no, "entry %u '%s' is not %s entry %u '%s'", i - 1, a,
                            nodups() ? "below" : "at most", i, b);
                }
            } else if (i == 0 && last_key_value_.known) {
                int c = compare_keys(last_key_value_, key);
                if (c > 0 || (c == 0 && nodups())) {
                    show(key, a, sizeof a);
                    show(last_key_value_, b, sizeof b);
                    problem(page_no, "first key '%s' is not %s the last key '%s' of page %u", a,
                            nodups() ? "above" : "at least", b, last_leaf_);
                }
            }
            // Unknown keys are held neither to order nor to bounds.
            check_bounds(page_no, i, key, lo, hi);
        }
        if (want_data && key.known && data.known) {
            db_item k{const_cast<uint8_t *>(key.bytes), key.size};
            db_item d{const_cast<uint8_t *>(data.bytes), data.size};
            cb_->record(cb_->arg, &k, &d);
        }
        prev = key;
    }
    // An empty leaf keeps the previous leaf's last key, so the next leaf is compared across it.
    if (n == 0 || pass_.failed()) return;
    last_leaf_ = page_no;
    // Cleared first, so a last key that is unknown or cannot be copied leaves no stale key from an
    // older leaf to compare with.
    last_key_value_ = UNKNOWN_ITEM;
    if (prev.known) {
        // The last key is copied because its bytes lie on this page or in a key buffer, both
        // reused for the next leaf; an empty key still reserves one byte.
        if (!last_key_.reserve(prev.size == 0 ? 1 : prev.size)) {
            pass_.fail(errno);
            return;
        }
        if (prev.size != 0) std::memcpy(last_key_.data, prev.bytes, prev.size);
        last_key_value_ = item_value{last_key_.data, prev.size, true};
    }
}

// Checks the entries of the internal page `pg` met at `depth`; true when
// the walk is to visit its children.
bool verifier::visit_internal(uint32_t page_no, unsigned depth, const uint8_t *pg) {
    const uint32_t page_size = pass_.page_size;
    const unsigned n = pg_entry_count(pg);
    st_.internal_pages++;
    st_.internal_used += (pg_free_lower(pg) - PAGE_HEADER_SIZE) + (page_size - pg_free_upper(pg));
    st_.internal_capacity += page_size - PAGE_HEADER_SIZE;
    // With no entries there are no children to walk, so the levels below are marked as a gap.
    if (n == 0) {
        problem(page_no, "internal page without entries");
        level_gap(depth + 1);
        return false;
    }
    const key_bound &lo = bounds_[depth].lo, &hi = bounds_[depth].hi;
    char a[200], b[200];
    item_value prev = UNKNOWN_ITEM;
    for (unsigned i = 0; i < n && !pass_.failed(); i++) {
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
        // An unknown separator is skipped without replacing prev, so the next known separator is
        // compared with the last known one.
        if (i == 0 || !key.known) continue;
        check_bounds(page_no, i, key, lo, hi);
        // Equal neighbouring separators are not reported, unlike equal leaf keys under nodups.
        if (i > 1 && prev.known && compare_keys(prev, key) > 0) {
            show(prev, a, sizeof a);
            show(key, b, sizeof b);
            problem(page_no, "separator %u '%s' is above separator %u '%s'", i - 1, a, i, b);
        }
        prev = key;
    }
    // After a failed pass, false keeps the walk from entering the children.
    return !pass_.failed();
}

// The bound that separator i of the internal page `pg` sets for the children
// beside it; a big separator is read into `buf`.
key_bound verifier::separator_bound(const uint8_t *pg, uint32_t page_no, unsigned i,
                                    byte_buffer *buf) {
    const uint8_t *e = pg_entry(pg, i);
    // A big separator whose chain cannot be read yields an unknown key, which check_bounds then
    // ignores; page and index are kept for the message.
    item_value key = (ent_flags(e) & ENTRY_BIGKEY) ? read_chain(ent_key(e), buf)
                                                   : item_value{ent_key(e), ent_key_size(e), true};
    return key_bound{true, key, page_no, i};
}

void verifier::check_bounds(uint32_t page_no, unsigned i, const item_value &key,
                            const key_bound &lo, const key_bound &hi) {
    char a[200], b[200];
    // Bounds are inclusive: a key equal to either separator passes, so only keys strictly below lo
    // or strictly above hi are reported.
    if (lo.set && lo.key.known && compare_keys(key, lo.key) < 0) {
        show(key, a, sizeof a);
        show(lo.key, b, sizeof b);
        problem(page_no, "entry %u: key '%s' is below its separator '%s' (page %u entry %u)", i, a,
                b, lo.page, lo.index);
    }
    if (hi.set && hi.key.known && compare_keys(key, hi.key) > 0) {
        show(key, a, sizeof a);
        show(hi.key, b, sizeof b);
        problem(page_no, "entry %u: key '%s' is above the next separator '%s' (page %u entry %u)",
                i, a, b, hi.page, hi.index);
    }
}

// ---- The tree: sibling links ----

// Holds page `page_no`, met next at `depth`, against the page met before it
// there. `known` tells whether its prev and next could be read.
void verifier::level_seen(unsigned depth, uint32_t page_no, bool known, uint32_t prev,
                          uint32_t next) {
    level_state &l = levels_[depth];
    // After a gap the link checks are skipped for this page; the assignment below clears the gap,
    // so checking resumes from it.
    if (!l.gap) {
        // For the first page of a level, before is 0, so its prev must be 0.
        const uint32_t before = l.any ? l.last : 0;
        const bool prev_ok = !known || prev == before;
        // With no page before, or a before page whose next could not be read, next is not checked.
        const bool next_ok = before == 0 || !l.next_known || l.last_next == page_no;
        // When both links disagree, each page is reported for its own link.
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
    // This page becomes the one the next page met on this level is held to.
    l = level_state{true, false, known, page_no, next};
}

// Pages from `from_depth` down were skipped: the next page met on each of
// those levels is not held against the one before the gap.
void verifier::level_gap(unsigned from_depth) {
    for (unsigned d = from_depth; d < WALK_LEVELS; d++) levels_[d].gap = true;
}

void verifier::level_ends() {
    for (unsigned d = 0; d < WALK_LEVELS; d++) {
        const level_state &l = levels_[d];
        // Only a level that ended without a gap is checked; its last page must have next_page 0.
        if (l.any && !l.gap && l.next_known && l.last_next != 0)
            problem(l.last, "next_page %u, but it is the last page of its level (depth %u)",
                    l.last_next, d);
    }
}

// ---- The whole file ----

int verifier::verify_all(verify_stats *out) {
    btree_state *t = pass_.t;
    // When begin() returns false the walk and later stages are skipped, but the stats and the
    // checks on the meta flags and page count below still run.
    const bool claimed = pass_.begin();
    st_.page_size = pass_.page_size;
    st_.page_count = pass_.page_count;
    const int host = host_byte_order();
    // With TREE_NEEDSWAP set, the file's byte order is the opposite of the host's.
    st_.byte_order = !(t->flags & TREE_NEEDSWAP) ? host
                     : host == BYTE_ORDER_LITTLE ? BYTE_ORDER_BIG
                                                 : BYTE_ORDER_LITTLE;
    file_ops *ops = t->fops != nullptr ? t->fops : posix_file_ops();
    struct stat sb;
    // The file size is filled only when fstat succeeds.
    if (ops->fstat(ops, t->fd, &sb) == 0) st_.file_bytes = static_cast<uint64_t>(sb.st_size);

    if (t->flags & TREE_RECNO)
        problem(0, "meta flags mark a record-number tree, which is not read here");
    // At least two pages are needed: page 0 for the meta page and page 1 for the root.
    if (pass_.page_count < ROOT_PGNO + 1)
        problem(0, "the file has %u pages, fewer than the meta page and the root",
                pass_.page_count);
    if (claimed) {
        // Page 0 is claimed for the meta page before the walk, so it counts as owned in the later
        // stages.
        pass_.claims[META_PGNO] = OWN_META;
        pass_.settle(1);
        // The root has no separators above it, so its keys have open bounds on both sides.
        bounds_[0].lo = OPEN_BOUND;
        bounds_[0].hi = OPEN_BOUND;
        pass_.walk_tree(walk_ops, this, OWN_TREE);
        // Each stage runs only if no earlier stage failed the pass; level_ends needs the whole
        // walk, since it checks the last page met on each level.
        if (!pass_.failed()) level_ends();
        if (!pass_.failed()) check_chain_marks();
        if (!pass_.failed()) check_free_list();
        if (!pass_.failed()) find_orphans();
        if (!pass_.failed()) report_leaks();
    }
    // A leaf depth of 0 means the root is a leaf, giving depth 1; a negative value, when no leaf
    // was reached, gives 0.
    st_.depth = pass_.leaf_depth < 0 ? 0 : static_cast<uint32_t>(pass_.leaf_depth) + 1;
    // The stats are handed out even when the pass failed.
    if (out != nullptr) *out = st_;
    if (pass_.failed()) {
        errno = pass_.error();
        return -1;
    }
    pass_.report_progress(pass_.settled());
    // 1 when any problem was found, 0 when none, and -1 with errno above when the pass failed.
    return st_.problems != 0 ? 1 : 0;
}

int btree_verify(db_handle *db, const verify_callbacks *cb, verify_stats *out) {
    verifier v(tree_of(db), cb);
    return v.verify_all(out);
}
