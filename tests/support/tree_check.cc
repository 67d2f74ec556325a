#include "tests/support/tree_check.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

#include "btree/btree_int.h"

namespace {

// Who a page of the file belongs to, as the checker found it.
enum class owner : uint8_t { none, tree, chain, free_list, orphan };

const char *owner_name(owner o) {
    switch (o) {
        case owner::none: return "nothing";
        case owner::tree: return "the tree";
        case owner::chain: return "an overflow chain";
        case owner::free_list: return "the free list";
        case owner::orphan: return "an orphaned preserved chain";
    }
    return "?";
}

struct chain_info {
    uint32_t total = 0;
    uint32_t leaf_refs = 0;
    uint32_t separator_refs = 0;
    bool data = false;  // referenced as a leaf entry's data
    bool preserved = false;
};

// What refers to a chain.
enum class ref_kind { leaf_key, leaf_data, separator };

// A key bound of a subtree; nullopt stands for minus or plus infinity.
using bound = std::optional<std::string>;

using page_copy = std::vector<uint8_t>;

void release_pinned(btree_state *t) {
    if (t->pinned_page != nullptr) {
        mpool_release(t->pool, t->pinned_page, 0);
        t->pinned_page = nullptr;
    }
}

// Reads pages through the tree's pool into private copies, and overflow items
// through chain_read into a buffer of its own.
class page_reader {
  public:
    explicit page_reader(btree_state *t) : t_(t) {}
    ~page_reader() { std::free(buf_); }
    page_reader(const page_reader &) = delete;
    page_reader &operator=(const page_reader &) = delete;

    std::string why;

    bool fail(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (!why.empty()) return false;  // keep the first violation
        char text[512];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        why = text;
        return false;
    }

    bool load(uint32_t pgno, page_copy *out) {
        uint8_t *p = mpool_fetch(t_->pool, pgno);
        if (p == nullptr) return fail("page %u cannot be fetched (errno %d)", pgno, errno);
        out->assign(p, p + t_->page_size);
        mpool_release(t_->pool, p, 0);
        return true;
    }

    // The whole item behind an overflow reference.
    bool read_chain(const uint8_t *ref, std::string *out) {
        uint32_t size = 0;
        if (chain_read(t_, ref, &size, &buf_, &buf_size_) != 0)
            return fail("chain at page %u (%u bytes) cannot be read (errno %d)",
                        oref_first_page(ref), oref_total_size(ref), errno);
        if (size != oref_total_size(ref))
            return fail("chain at page %u: chain_read gave %u bytes, the reference says %u",
                        oref_first_page(ref), size, oref_total_size(ref));
        out->assign(static_cast<const char *>(buf_), size);
        return true;
    }

    // The key of entry i of a leaf or internal page, read whole.
    bool entry_key(const uint8_t *pg, unsigned i, std::string *out) {
        const uint8_t *e = pg_entry(pg, i);
        if (ent_flags(e) & ENTRY_BIGKEY) return read_chain(ent_key(e), out);
        out->assign(reinterpret_cast<const char *>(ent_key(e)), ent_key_size(e));
        return true;
    }

    // The data of entry i of a leaf page, read whole.
    bool entry_data(const uint8_t *pg, unsigned i, std::string *out) {
        const uint8_t *e = pg_entry(pg, i);
        if (ent_flags(e) & ENTRY_BIGDATA) return read_chain(ent_data(e), out);
        out->assign(reinterpret_cast<const char *>(ent_data(e)), ent_data_size(e));
        return true;
    }

    int compare(const std::string &a, const std::string &b) const {
        db_item x{const_cast<char *>(a.data()), static_cast<uint32_t>(a.size())};
        db_item y{const_cast<char *>(b.data()), static_cast<uint32_t>(b.size())};
        return t_->compare(&x, &y);
    }

  protected:
    btree_state *t_;

  private:
    void *buf_ = nullptr;
    uint32_t buf_size_ = 0;
};

std::string printable(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size() && i < 40; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (s.size() > 40) out += "...(" + std::to_string(s.size()) + " bytes)";
    return out;
}

class checker : public page_reader {
  public:
    explicit checker(btree_state *t) : page_reader(t) {}

