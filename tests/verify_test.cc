// The structural verifier: a table of damaged files, each naming the fault the
// verifier must report, run over a small three-level tree with overflow
// chains, free pages and an orphaned preserved chain in both byte orders;
// then what it counts, what it accepts, its limits, and the meta record check.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "btree/btree_int.h"
#include "btree/verify.h"
#include "tests/support/fault_file_ops.h"
#include "tests/support/page_image.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tree_pages.h"

namespace {

// Every file here uses 512-byte pages; the expected messages quote sizes that follow from it.
constexpr uint32_t PAGE = 512;
const std::string big_key(300, 'k');

// What one run of the verifier reported.
struct outcome {
    // Stays -1 when the open fails, so any expected result check then fails too.
    int result = -1;
    verify_stats st{};
    // Page number and text of each report, in the order the callbacks arrived.
    std::vector<std::pair<uint32_t, std::string>> problems;
    std::vector<std::pair<uint32_t, std::string>> leaks;
    std::vector<std::pair<std::string, std::string>> records;
    // Arguments of the last progress callback.
    uint32_t last_done = 0, last_total = 0;

    // Formats every report, leaks marked, for failure messages.
    std::string lines() const {
        std::string out;
        for (const auto &[page, text] : problems)
            out += "  page " + std::to_string(page) + ": " + text + "\n";
        for (const auto &[page, text] : leaks)
            out += "  page " + std::to_string(page) + ": " + text + " (leaked)\n";
        return out;
    }
    // True when some line about `page` contains `fragment`; an empty fragment matches any line
    // about that page.
    static bool names(const std::vector<std::pair<uint32_t, std::string>> &lines, uint32_t page,
                      const std::string &fragment) {
        for (const auto &[p, text] : lines)
            if (p == page && text.find(fragment) != std::string::npos) return true;
        return false;
    }
};

// Each callback gets the outcome back as the user argument set in verify_callbacks.
void on_problem(void *arg, uint32_t page_no, const char *text) {
    static_cast<outcome *>(arg)->problems.emplace_back(page_no, text);
}
void on_leak(void *arg, uint32_t page_no, const char *text) {
    static_cast<outcome *>(arg)->leaks.emplace_back(page_no, text);
}
void on_record(void *arg, const db_item *key, const db_item *data) {
    static_cast<outcome *>(arg)->records.emplace_back(
        std::string(static_cast<const char *>(key->data), key->size),
        std::string(static_cast<const char *>(data->data), data->size));
}
void on_progress(void *arg, uint32_t done, uint32_t total) {
    auto *o = static_cast<outcome *>(arg);
    o->last_done = done;
    o->last_total = total;
}

outcome verify_handle(db_handle *db) {
    outcome o;
    // Callbacks in the order problem, leak, record, progress, then the argument they all receive.
    verify_callbacks cb{on_problem, on_leak, on_record, on_progress, &o};
    o.result = btree_verify(db, &cb, &o.st);
    return o;
}

// Opens the file read-only with the smallest pool, so that every page is read
// through the page check, and verifies it.
outcome verify_file(const std::string &path) {
    btree_params p{};
    db_handle *db = access_open(path.c_str(), O_RDONLY, 0, ACCESS_BTREE, &p);
    EXPECT_NE(db, nullptr) << std::strerror(errno);
    // A failed open yields result -1 with nothing reported.
    if (db == nullptr) return outcome{};
    outcome o = verify_handle(db);
    EXPECT_EQ(db->close(db), 0);
    return o;
}

// Page numbers of the base tree.
struct base_pages {
    // inner[0] is I0 and inner[1] is I1 of the layout drawn before build_base.
    uint32_t inner[2] = {};       // below the root
    uint32_t leaf[5] = {};        // left to right
    uint32_t data_chain[2] = {};  // the 600 data bytes of "ab"
    uint32_t small_chain = 0;     // the 300 data bytes of "gc"
    uint32_t key_chain = 0;       // the big key, shared by its leaf entry and a separator
    uint32_t orphan = 0;          // a preserved chain nothing names
    uint32_t free_pages[2] = {};  // the free list, head first
};

// Shorthand for one key and data pair in the tb_build literals.
tb_record R(const std::string &k, const std::string &d) { return tb_record{k, d}; }

// The first page of the chain that entry i's key (or data) refers to.
uint32_t chain_of(btree_state *t, uint32_t page, unsigned i, bool data) {
    // tb_page returns the page's bytes as a vector; entry i's key or data field holds the chain
    // reference whose first page is read.
    std::vector<uint8_t> pg = tb_page(t, page);
    const uint8_t *e = pg_entry(pg.data(), i);
    return oref_first_page(data ? ent_data(e) : ent_key(e));
}

// Writes the base tree, duplicates refused, into a new file at `path`:
//
//   root:  "" -> I0, "ga" -> I1
//   I0:    "" -> L0, "ca" -> L1, "ea" -> L2
//   I1:    "ga" -> L3, big key -> L4
//   L0: aa ab(600 bytes of data) ac   L1: ca cc cm   L2: ea ec em
//   L3: ga gc(300 bytes of data) gm   L4: big key, zz
//
// The separator in I1 shares the chain of the big key in L4 (marked
// PG_PRESERVE); the chain it had before is left orphaned. Two pages are free.
base_pages build_base(const std::string &path, int byte_order) {
    btree_params p{};
    p.page_size = PAGE;
    p.byte_order = byte_order;
    // 64 pages of cache hold all 16 pages of the base file.
    p.cache_size = 64 * PAGE;
    db_handle *db = access_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600, ACCESS_BTREE, &p);
    EXPECT_NE(db, nullptr) << std::strerror(errno);
    base_pages b;
    if (db == nullptr) return b;
    btree_state *t = tree_of(db);
    // tb_build returns page numbers level by level: the root, then I0 and I1, then the five leaves
    // left to right.
    auto levels = tb_build(
        t, tb_inner({{"", tb_inner({{"", tb_leaf({R("aa", "1"), R("ab", std::string(600, 'd')),
                                                  R("ac", "3")})},
                                    {"ca", tb_leaf({R("ca", "4"), R("cc", "5"), R("cm", "6")})},
                                    {"ea", tb_leaf({R("ea", "7"), R("ec", "8"), R("em", "9")})}})},
                     {"ga", tb_inner({{"ga", tb_leaf({R("ga", "a"), R("gc", std::string(300, 'h')),
                                                      R("gm", "c")})},
                                      {big_key, tb_leaf({R(big_key, "d"), R("zz", "e")})}})}}));
    EXPECT_EQ(levels.size(), 3u);
    // Any other shape would make the fixed indexes below run out of range.
    if (levels.size() != 3) return b;
    for (int i = 0; i < 2; i++) b.inner[i] = levels[1][i];
    for (int i = 0; i < 5; i++) b.leaf[i] = levels[2][i];
    // Entry 1 of L0 is "ab" with 600 data bytes; its chain's second page is found by following the
    // first page's next link.
    b.data_chain[0] = chain_of(t, b.leaf[0], 1, true);
    b.data_chain[1] = pg_next(tb_page(t, b.data_chain[0]).data());
    b.small_chain = chain_of(t, b.leaf[3], 1, true);
    b.key_chain = chain_of(t, b.leaf[4], 0, false);
    // Entry 1 of I1 is the big-key separator, written with a chain of its own; that chain is
    // recorded here before the reference is redirected and left unnamed.
    b.orphan = chain_of(t, b.inner[1], 1, false);

