/*
 * Builds trees page by page for tests and reads pages back out. tb_build flattens a tb_node tree
 * into levels, gives page 1 to the root and takes the other pages from page_alloc in level order.
 * It then fills each page with its encoded entries, after writing any overflow chains they need,
 * and flags the tree modified. tb_page copies one page through the pool. tb_free_list,
 * tb_leaf_keys and tb_tree_pages walk the free list, the leaf chain and the subtree on top of it,
 * bounded by the pool's page count or the parent stack depth.
 */
#include "tests/support/tree_pages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>

namespace {

// Pre-order walk that appends each node to the list for its depth, so every level keeps
// left-to-right order. tb_build relies on that order for page allocation and sibling links.
void collect(const tb_node &n, size_t depth, std::vector<std::vector<const tb_node *>> &levels) {
    if (levels.size() <= depth) levels.resize(depth + 1);
    levels[depth].push_back(&n);
    for (const tb_node &k : n.kids) collect(k, depth + 1, levels);
}

// Appends an entry (its bytes before padding) at the next slot of `pg`.
bool add_entry(uint8_t *pg, const std::vector<uint8_t> &bytes) {
    // Entries are padded to a multiple of 4 bytes and grow down from free_upper, while 2-byte
    // slots grow up from free_lower. For example, a 13-byte entry takes 16 bytes plus a slot, 18
    // bytes of free space. The padding is zeroed.
    const uint32_t size = (static_cast<uint32_t>(bytes.size()) + 3) & ~3u;
    if (pg_free_space(pg) < size + 2) return false;
    const uint32_t upper = pg_free_upper(pg) - size;
    std::memset(pg + upper, 0, size);
    std::memcpy(pg + upper, bytes.data(), bytes.size());
    // The entry count is read before free_lower is raised, so the new slot goes at the old count.
    const uint16_t n = pg_entry_count(pg);
    pg_set_slot(pg, n, static_cast<uint16_t>(upper));
    pg_set_free_upper(pg, upper);
    pg_set_free_lower(pg, pg_free_lower(pg) + 2);
    return true;
}

// Appends x in the 4-byte form store32 produces, the encoding the entry's size and child fields
// use.
void put32(std::vector<uint8_t> &v, uint32_t x) {
    uint8_t b[4];
    store32(b, x);
    v.insert(v.end(), b, b + 4);
}

// Writes `s` to a chain and returns its 8-byte reference.
std::string chain_of(btree_state *t, const std::string &s, bool preserve) {
    // Writes the chain through chain_write. When asked, it fetches the first page again to set
    // PG_PRESERVE and releases it dirty. The returned reference then replaces the item's bytes in
    // the entry.
    db_item item{const_cast<char *>(s.data()), static_cast<uint32_t>(s.size())};
    uint32_t first = 0;
    EXPECT_EQ(0, chain_write(t, &item, &first));
    if (preserve) {
        uint8_t *pg = mpool_fetch(t->pool, first);
        EXPECT_NE(nullptr, pg);
        if (pg != nullptr) {
            pg_set_flags(pg, pg_flags(pg) | PG_PRESERVE);
            mpool_release(t->pool, pg, BUF_DIRTY);
        }
    }
    uint8_t ref[OVERFLOW_REF_SIZE];
    oref_store(ref, first, static_cast<uint32_t>(s.size()));
    return std::string(reinterpret_cast<char *>(ref), sizeof ref);
}

// The whole key of an entry of a leaf or internal page.
std::string key_of(btree_state *t, const uint8_t *pg, unsigned i) {
    // An inline key comes straight from the page. A big key is read whole through chain_read into
    // a buffer freed here; an unreadable chain gives an empty key and a test failure.
    const uint8_t *e = pg_entry(pg, i);
    if (!(ent_flags(e) & ENTRY_BIGKEY))
        return std::string(reinterpret_cast<const char *>(ent_key(e)), ent_key_size(e));
    void *buf = nullptr;
    uint32_t bufsize = 0, len = 0;
    std::string out;
    if (chain_read(t, ent_key(e), &len, &buf, &bufsize) == 0)
        out.assign(static_cast<char *>(buf), len);
    else
        ADD_FAILURE() << "big key of page " << pg_page_no(pg) << " slot " << i << " unreadable";
    std::free(buf);
    return out;
}

// Adds the pages of the chain a reference names.
void chain_pages(btree_state *t, const uint8_t *ref, std::set<uint32_t> &out) {
    // The chain's length in pages is its size divided by the usable bytes per page, rounded up,
    // and at least 1. For example, with 492 usable bytes per page, 1000 bytes span 3 pages. The
    // walk also stops early at INVALID_PGNO or at an unreadable page.
    uint32_t pgno = oref_first_page(ref);
    const uint32_t plen = t->page_size - PAGE_HEADER_SIZE;
    uint32_t n = (oref_total_size(ref) + plen - 1) / plen;
    if (n == 0) n = 1;
    for (; n > 0 && pgno != INVALID_PGNO; --n) {
        out.insert(pgno);
        uint8_t *pg = mpool_fetch(t->pool, pgno);
        if (pg == nullptr) {
            ADD_FAILURE() << "chain page " << pgno << " unreadable";
            return;
        }
        const uint32_t next = pg_next(pg);
        mpool_release(t->pool, pg, 0);
        pgno = next;
    }
}

// Collects the pages reachable from a page: the subtree and its chains.
void collect_pages(btree_state *t, uint32_t pgno, std::set<uint32_t> &out, int depth) {
    // Each page joins the set when it is first reached. Going deeper than PARENT_STACK_SIZE, or
    // reaching a page already in the set, fails the test and stops that branch, so the walk always
    // ends.
    if (depth > PARENT_STACK_SIZE || !out.insert(pgno).second) {
        ADD_FAILURE() << "page " << pgno << " reached twice";
        return;
    }
    std::vector<uint8_t> copy = tb_page(t, pgno);
    const uint8_t *pg = copy.data();
    // Any entry may hold a big key, but only leaf entries carry data, so BIGDATA is checked on
    // leaves alone. Internal entries also lead to the recursive walk of their children.
    const bool leaf = pg_kind(pg) == PG_LEAF;
    for (unsigned i = 0; i < pg_entry_count(pg); ++i) {
        const uint8_t *e = pg_entry(pg, i);
        if (ent_flags(e) & ENTRY_BIGKEY) chain_pages(t, ent_key(e), out);
        if (leaf && (ent_flags(e) & ENTRY_BIGDATA)) chain_pages(t, ent_data(e), out);
        if (!leaf) collect_pages(t, ent_child(e), out, depth + 1);
    }
}

}  // namespace

