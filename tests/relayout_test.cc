// The copy of a tree built by inserts into a file in key order, made at the
// close of a replacement opened with PARAM_RELAYOUT.
//
// Each input of the table is inserted, in a seeded random order, into two
// replacements that differ only in that flag, in both byte orders. The two
// files must hold the same tree: the same records through full cursor walks
// both ways and through the record layer's scan of every record (hidden ones
// too, as dump reads them), both sound to the verifier, and page for page the
// same shape and bytes but for page numbers and the links that name pages,
// chains shared where the plain file shares them. The copy must hold only
// the tree, its leaves in key order and mostly adjacent. The same later
// inserts (an append of duplicate and new keys) must then leave the same tree
// in both. Failures during the copy or after it leave the file before the run,
// and the close can be tried again.
//
// Seeds are fixed per input; ZELKOV_RELAYOUT_SEED overrides them for replay,
// and every failure names the seed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "btree/btree_int.h"
#include "btree/relayout.h"
#include "tests/support/fault_file_ops.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tree_check.h"
#include "tests/support/tree_fixture.h"
#include "tests/support/tree_pages.h"
#include "util/dbop.h"

namespace {

using record_vec = std::vector<record>;

std::string number(uint64_t i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08llu", static_cast<unsigned long long>(i));
    return buf;
}

// ---- Inputs (records as the record layer stores them: text with its NUL) ----

std::string text(std::string s) {
    s.push_back('\0');
    return s;
}

record_vec few_records(std::mt19937_64 &) {
    return {{text("b"), text("b 1")}, {text("a"), text("a 1")}, {text("c"), text("c 1")}};
}

// Items too big for a leaf even in a tree of one page: chains under the root.
record_vec one_leaf_with_chains(std::mt19937_64 &) {
    return {{text("k1"), text(std::string(3000, 'x'))},
            {text("k2"), text("small")},
            {text(std::string(2100, 'K')), text(std::string(9000, 'y'))}};
}

record_vec three_levels(std::mt19937_64 &rng) {
    record_vec v;
    for (int i = 0; i < 3000; i++)
        v.push_back({text(number(rng() % 100000)), text("data " + std::to_string(i))});
    return v;
}

// Keys longer than a 512-byte page keeps on a leaf: every key on a chain, so
// separators share the chains of the leaf entries they were taken from.
record_vec big_keys(std::mt19937_64 &rng) {
    record_vec v;
    for (int i = 0; i < 400; i++) {
        std::string k = number(rng() % 5000) + std::string(250 + rng() % 300, 'k');
        v.push_back({text(k), text("d" + std::to_string(i))});
    }
    return v;
}

// Chains longer than the run of pages the copy holds back, between leaves.
record_vec long_chains(std::mt19937_64 &rng) {
    record_vec v;
    for (int i = 0; i < 120; i++) {
        const size_t n = i % 3 == 0 ? 20000 + rng() % 5000 : 10 + rng() % 40;
        v.push_back(
            {text(number(rng() % 1000)), text(std::string(n, static_cast<char>('a' + i % 26)))});
    }
    return v;
}

// Few keys, many records each, some with data on chains.
record_vec duplicates(std::mt19937_64 &rng) {
    record_vec v;
    for (int i = 0; i < 2000; i++) {
        const std::string k = "dup" + std::to_string(rng() % 20);
        v.push_back(
            {text(k), text(k + " " + std::string(i % 50 == 0 ? 300 : 5, 'v') + std::to_string(i))});
    }
    return v;
}

// Many records of a few big keys: runs of equal separators on chains.
record_vec duplicate_big_keys(std::mt19937_64 &rng) {
    record_vec v;
    for (int i = 0; i < 3000; i++)
        v.push_back(
            {text(std::string(260, static_cast<char>('a' + rng() % 4))), text(std::to_string(i))});
    return v;
}

// Big keys stored again and again in a tree without duplicates: each store
// replaces the record and its chain, while the separators keep theirs.
record_vec replaced_big_keys(std::mt19937_64 &rng) {
    record_vec v;
    for (int i = 0; i < 5000; i++)
        v.push_back({text(number(rng() % 1000) + std::string(260, 'k')), text(std::to_string(i))});
    return v;
}

// Hidden records (a key beginning with a blank) among visible ones.
record_vec hidden_records(std::mt19937_64 &rng) {
    record_vec v;
    for (int i = 0; i < 1500; i++) {
        const std::string k = (i % 3 == 0 ? " " : "") + number(rng() % 3000);
        v.push_back({text(k), text(k + " line " + std::to_string(i))});
    }
    return v;
}

record_vec no_records(std::mt19937_64 &) { return {}; }

struct relayout_case {
    const char *name;
    record_vec (*records)(std::mt19937_64 &);
    uint32_t page_size;
    bool dups;
    uint64_t seed;
};

const relayout_case CASES[] = {
    {"one page", few_records, 512, true, 1},
    {"one leaf with chains", one_leaf_with_chains, 4096, true, 2},
    {"three levels", three_levels, 512, true, 3},
    {"three levels, no duplicates", three_levels, 512, false, 4},
    {"big keys", big_keys, 512, true, 5},
    {"big keys replaced", replaced_big_keys, 512, false, 12},
    {"long chains", long_chains, 512, true, 6},
    {"duplicates", duplicates, 512, true, 7},
    {"duplicate big keys", duplicate_big_keys, 512, true, 11},
    {"hidden records", hidden_records, 1024, true, 8},
    {"4 KiB pages", three_levels, 4096, true, 9},
    {"no records", no_records, 512, true, 10},
};

uint64_t seed_for(const relayout_case &c) {
    const char *s = std::getenv("ZELKOV_RELAYOUT_SEED");
    return s != nullptr ? std::strtoull(s, nullptr, 10) : c.seed;
}

// ---- Building and reading ----

btree_params params_for(const relayout_case &c, int order, bool relayout) {
    btree_params p{};
    p.flags = PARAM_REPLACE | (c.dups ? PARAM_ALLOW_DUPS : 0) | (relayout ? PARAM_RELAYOUT : 0);
    p.page_size = c.page_size;
    p.byte_order = order;
    p.cache_size = 16 * c.page_size;  // a small pool writes pages back during the build
    p.lock_wait = LOCK_WAIT_NONE;
    return p;
}

// Puts `records` in their order into the handle; true when every put worked.
bool put_all(db_handle *db, const record_vec &records) {
    for (const record &r : records) {
        db_item k = as_item(r.key), d = as_item(r.data);
        if (db->put(db, &k, &d, 0) < 0) return false;
    }
    return true;
}

// Builds the replacement of `path` from `records` as the close leaves it.
void build(const std::string &path, const btree_params &p, const record_vec &records) {
    db_handle *db = access_open(path.c_str(), O_RDWR | O_CREAT, 0600, ACCESS_BTREE, &p);
    ASSERT_NE(db, nullptr) << std::strerror(errno);
    EXPECT_TRUE(put_all(db, records)) << std::strerror(errno);
    ASSERT_EQ(db->close(db), 0) << std::strerror(errno);
}

// Opens `path` read-write or read-only, as written.
db_handle *open_db(const std::string &path, int flags = O_RDONLY) {
    btree_params p{};
    p.lock_wait = LOCK_WAIT_NONE;
    db_handle *db = access_open(path.c_str(), flags, 0, ACCESS_BTREE, &p);
    EXPECT_NE(db, nullptr) << path << ": " << std::strerror(errno);
    return db;
}

// Every record through the cursor, forward or backward.
record_vec cursor_walk(db_handle *db, bool forward) {
    record_vec out;
    db_item k{}, d{};
    for (int rc = db->sequence(db, &k, &d, forward ? OP_FIRST : OP_LAST); rc == 0;
         rc = db->sequence(db, &k, &d, forward ? OP_NEXT : OP_PREV)) {
        out.push_back({std::string(static_cast<char *>(k.data), k.size),
                       std::string(static_cast<char *>(d.data), d.size)});
    }
    return out;
}

// Every line the record layer's scan of all records gives (what dump writes).
std::vector<std::string> scan_all(const std::string &path) {
    dbop_settings s;
    s.lock_wait = LOCK_WAIT_NONE;
    std::vector<std::string> out;
    dbop_handle *h = dbop_open(path.c_str(), DBOP_MODE_READ, 0, 0, &s);
    EXPECT_NE(h, nullptr);
    if (h == nullptr) return out;
    for (const char *data = dbop_first(h, nullptr, nullptr, DBOP_SCAN_HIDDEN); data != nullptr;
         data = dbop_next(h))
        out.push_back(std::string(dbop_last_key(h)) + "|" + data);
    dbop_close(h);
    return out;
}

std::string file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// ---- The two trees side by side ----

// A page copy with every page number in it cleared, its neighbour links
// reduced to whether they are set, and the bytes that hold nothing (the free
// space and the padding of entries on a page with slots, the end of a chain's
// last page from `used` on) cleared: a new page keeps what its buffer held.
std::vector<uint8_t> unnumbered(std::vector<uint8_t> pg, size_t used = 0) {
    uint8_t *p = pg.data();
    pg_set_page_no(p, 0);
    pg_set_prev(p, pg_prev(p) != 0);
    pg_set_next(p, pg_next(p) != 0);
    const uint32_t kind = pg_kind(p);
    if (kind != PG_LEAF && kind != PG_INTERNAL) {
        if (used != 0) std::fill(pg.begin() + static_cast<long>(used), pg.end(), 0);
        return pg;
    }
    std::fill(p + pg_free_lower(p), p + std::min<size_t>(pg_free_upper(p), pg.size()), 0);
    for (unsigned i = 0; i < pg_entry_count(p); i++) {
        uint8_t *e = pg_entry(p, i);
        // The padding to the entry's 4-byte grid.
        const uint32_t stored =
            ENT_KEY + ent_key_size(e) + (kind == PG_LEAF ? ent_data_size(e) : 0);
        const uint64_t size = kind == PG_LEAF ? leaf_entry_size(ent_key_size(e), ent_data_size(e))
                                              : internal_entry_size(ent_key_size(e));
        std::fill(e + stored, e + size, 0);
        if (kind == PG_INTERNAL) ent_set_child(e, 0);
        if (ent_flags(e) & ENTRY_BIGKEY) oref_store(ent_key(e), 0, oref_total_size(ent_key(e)));
        if (kind == PG_LEAF && (ent_flags(e) & ENTRY_BIGDATA))
            oref_store(ent_data(e), 0, oref_total_size(ent_data(e)));
    }
    return pg;
}

// The offset of the first byte where two pages differ, or -1.
long first_difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    auto m = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return m.first == a.end() && m.second == b.end() ? -1 : m.first - a.begin();
}