    uint8_t *pg = mpool_fetch(t->pool, b.inner[1]);
    // The separator now names the leaf entry's chain with the same 300-byte size, so both entries
    // agree on the chain.
    oref_store(ent_key(pg_entry(pg, 1)), b.key_chain, static_cast<uint32_t>(big_key.size()));
    mpool_release(t->pool, pg, BUF_DIRTY);
    pg = mpool_fetch(t->pool, b.key_chain);
    // A chain shared with a separator must carry PG_PRESERVE.
    pg_set_flags(pg, PG_OVERFLOW | PG_PRESERVE);
    mpool_release(t->pool, pg, BUF_DIRTY);

    uint32_t no[2];
    for (int i = 0; i < 2; i++) {
        // Two pages are allocated and made empty leaves, then freed; a leaked one is therefore
        // reported as a leaf page.
        pg = page_alloc(t, &no[i]);
        pg_init(pg, no[i], PAGE, PG_LEAF);
        mpool_release(t->pool, pg, BUF_DIRTY);
    }
    for (int i = 0; i < 2; i++) page_free(t, mpool_fetch(t->pool, no[i]));
    // The list is kept head first: no[1], freed last, is recorded as the head and no[0] as the
    // page after it.
    b.free_pages[0] = no[1];
    b.free_pages[1] = no[0];
    // Closing writes the pages out so the file can be read back as bytes.
    EXPECT_EQ(db->close(db), 0);
    return b;
}

// A database file's bytes, edited field by field in the file's byte order.
struct db_file {
    page_bytes bytes;
    bool swap;

    // The meta page is at the start of the file; if its magic does not read as META_MAGIC in host
    // order, every field is swapped on get and set.
    explicit db_file(page_bytes b)
        : bytes(std::move(b)), swap(load32(bytes.data()) != META_MAGIC) {}

    // Widening to size_t before the multiply keeps large page numbers from overflowing 32 bits.
    uint8_t *at(uint32_t page, unsigned off) { return bytes.data() + size_t{page} * PAGE + off; }
    uint32_t get32(uint32_t page, unsigned off) {
        uint32_t v = load32(at(page, off));
        return swap ? __builtin_bswap32(v) : v;
    }
    void set32(uint32_t page, unsigned off, uint32_t v) {
        store32(at(page, off), swap ? __builtin_bswap32(v) : v);
    }
    uint32_t get16(uint32_t page, unsigned off) {
        uint16_t v = load16(at(page, off));
        return swap ? __builtin_bswap16(v) : v;
    }
    void set16(uint32_t page, unsigned off, uint32_t v) {
        uint16_t w = static_cast<uint16_t>(v);
        store16(at(page, off), swap ? __builtin_bswap16(w) : w);
    }
    // Offset of entry i of a leaf or internal page.
    unsigned entry(uint32_t page, unsigned i) { return get16(page, PAGE_HEADER_SIZE + 2 * i); }
    // Rewrites the key of entry i, keeping its length.
    void set_key(uint32_t page, unsigned i, const std::string &key) {
        // Only key.size() bytes are written; callers pass keys as long as the original, since a
        // longer key would run into whatever follows it.
        std::memcpy(at(page, entry(page, i) + ENT_KEY), key.data(), key.size());
    }
    void set_child(uint32_t page, unsigned i, uint32_t child) {
        set32(page, entry(page, i) + ENT_CHILD_PAGE, child);
    }
    // The reference in place of entry i's key, or of its data behind a key of
    // `key_size` bytes.
    void set_ref(uint32_t page, unsigned i, uint32_t first, uint32_t total, bool data = false,
                 unsigned key_size = 0) {
        // A data reference sits after the entry's on-page key, so key_size must be that key's
        // length, 2 for the two-letter keys here.
        unsigned off = entry(page, i) + ENT_KEY + (data ? key_size : 0);
        set32(page, off + OREF_FIRST_PAGE, first);
        set32(page, off + OREF_TOTAL_SIZE, total);
    }
    void put_page(uint32_t page, const page_image &img) {
        // page_image builds in host order; file_order gives the same page swapped for a file of
        // the other order.
        page_bytes b = swap ? img.file_order() : img.bytes;
        std::memcpy(at(page, 0), b.data(), PAGE);
    }
    // Leaves no slots and a free area spanning the whole body; flags and links stay.
    void empty_page(uint32_t page) {
        set16(page, PH_FREE_LOWER, PAGE_HEADER_SIZE);
        set16(page, PH_FREE_UPPER, PAGE);
    }
};