tb_node tb_leaf(std::vector<tb_record> recs) {
    tb_node n;
    n.recs = std::move(recs);
    return n;
}

// Pairs each separator with its child in order, so seps[i] belongs to kids[i].
tb_node tb_inner(std::vector<std::pair<std::string, tb_node>> children) {
    tb_node n;
    for (auto &c : children) {
        n.seps.push_back(c.first);
        n.kids.push_back(std::move(c.second));
    }
    return n;
}

// Releases the pinned page and calls memo_forget before anything else. It then works in two
// passes: the first assigns page numbers level by level, so every child's number is known before
// its parent is encoded; the second encodes and writes each page.
std::vector<std::vector<uint32_t>> tb_build(btree_state *t, const tb_node &root) {
    btree_release_pinned(t);
    memo_forget(t);
    std::vector<std::vector<const tb_node *>> levels;
    collect(root, 0, levels);
    std::map<const tb_node *, uint32_t> no;
    std::vector<std::vector<uint32_t>> out(levels.size());
    for (size_t d = 0; d < levels.size(); ++d) {
        for (const tb_node *n : levels[d]) {
            // A node must be a leaf exactly when it is on the last level. A mismatch fails the
            // test, but building goes on.
            if (n->kids.empty() != (d + 1 == levels.size()))
                ADD_FAILURE() << "leaves of a hand-built tree must all be at one depth";
            // Only the root reuses page 1. Every other page comes from page_alloc and starts as an
            // empty leaf, so it has a valid header until the second pass rewrites it.
            uint32_t pgno = ROOT_PGNO;
            if (d > 0) {
                uint8_t *pg = page_alloc(t, &pgno);
                EXPECT_NE(nullptr, pg);
                if (pg == nullptr) return out;
                pg_init(pg, pgno, t->page_size, PG_LEAF);
                mpool_release(t->pool, pg, BUF_DIRTY);
            }
            no[n] = pgno;
            out[d].push_back(pgno);
        }
    }
    for (size_t d = 0; d < levels.size(); ++d) {
        for (size_t i = 0; i < levels[d].size(); ++i) {
            const tb_node *n = levels[d][i];
            const bool leaf = n->kids.empty();
            // Chains first, so that no page is pinned while they are written.
            std::vector<std::vector<uint8_t>> entries;
            if (leaf) {
                for (const tb_record &r : n->recs) {
                    std::string k = r.key, v = r.data;
                    uint8_t f = 0;
                    const uint32_t ovfl = t->ovfl_size;
                    // Spills the key first when it alone is too big, then the data, then the key
                    // again if the pair still does not fit. With ovfl_size 100, a 30-byte key and
                    // 90-byte data send only the data to a chain, leaving 30 + 8 bytes inline.
                    if (k.size() + v.size() > ovfl) {
                        if (k.size() > ovfl) k = chain_of(t, k, false), f |= ENTRY_BIGKEY;
                        if (k.size() + v.size() > ovfl)
                            v = chain_of(t, v, false), f |= ENTRY_BIGDATA;
                        if (k.size() + v.size() > ovfl)
                            k = chain_of(t, k, false), f |= ENTRY_BIGKEY;
                    }
                    // Leaf entry layout: key size, data size, flag byte, then the key and data
                    // bytes. For a spilled item the size is that of its 8-byte reference.
                    std::vector<uint8_t> e;
                    put32(e, static_cast<uint32_t>(k.size()));
                    put32(e, static_cast<uint32_t>(v.size()));
                    e.push_back(f);
                    e.insert(e.end(), k.begin(), k.end());
                    e.insert(e.end(), v.begin(), v.end());
                    entries.push_back(std::move(e));
                }
            } else {
                for (size_t c = 0; c < n->kids.size(); ++c) {
                    std::string k = n->seps[c];
                    uint8_t f = 0;
                    // A separator longer than ovfl_size always spills to a chain marked
                    // PG_PRESERVE. The entry's second word holds the child's page number from the
                    // first pass.
                    if (k.size() > t->ovfl_size) k = chain_of(t, k, true), f = ENTRY_BIGKEY;
                    std::vector<uint8_t> e;
                    put32(e, static_cast<uint32_t>(k.size()));
                    put32(e, no[&n->kids[c]]);
                    e.push_back(f);
                    e.insert(e.end(), k.begin(), k.end());
                    entries.push_back(std::move(e));
                }
            }
            uint8_t *pg = mpool_fetch(t->pool, out[d][i]);
            EXPECT_NE(nullptr, pg);
            if (pg == nullptr) return out;
            // Initializing again wipes the placeholder. prev and next then link each page to its
            // neighbours on the same level, with INVALID_PGNO at either end, which forms the leaf
            // chain and a chain for each internal level.
            pg_init(pg, out[d][i], t->page_size, leaf ? PG_LEAF : PG_INTERNAL);
            pg_set_prev(pg, i > 0 ? out[d][i - 1] : INVALID_PGNO);
            pg_set_next(pg, i + 1 < out[d].size() ? out[d][i + 1] : INVALID_PGNO);
            for (const auto &e : entries)
                if (!add_entry(pg, e))
                    ADD_FAILURE() << "hand-built page " << out[d][i] << " overflows";
            mpool_release(t->pool, pg, BUF_DIRTY);
        }
    }
    // Set last, after every page of the tree has been written.
    t->flags |= TREE_MODIFIED;
    t->insert_order = ORDER_NONE;
    return out;
}