// Walks the plain tree and the copied one together from the root, failing the
// test where they differ.
struct tree_pair {
    btree_state *plain;
    btree_state *copy;
    std::map<uint32_t, uint32_t> chain_to_copy;  // first pages, plain -> copy
    std::map<uint32_t, uint32_t> chain_from_copy;
    uint32_t pages = 0;  // pages of the copied tree met, chains included

    void same_chain(const uint8_t *plain_ref, const uint8_t *copy_ref) {
        uint32_t a = oref_first_page(plain_ref), b = oref_first_page(copy_ref);
        ASSERT_EQ(oref_total_size(plain_ref), oref_total_size(copy_ref));
        // A chain shared in the plain tree is one chain in the copy, and a
        // copy stands for one chain of the plain tree.
        auto [from, new_b] = chain_from_copy.emplace(b, a);
        ASSERT_EQ(from->second, a) << "copied chain " << b;
        auto [to, new_a] = chain_to_copy.emplace(a, b);
        ASSERT_EQ(to->second, b) << "plain chain " << a;
        if (!new_a) return;
        uint32_t remaining = oref_total_size(plain_ref);
        const uint32_t payload = plain->page_size - PAGE_HEADER_SIZE;
        do {
            std::vector<uint8_t> pa = tb_page(plain, a), pb = tb_page(copy, b);
            ASSERT_EQ(pg_page_no(pb.data()), b);
            pages++;
            const size_t used = PAGE_HEADER_SIZE + std::min(remaining, payload);
            ASSERT_EQ(first_difference(unnumbered(pa, used), unnumbered(pb, used)), -1)
                << "chain page " << a << " / " << b;
            a = pg_next(pa.data());
            b = pg_next(pb.data());
            remaining -= std::min(remaining, payload);
        } while (remaining != 0);
    }