struct damage_case {
    const char *fault;
    // Damages the file; returns the page the verifier must name.
    uint32_t (*damage)(db_file &f, const base_pages &b);
    // 0 for a sound file (leaks allowed), 1 when problems were reported.
    int result;  // of btree_verify
    const char
        *says;  // part of a problem line (result 1) or leaked-page line (result 0) about that page
};

const damage_case damage_cases[] = {
    {"a sound file", [](db_file &, const base_pages &) { return 0u; }, 0, ""},
    {"a key out of order in a page",
     [](db_file &f, const base_pages &b) {
         // L1 holds ca, cc, cm; "cz" in the middle is above "cm" after it.
         f.set_key(b.leaf[1], 1, "cz");
         return b.leaf[1];
     },
     1, "entry 1 'cz' is not below entry 2 'cm'"},
    {"a key out of order across leaves (equal keys, duplicates refused)",
     [](db_file &f, const base_pages &b) {
         // L1 now ends in "ea", equal to L2's first key; duplicates are refused, so L2 is named.
         f.set_key(b.leaf[1], 2, "ea");
         return b.leaf[2];
     },
     1, "first key 'ea' is not above the last key 'ea' of page"},
    {"a key below the separator of its child",
     [](db_file &f, const base_pages &b) {
         // The separator leading to L2 becomes "eb", above L2's first key "ea".
         f.set_key(b.inner[0], 2, "eb");
         return b.leaf[2];
     },
     1, "entry 0: key 'ea' is below its separator 'eb'"},
    {"a key above the next separator",
     [](db_file &f, const base_pages &b) {
         // The separator leading to L2 becomes "ck", below "cm", the last key of L1, so L1 is
         // named.
         f.set_key(b.inner[0], 2, "ck");
         return b.leaf[1];
     },
     1, "entry 2: key 'cm' is above the next separator 'ck'"},
    {"separators out of order",
     [](db_file &f, const base_pages &b) {
         // Separator 1 of I0 becomes "ez", above separator 2, "ea".
         f.set_key(b.inner[0], 1, "ez");
         return b.inner[0];
     },
     1, "separator 1 'ez' is above separator 2 'ea'"},
    {"a leaf at the wrong depth",
     [](db_file &f, const base_pages &b) {
         // Root entry 1 skips I1 and names L3 directly, putting that leaf one level higher than
         // the others.
         f.set_child(ROOT_PGNO, 1, b.leaf[3]);
         return b.leaf[3];
     },
     1, "leaf at depth 1, other leaves at depth 2"},
    {"a next_page the next page disowns",
     [](db_file &f, const base_pages &b) {
         // L0 now skips L1, whose prev_page still names L0, so L2's prev_page disagrees.
         f.set32(b.leaf[0], PH_NEXT_PAGE, b.leaf[2]);
         return b.leaf[0];
     },
     1, "which follows it, has prev_page"},
    {"a prev_page the page before disowns",
     [](db_file &f, const base_pages &b) {
         // L2 claims L0 as its predecessor while L1's next_page names L2.
         f.set32(b.leaf[2], PH_PREV_PAGE, b.leaf[0]);
         return b.leaf[2];
     },
     1, "has next_page"},
    {"a leaf chain cycle",
     [](db_file &f, const base_pages &b) {
         // The rightmost leaf links back to the leftmost, closing a cycle along the leaf level.
         f.set32(b.leaf[4], PH_NEXT_PAGE, b.leaf[0]);
         return b.leaf[4];
     },
     1, "but it is the last page of its level (depth 2)"},
    {"a root with a sibling",
     [](db_file &f, const base_pages &b) {
         // The root is alone at depth 0 and may link to no page.
         f.set32(ROOT_PGNO, PH_NEXT_PAGE, b.inner[1]);
         return ROOT_PGNO;
     },
     1, "but it is the last page of its level (depth 0)"},
    {"a child pointing back at the root",
     [](db_file &f, const base_pages &b) {
         // I0's entry 1 names the root, page 1, which is already in the tree.
         f.set_child(b.inner[0], 1, ROOT_PGNO);
         return b.inner[0];
     },
     1, "entry 1 leads back to page 1, the root"},
    {"a child pointing at its own parent",
     [](db_file &f, const base_pages &b) {
         // I0's entry 1 names I0 itself.
         f.set_child(b.inner[0], 1, b.inner[0]);
         return b.inner[0];
     },
     1, "entry 1, but already part of the tree"},
    {"a child past the end of the file",
     [](db_file &f, const base_pages &b) {
         // The base file has 16 pages, so 999 is past its end.
         f.set_child(b.inner[1], 1, 999);
         return b.inner[1];
     },
     1, "entry 1 leads to page 999, past the last page"},
    {"a chain too short for its size",
     [](db_file &f, const base_pages &b) {
         // 600 bytes need two pages; cutting the first page's link ends the chain after one.
         f.set32(b.data_chain[0], PH_NEXT_PAGE, 0);
         return b.data_chain[0];
     },
     1, "ends here, after 1 of 2 pages"},
    {"a chain too long for its size",
     [](db_file &f, const base_pages &b) {
         // The chain continues into a free page beyond what its size needs.
         f.set32(b.data_chain[1], PH_NEXT_PAGE, b.free_pages[1]);
         return b.data_chain[1];
     },
     1, "on the last page of the chain"},
    {"a chain page of another kind",
     [](db_file &f, const base_pages &b) {
         f.set32(b.data_chain[1], PH_FLAGS, PG_LEAF);
         // Emptied so the leaf passes the page check when read, leaving only its kind wrong for a
         // chain page.
         f.empty_page(b.data_chain[1]);
         return b.data_chain[1];
     },
     1, "page 2 of the chain at page"},
    {"a chain page the page check refuses",
     [](db_file &f, const base_pages &b) {
         // Flags of 0 name no page kind, so the page check refuses the page when it is read.
         f.set32(b.data_chain[1], PH_FLAGS, 0);
         return b.data_chain[1];
     },
     1, "damaged page: flags 0x0 name no page kind"},
    {"a chain named by two leaf entries",
     [](db_file &f, const base_pages &b) {
         // The data reference of "gc" in L3 now names L0's 600-byte chain, which "ab" already
         // names.
         f.set_ref(b.leaf[3], 1, b.data_chain[0], 600, true, 2);
         return b.data_chain[0];
     },
     1, "chain named by a second leaf entry"},
    {"a chain named with two sizes",
     [](db_file &f, const base_pages &b) {
         // The separator names the big key's chain with 301 bytes while the leaf entry says 300;
         // the report lands on L4.
         f.set_ref(b.inner[1], 1, b.key_chain, 301);
         return b.leaf[4];
     },
     1, "with 300 bytes, another entry with 301"},
    {"a chain shared with a separator, without PG_PRESERVE",
     [](db_file &f, const base_pages &b) {
         // The key chain is still named by the separator in I1 but has lost PG_PRESERVE.
         f.set32(b.key_chain, PH_FLAGS, PG_OVERFLOW);
         return b.key_chain;
     },
     1, "chain shared with a separator lacks PG_PRESERVE"},
    {"a data chain marked PG_PRESERVE",
     [](db_file &f, const base_pages &b) {
         f.set32(b.data_chain[0], PH_FLAGS, PG_OVERFLOW | PG_PRESERVE);
         return b.data_chain[0];
     },
     1, "data chain marked PG_PRESERVE"},
    {"PG_PRESERVE past the first page of a chain",
     [](db_file &f, const base_pages &b) {
         // Only the first page of a chain may carry the flag.
         f.set32(b.data_chain[1], PH_FLAGS, PG_OVERFLOW | PG_PRESERVE);
         return b.data_chain[1];
     },
     1, "carries PG_PRESERVE"},
    {"an item on a chain though the pair fits on the page",
     [](db_file &f, const base_pages &b) {
         // "gc" now claims 100 data bytes on a chain; 2 + 100 would fit on the page.
         f.set_ref(b.leaf[3], 1, b.small_chain, 100, true, 2);
         return b.leaf[3];
     },
     1, "entry 1: 2 + 100 bytes on overflow pages though they fit"},
    {"a pair too large to stay on the page",
     [](db_file &f, const base_pages &b) {
         // A fresh image of L0 keeps 240 data bytes on the page with "aa"; its next link is
         // restored to L1 by hand.
         page_image img(PAGE, b.leaf[0], PG_LEAF);
         img.add_leaf("aa", std::string(240, 'q'));
         img.add_leaf("ac", "3");
         pg_set_next(img.bytes.data(), b.leaf[1]);
         f.put_page(b.leaf[0], img);
         return b.leaf[0];
     },
     1, "entry 0 keeps 2 + 240 bytes on the page, over the limit of 232"},
    {"a free-list cycle",
     [](db_file &f, const base_pages &b) {
         // The second free page links back to the head, closing a cycle.
         f.set32(b.free_pages[1], PH_NEXT_PAGE, b.free_pages[0]);
         return b.free_pages[0];
     },
     1, "on the free list twice"},
    {"a free page that is also in the tree",
     [](db_file &f, const base_pages &b) {
         // The free list runs on from its last page into L2, a leaf of the tree.
         f.set32(b.free_pages[1], PH_NEXT_PAGE, b.leaf[2]);
         return b.leaf[2];
     },
     1, "on the free list after page"},
    {"a free list head outside the file",
     [](db_file &f, const base_pages &) {
         // The meta record's free-list head names page 999, past the file's 16 pages.
         f.set32(META_PGNO, META_FREE_HEAD_OFF, 999);
         return META_PGNO;
     },
     1, "free_head 999 is outside"},
    {"a damaged page header",
     [](db_file &f, const base_pages &b) {
         // A free_lower the page check refuses, inconsistent with the page's slots and free_upper.
         f.set16(b.leaf[3], PH_FREE_LOWER, 21);
         return b.leaf[3];
     },
     1, "damaged page: free_lower 21 and free_upper"},
    {"a slot outside the entry area",
     [](db_file &f, const base_pages &b) {
         // Slot 1 of L1 points at offset 100, outside the entry area.
         f.set16(b.leaf[1], PAGE_HEADER_SIZE + 2, 100);
         return b.leaf[1];
     },
     1, "damaged page: slot 1 points to 100, outside the entry area"},
    {"an entry area with a gap",
     [](db_file &f, const base_pages &b) {
         // free_upper moved down 4 bytes leaves a gap before the first entry.
         f.set16(b.leaf[1], PH_FREE_UPPER, f.get16(b.leaf[1], PH_FREE_UPPER) - 4);
         return b.leaf[1];
     },
     1, "the entry area is not packed"},
    {"two slots naming one entry",
     [](db_file &f, const base_pages &b) {
         // Slot 1 is given slot 0's offset, so one entry is named twice.
         f.set16(b.leaf[1], PAGE_HEADER_SIZE + 2, f.entry(b.leaf[1], 0));
         return b.leaf[1];
     },
     1, "damaged page: slot 1 names the entry at"},
    {"a big key of 9 bytes on the page",
     [](db_file &f, const base_pages &b) {
         // The on-page key size of L4's big-key entry becomes 9; the expected text says it must be
         // 8.
         f.set32(b.leaf[4], f.entry(b.leaf[4], 0) + ENT_KEY_SIZE, 9);
         return b.leaf[4];
     },
     1, "has a big key of 9 bytes on the page, not 8"},
    {"a page with another page's number",
     [](db_file &f, const base_pages &b) {
         // L2's page-number field names L1.
         f.set32(b.leaf[2], PH_PAGE_NO, b.leaf[1]);
         return b.leaf[2];
     },
     1, "damaged page: it says it is page"},
    {"an extra flag on a tree page",
     [](db_file &f, const base_pages &b) {
         f.set32(b.leaf[2], PH_FLAGS, PG_LEAF | PG_PRESERVE);
         return b.leaf[2];
     },
     1, "a tree page carries PG_LEAF or PG_INTERNAL alone"},
    {"a record-number page in the tree",
     [](db_file &f, const base_pages &b) {
         // PG_RLEAF is a page kind of a record-number tree, which has no place in this tree.
         f.set32(b.leaf[2], PH_FLAGS, PG_RLEAF);
         return b.leaf[2];
     },
     1, "a page of a record-number tree"},
    {"an empty leaf that is not the root",
     [](db_file &f, const base_pages &b) {
         // L2 keeps its links but loses all entries.
         f.empty_page(b.leaf[2]);
         return b.leaf[2];
     },
     1, "empty leaf"},
    {"an internal page without entries",
     [](db_file &f, const base_pages &b) {
         f.empty_page(b.inner[1]);
         return b.inner[1];
     },
     1, "internal page without entries"},
    {"a leaked page (sound)",
     [](db_file &f, const base_pages &b) {
         // The free list ends after its head, so the second free page, still an initialised leaf,
         // is in no structure: a leak, not a fault.
         f.set32(b.free_pages[0], PH_NEXT_PAGE, 0);
         return b.free_pages[1];
     },
     0, "in no structure: leaf page"},
    {"a broken orphaned chain leaks (sound)",
     [](db_file &f, const base_pages &b) {
         // Without PG_PRESERVE the orphan chain is no longer accepted as preserved and its page is
         // reported as leaked.
         f.set32(b.orphan, PH_FLAGS, PG_OVERFLOW);
         return b.orphan;
     },
     0, "in no structure: overflow page"},
    {"a key chain keeping PG_PRESERVE after its separator went (sound)",
     [](db_file &f, const base_pages &b) {
         // The separator names the orphan chain and the shared chain is named only by its leaf
         // entry yet keeps PG_PRESERVE; both are allowed, so nothing is reported.
         f.set_ref(b.inner[1], 1, b.orphan, static_cast<uint32_t>(big_key.size()));
         return 0u;
     },
     0, ""},
};