// Copies the page and releases it unmodified. An unreadable page fails the test and returns
// page_size zero bytes.
std::vector<uint8_t> tb_page(btree_state *t, uint32_t page_no) {
    btree_release_pinned(t);
    std::vector<uint8_t> copy(t->page_size);
    uint8_t *pg = mpool_fetch(t->pool, page_no);
    EXPECT_NE(nullptr, pg) << "page " << page_no;
    if (pg == nullptr) return copy;
    std::memcpy(copy.data(), pg, t->page_size);
    mpool_release(t->pool, pg, 0);
    return copy;
}

// Follows next links from free_head, loading each page through tb_page. More entries than the pool
// has pages means a cycle, which is reported once before the loop stops.
std::vector<uint32_t> tb_free_list(btree_state *t) {
    btree_release_pinned(t);
    std::vector<uint32_t> out;
    const uint32_t limit = mpool_page_count(t->pool);
    for (uint32_t p = t->free_head; p != INVALID_PGNO; p = pg_next(tb_page(t, p).data())) {
        out.push_back(p);
        if (out.size() > limit) {
            ADD_FAILURE() << "free list loops";
            break;
        }
    }
    return out;
}

std::vector<std::vector<std::string>> tb_leaf_keys(btree_state *t) {
    btree_release_pinned(t);
    std::vector<std::vector<std::string>> out;
    uint32_t pgno = ROOT_PGNO;
    std::vector<uint8_t> pg = tb_page(t, pgno);
    // Descends through entry 0 to the leftmost leaf, stopping early at an internal page with no
    // entries. The leaf walk after it is bounded by the pool's page count.
    while (pg_kind(pg.data()) == PG_INTERNAL && pg_entry_count(pg.data()) > 0) {
        pgno = ent_child(pg_entry(pg.data(), 0));
        pg = tb_page(t, pgno);
    }
    const uint32_t limit = mpool_page_count(t->pool);
    for (;;) {
        std::vector<std::string> keys;
        for (unsigned i = 0; i < pg_entry_count(pg.data()); ++i)
            keys.push_back(key_of(t, pg.data(), i));
        out.push_back(std::move(keys));
        const uint32_t next = pg_next(pg.data());
        if (next == INVALID_PGNO || out.size() > limit) break;
        pg = tb_page(t, next);
    }
    return out;
}

std::set<uint32_t> tb_tree_pages(btree_state *t) {
    std::set<uint32_t> out;
    // Starts at the root with depth 0. The set also gathers every overflow page of big keys and
    // big data.
    collect_pages(t, ROOT_PGNO, out, 0);
    return out;
}