    bool run(tree_stats *stats) {
        page_size_ = t_->page_size;
        page_count_ = mpool_page_count(t_->pool);
        st_.page_count = page_count_;
        if (page_count_ < 2)
            return fail("the file has %u pages, fewer than meta and root", page_count_);
        owner_.assign(page_count_, owner::none);
        links_.assign(page_count_, {0, 0});
        keys_.assign(page_count_, {});
        if (!visit(ROOT_PGNO, 0, 0, bound{}, bound{})) return false;
        if (!check_levels()) return false;
        if (!check_chains()) return false;
        if (!check_free_list()) return false;
        if (!check_rest()) return false;
        st_.depth = static_cast<uint32_t>(levels_.size());
        if (stats != nullptr) *stats = st_;
        return true;
    }

  private:
    uint32_t page_size_ = 0;
    uint32_t page_count_ = 0;
    std::vector<owner> owner_;
    std::vector<std::pair<uint32_t, uint32_t>> links_;       // prev, next of tree pages
    std::vector<std::pair<std::string, std::string>> keys_;  // first, last key of leaves
    std::vector<std::vector<uint32_t>> levels_;              // tree pages per depth, in order
    std::map<uint32_t, chain_info> chains_;
    int leaf_depth_ = -1;
    tree_stats st_;

    bool nodups() const { return (t_->flags & TREE_NODUPS) != 0; }

    bool claim(uint32_t pgno, owner o, uint32_t from) {
        if (pgno < 2 || pgno >= page_count_)
            return fail("page %u (reached from page %u as part of %s) is outside 2..%u", pgno, from,
                        owner_name(o), page_count_ - 1);
        if (owner_[pgno] != owner::none)
            return fail("page %u (reached from page %u) belongs to both %s and %s", pgno, from,
                        owner_name(owner_[pgno]), owner_name(o));
        owner_[pgno] = o;
        return true;
    }

    // Header and entry-area layout of a leaf or internal page.
    bool check_layout(uint32_t pgno, const uint8_t *pg) {
        if (pg_page_no(pg) != pgno) return fail("page %u says it is page %u", pgno, pg_page_no(pg));
        uint32_t flags = pg_flags(pg);
        if (flags != PG_LEAF && flags != PG_INTERNAL)
            return fail("tree page %u has flags 0x%x, not exactly PG_LEAF or PG_INTERNAL", pgno,
                        flags);
        uint32_t lower = pg_free_lower(pg), upper = pg_free_upper(pg);
        if (lower < PAGE_HEADER_SIZE || (lower - PAGE_HEADER_SIZE) % 2 != 0 || lower > upper ||
            upper > page_size_)
            return fail("page %u: free_lower %u / free_upper %u out of order (page size %u)", pgno,
                        lower, upper, page_size_);
        unsigned n = pg_entry_count(pg);
        std::vector<std::pair<uint32_t, uint32_t>> spans;  // offset, size
        for (unsigned i = 0; i < n; i++) {
            uint32_t off = pg_slot(pg, i);
            if (off < upper || uint64_t{off} + 9 > page_size_)
                return fail("page %u: slot %u points to %u, outside the entry area %u..%u", pgno, i,
                            off, upper, page_size_);
            const uint8_t *e = pg + off;
            uint64_t size =
                (flags == PG_LEAF)
                    ? ((uint64_t{ent_key_size(e)} + ent_data_size(e) + 12) & ~uint64_t{3})
                    : ((uint64_t{ent_key_size(e)} + 12) & ~uint64_t{3});
            if (off + size > page_size_)
                return fail("page %u: entry %u at %u of %llu bytes runs past the page end", pgno, i,
                            off, static_cast<unsigned long long>(size));
            spans.push_back({off, static_cast<uint32_t>(size)});
        }
        std::sort(spans.begin(), spans.end());
        uint32_t at = upper;
        for (auto [off, size] : spans) {
            if (off != at)
                return fail(
                    "page %u: entry area not packed: expected an entry at %u, found one at %u",
                    pgno, at, off);
            at = off + size;
        }
        if (at != page_size_)
            return fail("page %u: entries end at %u, not at the page end %u", pgno, at, page_size_);
        return true;
    }