// Run once per byte order; dir_ holds the files of one test.
class VerifyFiles : public testing::TestWithParam<int> {
  protected:
    scratch_dir dir_;
};

TEST_P(VerifyFiles, NamesEachFault) {
    const std::string base = dir_.file("base.db");
    // The base file is built once; each case damages a fresh copy of its bytes.
    const base_pages b = build_base(base, GetParam());
    const page_bytes sound = read_file(base);
    for (const damage_case &c : damage_cases) {
        SCOPED_TRACE(c.fault);
        db_file f(sound);
        const uint32_t page = c.damage(f, b);
        const std::string path = dir_.file("damaged.db");
        // Each case overwrites the same damaged file path.
        write_pages(path, {f.bytes});
        outcome o = verify_file(path);
        EXPECT_EQ(o.result, c.result) << o.lines();
        // The stats count every problem the callback received.
        EXPECT_EQ(o.st.problems, o.problems.size());
        // Result 1 requires a problem line about the returned page; result 0 with a text requires
        // a leak line; result 0 without one requires no leaks.
        if (c.result == 1) {
            EXPECT_TRUE(outcome::names(o.problems, page, c.says))
                << "no line about page " << page << " saying \"" << c.says << "\":\n"
                << o.lines();
        } else if (*c.says != '\0') {
            EXPECT_TRUE(outcome::names(o.leaks, page, c.says)) << o.lines();
            EXPECT_EQ(o.st.leaked_pages, o.leaks.size());
        } else {
            EXPECT_TRUE(o.leaks.empty()) << o.lines();
        }
    }
}