    void same_subtree(uint32_t a, uint32_t b) {
        std::vector<uint8_t> pa = tb_page(plain, a), pb = tb_page(copy, b);
        ASSERT_EQ(pg_page_no(pb.data()), b);
        pages++;
        ASSERT_EQ(first_difference(unnumbered(pa), unnumbered(pb)), -1)
            << "page " << a << " / " << b;
        const bool leaf = pg_is_leaf(pa.data());
        for (unsigned i = 0; i < pg_entry_count(pa.data()); i++) {
            const uint8_t *ea = pg_entry(pa.data(), i), *eb = pg_entry(pb.data(), i);
            if (ent_flags(ea) & ENTRY_BIGKEY) same_chain(ent_key(ea), ent_key(eb));
            if (leaf && (ent_flags(ea) & ENTRY_BIGDATA)) same_chain(ent_data(ea), ent_data(eb));
            if (!leaf) same_subtree(ent_child(ea), ent_child(eb));
            if (testing::Test::HasFatalFailure()) return;
        }
    }
};

// The page numbers of the leaves along the leaf chain, leftmost first.
std::vector<uint32_t> leaf_pages(btree_state *t) {
    uint32_t no = ROOT_PGNO;
    for (std::vector<uint8_t> pg = tb_page(t, no); pg_kind(pg.data()) == PG_INTERNAL;
         pg = tb_page(t, no))
        no = ent_child(pg_entry(pg.data(), 0));
    std::vector<uint32_t> out;
    while (no != INVALID_PGNO && out.size() <= mpool_page_count(t->pool)) {
        out.push_back(no);
        no = pg_next(tb_page(t, no).data());
    }
    return out;
}