    bool check_chain(uint32_t from, const uint8_t *ref, ref_kind kind) {
        bool separator = kind == ref_kind::separator;
        uint32_t first = oref_first_page(ref), total = oref_total_size(ref);
        auto found = chains_.find(first);
        if (found != chains_.end()) {
            chain_info &c = found->second;
            if (c.total != total)
                return fail("page %u refers to chain %u with %u bytes, another entry with %u", from,
                            first, total, c.total);
            if (kind == ref_kind::leaf_data) c.data = true;
            if (separator) {
                c.separator_refs++;
            } else if (++c.leaf_refs > 1) {
                return fail("chain %u is referenced by two leaf entries (again from page %u)",
                            first, from);
            }
            return true;
        }
        if (total == 0) return fail("page %u refers to chain %u of 0 bytes", from, first);
        uint32_t payload = page_size_ - PAGE_HEADER_SIZE;
        uint32_t pages = total / payload + (total % payload != 0 ? 1 : 0);
        chain_info c;
        c.total = total;
        c.data = kind == ref_kind::leaf_data;
        (separator ? c.separator_refs : c.leaf_refs) = 1;
        uint32_t pgno = first, prev = from;
        page_copy pg;
        for (uint32_t k = 0; k < pages; k++) {
            if (!claim(pgno, owner::chain, prev) || !load(pgno, &pg)) return false;
            const uint8_t *p = pg.data();
            uint32_t flags = pg_flags(p);
            if (pg_page_no(p) != pgno)
                return fail("overflow page %u says it is page %u", pgno, pg_page_no(p));
            if ((flags & PG_TYPE_MASK) != PG_OVERFLOW ||
                (flags & ~(PG_TYPE_MASK | PG_PRESERVE)) != 0)
                return fail("page %u of chain %u has flags 0x%x, not an overflow page", pgno, first,
                            flags);
            if ((flags & PG_PRESERVE) && k != 0)
                return fail("page %u, page %u of chain %u, carries PG_PRESERVE", pgno, k, first);
            if (k == 0) c.preserved = (flags & PG_PRESERVE) != 0;
            if (pg_prev(p) != 0 || load16(p + PH_FREE_LOWER) != 0 || load16(p + PH_FREE_UPPER) != 0)
                return fail(
                    "overflow page %u: prev %u, free_lower %u, free_upper %u, all should be 0",
                    pgno, pg_prev(p), load16(p + PH_FREE_LOWER), load16(p + PH_FREE_UPPER));
            uint32_t next = pg_next(p);
            if (k + 1 == pages && next != 0)
                return fail("chain %u of %u bytes should end at page %u, which links on to %u",
                            first, total, pgno, next);
            if (k + 1 < pages && next == 0)
                return fail("chain %u of %u bytes ends after %u of %u pages", first, total, k + 1,
                            pages);
            prev = pgno;
            pgno = next;
        }
        st_.overflow_pages += pages;
        chains_[first] = c;
        return true;
    }

    bool check_in_bounds(uint32_t pgno, unsigned i, const std::string &key, const bound &lo,
                         const bound &hi) {
        if (lo && compare(key, *lo) < 0)
            return fail("page %u entry %u: key '%s' is below its lower separator '%s'", pgno, i,
                        printable(key).c_str(), printable(*lo).c_str());
        if (hi && compare(key, *hi) > 0)
            return fail("page %u entry %u: key '%s' is above its upper separator '%s'", pgno, i,
                        printable(key).c_str(), printable(*hi).c_str());
        return true;
    }

    bool visit_leaf(uint32_t pgno, const uint8_t *pg, const bound &lo, const bound &hi) {
        unsigned n = pg_entry_count(pg);
        st_.leaf_pages++;
        st_.records += n;
        if (n == 0 && pgno != ROOT_PGNO) return fail("leaf %u is empty and not the root", pgno);
        std::string key, prev_key;
        for (unsigned i = 0; i < n; i++) {
            const uint8_t *e = pg_entry(pg, i);
            uint8_t f = ent_flags(e);
            uint32_t ks = ent_key_size(e), ds = ent_data_size(e);
            if (f & ~(ENTRY_BIGKEY | ENTRY_BIGDATA))
                return fail("leaf %u entry %u has flags 0x%x", pgno, i, f);
            if (((f & ENTRY_BIGKEY) && ks != OVERFLOW_REF_SIZE) ||
                ((f & ENTRY_BIGDATA) && ds != OVERFLOW_REF_SIZE))
                return fail("leaf %u entry %u: big item with on-page size %u/%u instead of 8", pgno,
                            i, ks, ds);
            if (uint64_t{ks} + ds > t_->ovfl_size)
                return fail("leaf %u entry %u keeps %u + %u bytes on the page, over ovfl_size %u",
                            pgno, i, ks, ds, t_->ovfl_size);
            if (f & ENTRY_BIGKEY) {
                if (!check_chain(pgno, ent_key(e), ref_kind::leaf_key)) return false;
            }
            if (f & ENTRY_BIGDATA) {
                if (!check_chain(pgno, ent_data(e), ref_kind::leaf_data)) return false;
            }
            if (f != 0) {
                uint64_t real_k = (f & ENTRY_BIGKEY) ? oref_total_size(ent_key(e)) : ks;
                uint64_t real_d = (f & ENTRY_BIGDATA) ? oref_total_size(ent_data(e)) : ds;
                if (real_k + real_d <= t_->ovfl_size)
                    return fail(
                        "leaf %u entry %u: %llu + %llu bytes moved to overflow though they fit",
                        pgno, i, static_cast<unsigned long long>(real_k),
                        static_cast<unsigned long long>(real_d));
            }
            if (!entry_key(pg, i, &key)) return false;
            if (i > 0) {
                int c = compare(prev_key, key);
                if (c > 0 || (c == 0 && nodups()))
                    return fail("leaf %u: entry %u '%s' is not %s entry %u '%s'", pgno, i - 1,
                                printable(prev_key).c_str(), nodups() ? "below" : "at most", i,
                                printable(key).c_str());
            }
            if (!check_in_bounds(pgno, i, key, lo, hi)) return false;
            if (i == 0) keys_[pgno].first = key;
            if (i + 1 == n) keys_[pgno].second = key;
            prev_key.swap(key);
        }
        return true;
    }