// Faults in different structures of one file are all reported, each once.
TEST_P(VerifyFiles, GoesOnPastEachFault) {
    const std::string base = dir_.file("base.db");
    const base_pages b = build_base(base, GetParam());
    db_file f(read_file(base));
    const char *faults[] = {"a key out of order in a page", "a damaged page header",
                            "a chain too short for its size", "a free-list cycle"};
    std::vector<std::pair<uint32_t, const char *>> expected;
    for (const char *fault : faults) {
        // Applies the named cases one after another to the same bytes, keeping the page and text
        // each should produce.
        for (const damage_case &c : damage_cases)
            if (std::string(c.fault) == fault) expected.emplace_back(c.damage(f, b), c.says);
    }
    ASSERT_EQ(expected.size(), 4u);
    const std::string path = dir_.file("damaged.db");
    write_pages(path, {f.bytes});
    outcome o = verify_file(path);
    EXPECT_EQ(o.result, 1);
    for (const auto &[page, says] : expected)
        EXPECT_TRUE(outcome::names(o.problems, page, says)) << page << ": " << says << "\n"
                                                            << o.lines();
    // Exactly four lines: each fault once, with no line caused by another.
    EXPECT_EQ(o.problems.size(), 4u) << o.lines();
}

// What the verifier counts on the sound base file, the records it hands out,
// and that it leaves no page pinned.
TEST_P(VerifyFiles, CountsASoundFile) {
    const std::string path = dir_.file("base.db");
    build_base(path, GetParam());
    btree_params p{};
    db_handle *db = access_open(path.c_str(), O_RDONLY, 0, ACCESS_BTREE, &p);
    ASSERT_NE(db, nullptr);
    std::string aa = "aa";
    db_item k{aa.data(), 2}, d{};
    ASSERT_EQ(db->get(db, &k, &d, 0), 0);  // keeps a leaf pinned
    outcome o = verify_handle(db);
    // After verification no page is left pinned by it; the leaf the get pinned must have been
    // released by the get itself.
    for (uint32_t page = 0; page < o.st.page_count; page++)
        EXPECT_FALSE(mpool_is_pinned(tree_of(db)->pool, page)) << page;
    ASSERT_EQ(db->close(db), 0);

    ASSERT_EQ(o.result, 0) << o.lines();
    EXPECT_TRUE(o.leaks.empty());
    const verify_stats &s = o.st;
    EXPECT_EQ(s.page_size, PAGE);
    EXPECT_EQ(s.byte_order, GetParam());
    // 16 pages: meta, root, two inner, five leaves, four chain pages (two for "ab", one for "gc",
    // one for the key), one orphan and two free pages.
    EXPECT_EQ(s.page_count, 16u);
    EXPECT_EQ(s.file_bytes, 16u * PAGE);
    EXPECT_EQ(s.depth, 3u);
    EXPECT_EQ(s.leaf_pages, 5u);
    EXPECT_EQ(s.internal_pages, 3u);
    // Only chain pages the tree names count here: 2 + 1 + 1 = 4; the orphan page is counted apart.
    EXPECT_EQ(s.overflow_pages, 4u);
    EXPECT_EQ(s.preserved_chains, 1u);
    EXPECT_EQ(s.orphan_chains, 1u);
    EXPECT_EQ(s.orphan_pages, 1u);
    EXPECT_EQ(s.free_pages, 2u);
    EXPECT_EQ(s.leaked_pages, 0u);
    // 3 + 3 + 3 + 3 + 2 = 14 records.
    EXPECT_EQ(s.records, 14u);
    EXPECT_EQ(s.big_keys, 1u);
    EXPECT_EQ(s.big_data, 2u);
    // 13 two-letter keys plus the 300-byte big key.
    EXPECT_EQ(s.key_bytes, 13u * 2 + big_key.size());
    // 12 one-byte data items plus the 600 and 300 bytes on chains.
    EXPECT_EQ(s.data_bytes, 12u + 600 + 300);
    // Capacity is each page's body past its header: 5 leaves and 3 internal pages of 512-byte
    // pages.
    EXPECT_EQ(s.leaf_capacity, 5u * (PAGE - PAGE_HEADER_SIZE));
    EXPECT_EQ(s.internal_capacity, 3u * (PAGE - PAGE_HEADER_SIZE));
    EXPECT_GT(s.leaf_used, 0u);
    EXPECT_LT(s.leaf_used, s.leaf_capacity);
    EXPECT_GT(s.internal_used, 0u);
    // The last progress call reports every page done.
    EXPECT_EQ(o.last_done, s.page_count);
    EXPECT_EQ(o.last_total, s.page_count);

    ASSERT_EQ(o.records.size(), s.records);
    // Records arrive in strictly rising key order: aa, ab, ..., gc at index 10, the big key at 12,
    // zz last.
    for (size_t i = 1; i < o.records.size(); i++)
        EXPECT_LT(o.records[i - 1].first, o.records[i].first);
    EXPECT_EQ(o.records[1], std::make_pair(std::string("ab"), std::string(600, 'd')));
    EXPECT_EQ(o.records[10].second, std::string(300, 'h'));
    EXPECT_EQ(o.records[12].first, big_key);
}