// Compares the plain file and the copy: records, soundness and shape; and
// when `fresh` from the close of the copy, its layout.
void expect_same_tree(const std::string &plain_path, const std::string &copy_path, bool fresh) {
    EXPECT_EQ(scan_all(plain_path), scan_all(copy_path));
    db_handle *plain = open_db(plain_path), *copy = open_db(copy_path);
    ASSERT_TRUE(plain != nullptr && copy != nullptr);
    EXPECT_EQ(cursor_walk(plain, true), cursor_walk(copy, true));
    EXPECT_EQ(cursor_walk(plain, false), cursor_walk(copy, false));
    tree_stats sp, sc;
    EXPECT_TRUE(tree_is_sound(plain, &sp));
    EXPECT_TRUE(tree_is_sound(copy, &sc));  // also: no page outside the tree
    EXPECT_EQ(sp.records, sc.records);
    EXPECT_EQ(sp.depth, sc.depth);
    EXPECT_EQ(sc.preserved_chains, sp.preserved_chains);

    tree_pair pair{tree_of(plain), tree_of(copy), {}, {}};
    pair.same_subtree(ROOT_PGNO, ROOT_PGNO);
    if (!fresh) {
        plain->close(plain);
        copy->close(copy);
        return;
    }
    EXPECT_EQ(sc.free_pages, 0u);
    EXPECT_EQ(pair.pages + 1, mpool_page_count(tree_of(copy)->pool)) << "pages besides the tree";

    // Leaves in key order, one after the other but where a leaf's chains or
    // a finished parent come between.
    const std::vector<uint32_t> leaves = leaf_pages(tree_of(copy));
    unsigned gaps = 0;
    for (size_t i = 1; i < leaves.size(); i++) {
        EXPECT_GT(leaves[i], leaves[i - 1]);
        gaps += leaves[i] != leaves[i - 1] + 1;
    }
    EXPECT_LE(gaps, sc.internal_pages + sc.overflow_pages);
    if (sc.overflow_pages == 0 && sc.depth > 1) {
        EXPECT_EQ(leaves.front(), ROOT_PGNO + 1);
    }
    plain->close(plain);
    copy->close(copy);
}

class Relayout : public ::testing::TestWithParam<relayout_case> {
  protected:
    scratch_dir dir_;
};