    bool visit_internal(uint32_t pgno, const page_copy &copy, unsigned depth, const bound &lo,
                        const bound &hi) {
        const uint8_t *pg = copy.data();
        unsigned n = pg_entry_count(pg);
        st_.internal_pages++;
        if (n == 0) return fail("internal page %u has no entries", pgno);
        std::vector<bound> seps(n);
        for (unsigned i = 0; i < n; i++) {
            const uint8_t *e = pg_entry(pg, i);
            uint8_t f = ent_flags(e);
            if (f & ~ENTRY_BIGKEY)
                return fail("internal page %u entry %u has flags 0x%x", pgno, i, f);
            if (f & ENTRY_BIGKEY) {
                if (ent_key_size(e) != OVERFLOW_REF_SIZE)
                    return fail("internal page %u entry %u: big key of on-page size %u", pgno, i,
                                ent_key_size(e));
                if (!check_chain(pgno, ent_key(e), ref_kind::separator)) return false;
            }
            // Entry 0 never steers a search: a key below entry 1 goes to child
            // 0 whatever entry 0 holds. Deletions can leave it naming a child
            // that is gone, and later splits of child 0 can then post
            // separators below it, so it is neither a bound nor ordered.
            if (i == 0) continue;
            std::string key;
            if (!entry_key(pg, i, &key)) return false;
            if (!check_in_bounds(pgno, i, key, lo, hi)) return false;
            if (i > 1 && compare(*seps[i - 1], key) > 0)
                return fail("internal page %u: separator %u '%s' is above separator %u '%s'", pgno,
                            i - 1, printable(*seps[i - 1]).c_str(), i, printable(key).c_str());
            seps[i] = std::move(key);
        }
        for (unsigned i = 0; i < n; i++) {
            uint32_t child = ent_child(pg_entry(pg, i));
            const bound &child_lo = (i == 0) ? lo : seps[i];
            const bound &child_hi = (i + 1 == n) ? hi : seps[i + 1];
            if (child < 2 || child >= page_count_)
                return fail("internal page %u entry %u leads to page %u, outside 2..%u", pgno, i,
                            child, page_count_ - 1);
            if (!visit(child, pgno, depth + 1, child_lo, child_hi)) return false;
        }
        return true;
    }

    bool visit(uint32_t pgno, uint32_t from, unsigned depth, const bound &lo, const bound &hi) {
        if (depth >= PARENT_STACK_SIZE)
            return fail("tree deeper than %d levels at page %u", depth, pgno);
        if (pgno != ROOT_PGNO && !claim(pgno, owner::tree, from)) return false;
        page_copy copy;
        if (!load(pgno, &copy) || !check_layout(pgno, copy.data())) return false;
        const uint8_t *pg = copy.data();
        links_[pgno] = {pg_prev(pg), pg_next(pg)};
        if (levels_.size() <= depth) levels_.resize(depth + 1);
        levels_[depth].push_back(pgno);
        // The left neighbour is known already; checking it now reports a
        // broken link before the key disorder it causes further down.
        size_t at = levels_[depth].size() - 1;
        uint32_t want_prev = at == 0 ? 0 : levels_[depth][at - 1];
        if (pg_prev(pg) != want_prev)
            return fail("page %u at depth %u has prev_page %u, its level wants %u", pgno, depth,
                        pg_prev(pg), want_prev);
        if (pg_flags(pg) == PG_LEAF) {
            if (leaf_depth_ < 0) leaf_depth_ = static_cast<int>(depth);
            if (static_cast<int>(depth) != leaf_depth_)
                return fail("leaf %u at depth %u, other leaves at depth %d", pgno, depth,
                            leaf_depth_);
            return visit_leaf(pgno, pg, lo, hi);
        }
        if (leaf_depth_ >= 0 && static_cast<int>(depth) >= leaf_depth_)
            return fail("internal page %u at depth %u, leaves at depth %d", pgno, depth,
                        leaf_depth_);
        return visit_internal(pgno, copy, depth, lo, hi);
    }