// Pages a test changed in the pool are checked as they stand there, not as
// the file (or the page check on reading) has them.
TEST(Verify, ChecksPagesAsThePoolHoldsThem) {
    scratch_dir dir;
    const std::string path = dir.file("pool.db");
    const base_pages b = build_base(path, 0);
    btree_params p{};
    p.cache_size = 64 * PAGE;  // nothing is evicted, so nothing is written
    db_handle *db = access_open(path.c_str(), O_RDONLY, 0, ACCESS_BTREE, &p);
    ASSERT_NE(db, nullptr);
    btree_state *t = tree_of(db);
    uint8_t *pg = mpool_fetch(t->pool, b.leaf[1]);
    ASSERT_NE(pg, nullptr);
    // Slot 1 of L1 changed only in the pool, never written to the file.
    pg_set_slot(pg, 1, 100);
    mpool_release(t->pool, pg, BUF_DIRTY);
    pg = mpool_fetch(t->pool, b.leaf[2]);
    ASSERT_NE(pg, nullptr);
    ent_key(pg_entry(pg, 2))[1] = 'a';  // "em" becomes "ea", equal to the key before it
    mpool_release(t->pool, pg, BUF_DIRTY);
    outcome o = verify_handle(db);
    EXPECT_EQ(o.result, 1);
    EXPECT_TRUE(outcome::names(o.problems, b.leaf[1], "damaged page: slot 1 points to 100"))
        << o.lines();
    EXPECT_TRUE(outcome::names(o.problems, b.leaf[2], "entry 1 'ec' is not below entry 2 'ea'"))
        << o.lines();
    ASSERT_EQ(db->close(db), 0);  // read-only: the file itself stays sound
    // Reopening reads the file, which the read-only handle never wrote.
    EXPECT_EQ(verify_file(path).result, 0);
}