TEST_P(Relayout, HoldsTheTreeOfAPlainBuildInKeyOrder) {
    const relayout_case &c = GetParam();
    const uint64_t seed = seed_for(c);
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (int order : {BYTE_ORDER_LITTLE, BYTE_ORDER_BIG}) {
        SCOPED_TRACE(order == BYTE_ORDER_LITTLE ? "little-endian" : "big-endian");
        std::mt19937_64 rng(seed);
        const record_vec records = c.records(rng);
        const std::string plain = dir_.file("plain"), copy = dir_.file("copy");
        build(plain, params_for(c, order, false), records);
        build(copy, params_for(c, order, true), records);
        if (records.empty()) {
            // Nothing stored: both go in as the empty file.
            EXPECT_EQ(file_bytes(plain), "");
            EXPECT_EQ(file_bytes(copy), "");
            continue;
        }
        expect_same_tree(plain, copy, true);
        if (HasFatalFailure()) return;

        // A later append puts duplicates where it puts them in the plain file.
        record_vec later;
        for (size_t i = 0; i < records.size(); i += 3)
            later.push_back({records[i].key, text("later " + std::to_string(i))});
        later.push_back({text("new key"), text("new")});
        for (const std::string &path : {plain, copy}) {
            db_handle *db = open_db(path, O_RDWR);
            ASSERT_NE(db, nullptr);
            EXPECT_TRUE(put_all(db, later));
            ASSERT_EQ(db->close(db), 0);
        }
        expect_same_tree(plain, copy, false);
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, Relayout, ::testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<relayout_case> &info) {
                             std::string n = info.param.name;
                             for (char &ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// The cases cover what they are named for.
TEST(RelayoutCases, ReachTheShapesTheyNameInThePlainTree) {
    scratch_dir dir;
    struct want {
        const char *name;
        uint32_t depth_at_least;
        bool preserved;
        bool overflow;
    };
    const want wants[] = {
        {"one page", 1, false, false},     {"one leaf with chains", 1, false, true},
        {"three levels", 3, false, false}, {"big keys", 3, true, true},
        {"long chains", 2, false, true},
    };
    for (const want &w : wants) {
        SCOPED_TRACE(w.name);
        const relayout_case *c =
            std::find_if(std::begin(CASES), std::end(CASES),
                         [&](const relayout_case &x) { return std::string(x.name) == w.name; });
        ASSERT_NE(c, std::end(CASES));
        std::mt19937_64 rng(c->seed);
        build(dir.file("db"), params_for(*c, BYTE_ORDER_LITTLE, false), c->records(rng));
        db_handle *db = open_db(dir.file("db"));
        ASSERT_NE(db, nullptr);
        tree_stats s;
        EXPECT_TRUE(tree_is_sound(db, &s));
        EXPECT_GE(s.depth, w.depth_at_least);
        EXPECT_EQ(s.depth == 1, w.depth_at_least == 1);
        EXPECT_EQ(s.preserved_chains > 0, w.preserved);
        EXPECT_EQ(s.overflow_pages > 0, w.overflow);
        db->close(db);
    }
}

// ---- The record layer's create ----

TEST(RelayoutCreate, ACreateOfTheRecordLayerIsCopiedAndALoadIsNot) {
    scratch_dir dir;
    dbop_settings s;
    s.lock_wait = LOCK_WAIT_NONE;
    std::mt19937_64 rng(11);
    std::vector<std::string> keys;
    for (int i = 0; i < 3000; i++) keys.push_back(number(rng() % 100000));

    dbop_handle *h =
        dbop_open(dir.file("put").c_str(), DBOP_MODE_CREATE, 0644, DBOP_ALLOW_DUPS, &s);
    ASSERT_NE(h, nullptr);
    for (const std::string &k : keys) dbop_put(h, k.c_str(), (k + " data").c_str());
    dbop_close(h);

    std::sort(keys.begin(), keys.end());
    h = dbop_open(dir.file("load").c_str(), DBOP_MODE_CREATE, 0644, DBOP_ALLOW_DUPS, &s);
    ASSERT_NE(h, nullptr);
    dbop_load_begin(h);
    for (const std::string &k : keys)
        EXPECT_TRUE(dbop_load_put(h, k.c_str(), (k + " data").c_str()));
    dbop_load_end(h);
    dbop_close(h);

    EXPECT_EQ(scan_all(dir.file("put")), scan_all(dir.file("load")));
    for (const char *name : {"put", "load"}) {
        SCOPED_TRACE(name);
        db_handle *db = open_db(dir.file(name));
        ASSERT_NE(db, nullptr);
        EXPECT_TRUE(tree_is_sound(db));
        const std::vector<uint32_t> leaves = leaf_pages(tree_of(db));
        ASSERT_GT(leaves.size(), 10u);
        EXPECT_TRUE(std::is_sorted(leaves.begin(), leaves.end()));
        db->close(db);
    }
}

// ---- Failures ----

// Input in key order leaves the leaves in order, but for a few steps back
// where a leaf split between equal keys: the close finds so from the
// internal pages and makes no copy (the file is the one a build without the
// copy leaves); input in no order is copied.
TEST(RelayoutCreate, LeavesMostlyInOrderAreNotCopied) {
    scratch_dir dir;
    std::mt19937_64 rng(5);
    auto by_key = [](record_vec v) {
        std::stable_sort(v.begin(), v.end(),
                         [](const record &a, const record &b) { return a.key < b.key; });
        return v;
    };
    record_vec shuffled = three_levels(rng);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    // Many records to a key: equal keys go in before their elders, so
    // leaves split between them.
    record_vec crowded;
    for (int i = 0; i < 3000; i++)
        crowded.push_back({text(number(i / 30)), text("data " + std::to_string(i))});
    struct {
        const char *name;
        record_vec records;
        bool back_steps;  // the leaves step back somewhere
        bool copied;
    } rows[] = {
        {"in key order", by_key(three_levels(rng)), false, false},
        {"in key order, thirty records a key", crowded, true, false},
        {"in no order", shuffled, true, true},
    };
    relayout_case c{};
    c.page_size = 512;
    c.dups = true;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        build(dir.file("plain"), params_for(c, host_byte_order(), false), row.records);
        db_handle *db = open_db(dir.file("plain"));
        ASSERT_NE(db, nullptr);
        const std::vector<uint32_t> leaves = leaf_pages(tree_of(db));
        size_t back = 0;
        for (size_t i = 1; i < leaves.size(); i++) back += leaves[i] < leaves[i - 1];
        EXPECT_EQ(back > 0, row.back_steps) << back << " of " << leaves.size();
        EXPECT_EQ(btree_leaves_in_order(tree_of(db)), !row.copied);
        db->close(db);
        build(dir.file("copy"), params_for(c, host_byte_order(), true), row.records);
        EXPECT_EQ(file_bytes(dir.file("copy")) != file_bytes(dir.file("plain")), row.copied);
    }
}

// A database of a few records the runs below would replace.
std::string old_database(const std::string &path) {
    relayout_case c{"old", few_records, 512, true, 1};
    std::mt19937_64 rng(1);
    build(path, params_for(c, BYTE_ORDER_LITTLE, false), c.records(rng));
    return file_bytes(path);
}

// The names in `dir` other than the database and its log.
std::vector<std::string> strays(const scratch_dir &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.path.c_str());
    EXPECT_NE(d, nullptr);
    for (dirent *e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != ".." && n != "db" && n != "db-wal") out.push_back(n);
    }
    if (d != nullptr) closedir(d);
    return out;
}