    bool check_levels() {
        for (size_t d = 0; d < levels_.size(); d++) {
            const std::vector<uint32_t> &level = levels_[d];
            for (size_t j = 0; j < level.size(); j++) {
                uint32_t want_prev = j == 0 ? 0 : level[j - 1];
                uint32_t want_next = j + 1 == level.size() ? 0 : level[j + 1];
                auto [prev, next] = links_[level[j]];
                if (prev != want_prev || next != want_next)
                    return fail(
                        "page %u at depth %zu links prev %u / next %u, its level wants %u / %u",
                        level[j], d, prev, next, want_prev, want_next);
                if (static_cast<int>(d) == leaf_depth_ && j > 0) {
                    int c = compare(keys_[level[j - 1]].second, keys_[level[j]].first);
                    if (c > 0 || (c == 0 && nodups()))
                        return fail(
                            "leaf %u ends with '%s', its right neighbour %u starts with '%s'",
                            level[j - 1], printable(keys_[level[j - 1]].second).c_str(), level[j],
                            printable(keys_[level[j]].first).c_str());
                }
            }
        }
        return true;
    }

    bool check_chains() {
        for (const auto &[first, c] : chains_) {
            if (c.separator_refs > 0 && !c.preserved)
                return fail("chain %u is shared with a separator but lacks PG_PRESERVE", first);
            // A key chain keeps PG_PRESERVE after the separators that shared
            // it are gone (with equal big keys, its entry can even move away
            // from them); a data chain is never shared and must stay freeable.
            if (c.data && (c.preserved || c.separator_refs > 0))
                return fail("data chain %u is %s", first,
                            c.preserved ? "marked PG_PRESERVE" : "also a separator key");
            if (c.preserved) st_.preserved_chains++;
        }
        return true;
    }

    bool check_free_list() {
        uint32_t pgno = t_->free_head, from = 0;
        page_copy pg;
        while (pgno != 0) {
            if (!claim(pgno, owner::free_list, from) || !load(pgno, &pg)) return false;
            if (pg_page_no(pg.data()) != pgno)
                return fail("free page %u says it is page %u", pgno, pg_page_no(pg.data()));
            if (pg_prev(pg.data()) != 0)
                return fail("free page %u has prev_page %u", pgno, pg_prev(pg.data()));
            st_.free_pages++;
            from = pgno;
            pgno = pg_next(pg.data());
        }
        return true;
    }

    // Pages neither in the tree nor free must form whole orphaned preserved chains.
    bool check_rest() {
        page_copy pg;
        for (uint32_t p = 2; p < page_count_; p++) {
            if (owner_[p] != owner::none) continue;
            if (!load(p, &pg)) return false;
            uint32_t flags = pg_flags(pg.data());
            if (flags != (PG_OVERFLOW | PG_PRESERVE)) continue;
            uint32_t pgno = p, from = 0;
            bool head = true;
            while (pgno != 0) {
                if (!claim(pgno, owner::orphan, from)) return false;
                if (!head && !load(pgno, &pg)) return false;
                uint32_t want = head ? (PG_OVERFLOW | PG_PRESERVE) : PG_OVERFLOW;
                if (pg_flags(pg.data()) != want || pg_page_no(pg.data()) != pgno)
                    return fail("page %u of the orphaned chain at %u has flags 0x%x and number %u",
                                pgno, p, pg_flags(pg.data()), pg_page_no(pg.data()));
                st_.orphan_pages++;
                head = false;
                from = pgno;
                pgno = pg_next(pg.data());
            }
        }
        for (uint32_t p = 2; p < page_count_; p++) {
            if (owner_[p] != owner::none) continue;
            if (!load(p, &pg)) return false;
            return fail("page %u (flags 0x%x, next %u) is neither in the tree nor on the free list",
                        p, pg_flags(pg.data()), pg_next(pg.data()));
        }
        return true;
    }
};

}  // namespace