// A read the system refuses is no damage of the file: the verifier fails.
TEST(Verify, FailsWhenTheSystemRefusesARead) {
    scratch_dir dir;
    const std::string path = dir.file("eio.db");
    build_base(path, 0);
    fault_file_ops faults;
    btree_params p{};
    p.fops = faults.table();
    db_handle *db = access_open(path.c_str(), O_RDONLY, 0, ACCESS_BTREE, &p);
    ASSERT_NE(db, nullptr);
    // The read a few past those the open already made fails, so the fault falls inside
    // verification.
    faults.fail_pread_at = faults.preads + 4;
    outcome o = verify_handle(db);
    // A refused read is returned as failure with errno set, not turned into a damage report.
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(o.problems.empty()) << o.lines();
    EXPECT_EQ(db->close(db), 0);
}

// What sound trees may hold: equal keys on both sides of a leaf boundary
// (duplicates allowed), separators equal to keys, and entry 0 of an internal
// page with a left sibling naming a key its child is below (deletions can
// leave it so); an empty root leaf.
TEST(Verify, AcceptsWhatSoundTreesMayHold) {
    scratch_dir dir;
    btree_params p{};
    p.flags = PARAM_ALLOW_DUPS;
    p.page_size = PAGE;
    db_handle *db =
        access_open(dir.file("dups.db").c_str(), O_RDWR | O_CREAT, 0600, ACCESS_BTREE, &p);
    ASSERT_NE(db, nullptr);
    // A newly created file is an empty root leaf, accepted at depth 1.
    outcome empty = verify_handle(db);
    EXPECT_EQ(empty.result, 0) << empty.lines();
    EXPECT_EQ(empty.st.depth, 1u);
    EXPECT_EQ(empty.st.records, 0u);

    // Entry 0 of the leftmost inner page says "zzz", "m" repeats within and across leaves, and
    // I1's entry 0 says "q" above its child's "p" and "pp".
    tb_build(tree_of(db),
             tb_inner({{"", tb_inner({{"zzz", tb_leaf({R("a", "1"), R("m", "2"), R("m", "3")})},
                                      {"m", tb_leaf({R("m", "4"), R("m", "5")})}})},
                       {"p", tb_inner({{"q", tb_leaf({R("p", "6"), R("pp", "7")})},
                                       {"r", tb_leaf({R("r", "8")})}})}}));
    outcome o = verify_handle(db);
    EXPECT_EQ(o.result, 0) << o.lines();
    EXPECT_EQ(o.st.depth, 3u);
    EXPECT_EQ(o.st.records, 8u);
    ASSERT_EQ(o.records.size(), 8u);
    // Data "1" to "8" were written in tree order, so equal keys come back in the order they were
    // built.
    for (size_t i = 0; i < o.records.size(); i++)
        EXPECT_EQ(o.records[i].second, std::to_string(i + 1));
    ASSERT_EQ(db->close(db), 0);
}

// A file with many problems: every one is reported once and counted (what
// to list is the caller's business).
TEST(Verify, ReportsEveryProblem) {
    scratch_dir dir;
    btree_params p{};
    p.flags = PARAM_ALLOW_DUPS;
    p.page_size = PAGE;
    p.cache_size = 64 * PAGE;
    db_handle *db =
        access_open(dir.file("many.db").c_str(), O_RDWR | O_CREAT, 0600, ACCESS_BTREE, &p);
    ASSERT_NE(db, nullptr);
    std::vector<std::pair<std::string, tb_node>> leaves;
    // 31 leaves, each holding only keys that start with its own separator letter.
    for (char j = 'A'; j < 'A' + 31; j++) {
        std::vector<tb_record> recs;  // 34 keys in descending order, within the separators
        // Descending order leaves 33 adjacent pairs out of order in each 34-key leaf.
        for (int i = 34; i > 0; i--)
            recs.push_back(R(std::string{j, static_cast<char>('0' + i)}, ""));
        leaves.emplace_back(std::string(1, j), tb_leaf(recs));
    }
    tb_build(tree_of(db), tb_inner(std::move(leaves)));
    outcome o = verify_handle(db);
    EXPECT_EQ(o.result, 1);
    // 31 × 33 problems, every one reported with no cap.
    EXPECT_EQ(o.problems.size(), 31u * 33);
    EXPECT_EQ(o.st.problems, 31u * 33);
    EXPECT_EQ(o.st.records, 31u * 34);
    ASSERT_EQ(db->close(db), 0);
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, VerifyFiles,
                         testing::Values(BYTE_ORDER_LITTLE, BYTE_ORDER_BIG),
                         [](const testing::TestParamInfo<int> &i) {
                             // Test names show the byte order.
                             return i.param == BYTE_ORDER_LITTLE ? std::string("little")
                                                                 : std::string("big");
                         });