// Writes fail from the close on: first during the copy (the new file's
// pages), then only the commit's fsync after it. Each time the close fails,
// the old database stays as it was, and once the disk works again the close
// tried again puts the copy in place.
TEST(RelayoutFailure, AFailedCloseLeavesTheOldDatabaseAndCanBeTriedAgain) {
    for (bool in_copy : {true, false}) {
        SCOPED_TRACE(in_copy ? "a write of the copy fails" : "the commit's fsync fails");
        scratch_dir dir;
        const std::string path = dir.file("db");
        const std::string before = old_database(path);
        ASSERT_FALSE(before.empty());

        fault_file_ops faults;
        relayout_case c{"new", three_levels, 512, true, 3};
        btree_params p = params_for(c, BYTE_ORDER_LITTLE, true);
        p.fops = faults.table();
        std::mt19937_64 rng(3);
        const record_vec records = c.records(rng);
        db_handle *db = access_open(path.c_str(), O_RDWR | O_CREAT, 0644, ACCESS_BTREE, &p);
        ASSERT_NE(db, nullptr);
        ASSERT_TRUE(put_all(db, records));
        if (in_copy) {
            faults.fail_pwrite_at = faults.pwrites + 1;
            faults.fail_later_pwrites = true;
        } else {
            faults.fail_fsync = true;
        }
        ASSERT_EQ(db->close(db), -1);
        EXPECT_EQ(file_bytes(path), before);
        faults.fail_pwrite_at = 0;
        faults.fail_later_pwrites = false;
        faults.fail_fsync = false;
        ASSERT_EQ(db->close(db), 0) << std::strerror(errno);
        EXPECT_EQ(strays(dir), std::vector<std::string>{});

        db = open_db(path);
        ASSERT_NE(db, nullptr);
        tree_stats s;
        EXPECT_TRUE(tree_is_sound(db, &s));
        EXPECT_EQ(s.records, records.size());
        const std::vector<uint32_t> leaves = leaf_pages(tree_of(db));
        EXPECT_TRUE(std::is_sorted(leaves.begin(), leaves.end()));
        db->close(db);
    }
}

}  // namespace