bool tree_check(db_handle *db, std::string *why, tree_stats *stats) {
    btree_state *t = tree_of(db);
    release_pinned(t);
    checker c(t);
    bool ok = c.run(stats);
    if (!ok && why != nullptr) *why = c.why;
    return ok;
}

testing::AssertionResult tree_is_sound(db_handle *db, tree_stats *stats) {
    std::string why;
    if (tree_check(db, &why, stats)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "tree check: " << why;
}

std::string tree_dump(db_handle *db) {
    btree_state *t = tree_of(db);
    release_pinned(t);
    page_reader r(t);
    std::string out;
    char line[256];
    std::vector<uint32_t> level{ROOT_PGNO};
    page_copy pg;
    for (int depth = 0; !level.empty() && depth < PARENT_STACK_SIZE; depth++) {
        std::vector<uint32_t> below;
        for (uint32_t pgno : level) {
            if (!r.load(pgno, &pg)) {
                out += "page " + std::to_string(pgno) + ": " + r.why + "\n";
                r.why.clear();
                continue;
            }
            const uint8_t *p = pg.data();
            unsigned n = pg_entry_count(p);
            std::snprintf(line, sizeof line,
                          "depth %d page %u flags 0x%x prev %u next %u, %u entries:\n", depth, pgno,
                          pg_flags(p), pg_prev(p), pg_next(p), n);
            out += line;
            bool leaf = pg_is_leaf(p);
            for (unsigned i = 0; i < n && pg_slot(p, i) + 9u <= t->page_size; i++) {
                const uint8_t *e = pg_entry(p, i);
                std::string key =
                    (ent_flags(e) & ENTRY_BIGKEY)
                        ? "<chain " + std::to_string(oref_first_page(ent_key(e))) + ", " +
                              std::to_string(oref_total_size(ent_key(e))) + " bytes>"
                        : printable(std::string(reinterpret_cast<const char *>(ent_key(e)),
                                                std::min<uint32_t>(ent_key_size(e), 64)));
                if (leaf) {
                    std::string data =
                        (ent_flags(e) & ENTRY_BIGDATA)
                            ? "<chain " + std::to_string(oref_first_page(ent_data(e))) + ">"
                            : std::to_string(ent_data_size(e)) + " bytes";
                    out += "  " + std::to_string(i) + ": '" + key + "' data " + data + "\n";
                } else {
                    out += "  " + std::to_string(i) + ": '" + key + "' -> " +
                           std::to_string(ent_child(e)) + "\n";
                    below.push_back(ent_child(e));
                }
            }
        }
        level.swap(below);
    }
    out += "free list:";
    uint32_t count = 0;
    for (uint32_t pgno = t->free_head; pgno != 0 && count < 10000 && r.load(pgno, &pg); count++) {
        out += " " + std::to_string(pgno);
        pgno = pg_next(pg.data());
    }
    return out + "\n";
}

bool tree_records(db_handle *db, record_list *out, std::string *why) {
    btree_state *t = tree_of(db);
    release_pinned(t);
    page_reader r(t);
    out->clear();
    uint32_t page_count = mpool_page_count(t->pool);
    page_copy pg;
    uint32_t pgno = ROOT_PGNO;
    for (int depth = 0;; depth++) {
        if (depth >= PARENT_STACK_SIZE || !r.load(pgno, &pg)) {
            r.fail("no leftmost leaf reached from the root");
            break;
        }
        if (pg_is_leaf(pg.data())) break;
        if (pg_entry_count(pg.data()) == 0) {
            r.fail("internal page %u is empty", pgno);
            break;
        }
        pgno = ent_child(pg_entry(pg.data(), 0));
    }
    for (uint32_t steps = 0; r.why.empty(); steps++) {
        if (steps > page_count) {
            r.fail("the leaf chain does not end");
            break;
        }
        unsigned n = pg_entry_count(pg.data());
        for (unsigned i = 0; i < n && r.why.empty(); i++) {
            std::string key, data;
            if (r.entry_key(pg.data(), i, &key) && r.entry_data(pg.data(), i, &data))
                out->emplace_back(std::move(key), std::move(data));
        }
        pgno = pg_next(pg.data());
        if (pgno == 0 || !r.why.empty()) break;
        r.load(pgno, &pg);
    }
    if (!r.why.empty() && why != nullptr) *why = r.why;
    return r.why.empty();
}