// ---- The meta record ----

struct meta_case {
    const char *fault;
    // Edits the meta record before the file is cut to file_size.
    void (*damage)(page_bytes &record);
    uint64_t file_size;
    int result;
    const char *says;
};

// 20 bytes is short of the 24-byte record; 100 bytes holds the record but no whole page, which the
// open takes as an empty tree; damaged files are still opened, refused ones are not.
const meta_case meta_cases[] = {
    {"a sound record", [](page_bytes &) {}, 2 * PAGE, VERIFY_META_SOUND, ""},
    {"a file shorter than the record", [](page_bytes &) {}, 20, VERIFY_META_REFUSED,
     "the file has 20 bytes, fewer than the 24 of the meta record"},
    {"a bad magic number", [](page_bytes &r) { std::memcpy(r.data(), "ABCD", 4); }, 2 * PAGE,
     VERIFY_META_REFUSED, "are not the magic number of a database file"},
    {"another version", [](page_bytes &r) { store32(r.data() + META_VERSION_OFF, 2); }, 2 * PAGE,
     VERIFY_META_REFUSED, "format version 2, not 3"},
    {"an odd page size", [](page_bytes &r) { store32(r.data() + META_PAGE_SIZE_OFF, 513); },
     2 * PAGE, VERIFY_META_REFUSED, "page size 513 is not"},
    {"a page size too small", [](page_bytes &r) { store32(r.data() + META_PAGE_SIZE_OFF, 256); },
     2 * PAGE, VERIFY_META_REFUSED, "page size 256 is not"},
    {"a page size too large", [](page_bytes &r) { store32(r.data() + META_PAGE_SIZE_OFF, 131072); },
     2 * PAGE, VERIFY_META_REFUSED, "page size 131072 is not"},
    {"unknown meta flags", [](page_bytes &r) { store32(r.data() + META_FLAGS_OFF, 0x21); },
     2 * PAGE, VERIFY_META_REFUSED, "meta flags 0x21 carry bits outside 0xa0"},
    {"a record without a whole page (an empty tree to the open)", [](page_bytes &) {}, 100,
     VERIFY_META_SOUND, ""},
    {"a file of one page", [](page_bytes &) {}, PAGE, VERIFY_META_DAMAGED,
     "fewer than the two 512-byte pages"},
    {"bytes after the last page", [](page_bytes &) {}, 3 * PAGE + 100, VERIFY_META_DAMAGED,
     "100 bytes after the last whole 512-byte page"},
};

// Each fault in either byte order, and the files the open takes as an empty
// tree; what the open makes of the same file agrees (refused with EINVAL, or
// opened).
TEST(VerifyMeta, JudgesTheRecordAsTheOpenDoes) {
    scratch_dir dir;
    const std::string path = dir.file("meta.db");
    for (bool other_order : {false, true}) {
        for (const meta_case &c : meta_cases) {
            SCOPED_TRACE(std::string(c.fault) + (other_order ? ", other byte order" : ""));
            // meta_image is built in host order; file_order swaps it for the other-order run.
            page_image meta = meta_image(PAGE);
            c.damage(meta.bytes);
            page_bytes file = other_order ? meta.file_order() : meta.bytes;
            // resize cuts the record short or pads with zero bytes up to the case's file size.
            file.resize(c.file_size);
            // With an empty expected text the find always matches, so only the result is checked
            // for those cases.
            char why[200] = "untouched";
            int order = 0;
            EXPECT_EQ(btree_verify_meta(file.data(), c.file_size, why, sizeof why, &order),
                      c.result);
            EXPECT_NE(std::string(why).find(c.says), std::string::npos) << "why: " << why;
            if (c.result != VERIFY_META_REFUSED) {
                const int host = host_byte_order();
                // The byte order reported is the file's: the host's when written natively,
                // otherwise the other of the two.
                EXPECT_EQ(order, other_order ? BYTE_ORDER_LITTLE + BYTE_ORDER_BIG - host : host);
            }
            write_pages(path, {file});
            btree_params p{};
            db_handle *db = access_open(path.c_str(), O_RDONLY, 0, ACCESS_BTREE, &p);
            // A refused record makes the open fail with EINVAL; any other outcome opens.
            if (c.result == VERIFY_META_REFUSED) {
                EXPECT_EQ(db, nullptr);
                EXPECT_EQ(errno, EINVAL);
            } else {
                ASSERT_NE(db, nullptr) << std::strerror(errno);
                EXPECT_EQ(db->close(db), 0);
            }
        }
    }
    // An empty file is an empty tree to the open, of the host's order.
    char why[200] = "untouched";
    int order = 0;
    // A null record of size 0 stands for an empty file.
    EXPECT_EQ(btree_verify_meta(nullptr, 0, why, sizeof why, &order), VERIFY_META_SOUND);
    EXPECT_STREQ(why, "");
    EXPECT_EQ(order, host_byte_order());
}

}  // namespace
