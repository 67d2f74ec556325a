// Bulk loading of an empty tree from records in key order.
//
// Each input of the table is loaded, the tree closed and opened again, and
// then checked: the structural checker, the records along the leaf chain and
// through full cursor walks both ways against the input, every key by get and
// by OP_CURSOR (which must land on the first of its equal records, in input
// order), every page but the last of each level full (the entry that starts
// the next page did not fit), and leaves adjacent in the file except where
// other pages were allocated between them. Then batches of puts and removes
// run on the loaded tree against a std::multimap, the checker after each.
//
// Seeds are fixed per input; ZELKOV_BULK_SEED overrides them for replay, and
// every failure names the seed.
#include "btree/bulk_load.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fault_file_ops.h"
#include "tests/support/tree_fixture.h"
#include "tests/support/tree_pages.h"

namespace {

using record_vec = std::vector<record>;

std::string number(uint64_t i, int width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llu", width, static_cast<unsigned long long>(i));
    return buf;
}

// Bytes from a few letters, so keys share prefixes and separators get shortened.
std::string letters(std::mt19937_64 &rng, size_t n) {
    std::string s(n, 'a');
    for (auto &c : s) c = static_cast<char>('a' + rng() % 4);
    return s;
}

// Sorts by key only: records of equal keys keep their order.
record_vec sorted(record_vec v) {
    std::stable_sort(v.begin(), v.end(),
                     [](const record &a, const record &b) { return a.key < b.key; });
    return v;
}

// ---- Inputs ----

record_vec no_records(uint32_t) { return {}; }

record_vec one_record(uint32_t) { return {{"k", "v"}}; }

// Six entries of 80 bytes (8-byte key, 60-byte data) and their slots take
// exactly the 492 bytes of a 512-byte leaf.
record_vec full_leaf(uint32_t) {
    record_vec v;
    for (int i = 0; i < 6; ++i) v.push_back({"key" + number(i, 5), std::string(60, 'd')});
    return v;
}

record_vec full_leaf_and_one(uint32_t ps) {
    record_vec v = full_leaf(ps);
    v.push_back({"key99999", "x"});
    return v;
}

// Lines like the tool's: a numbered key and a line that starts with it.
record_vec lines(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    record_vec v;
    uint64_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        k += 1 + rng() % 20;
        std::string key = "key" + number(k, 9);
        v.push_back({key, key + " " + letters(rng, 20 + rng() % 60)});
    }
    return v;
}

record_vec few_lines(uint32_t) { return lines(300, 1); }
record_vec many_lines(uint32_t) { return lines(6000, 2); }
record_vec lines_4096(uint32_t) { return lines(20000, 3); }
record_vec lines_65536(uint32_t) { return lines(40000, 4); }

// Long runs of one key: a 120-byte key whose separators fill internal pages
// three to a page, a short key, and distinct keys around them.
record_vec equal_runs(uint32_t) {
    record_vec v;
    for (int i = 0; i < 30; ++i) v.push_back({"a" + number(i, 3), "before"});
    const std::string long_key = "m" + std::string(119, 'q');
    for (int i = 0; i < 1500; ++i) v.push_back({long_key, "#" + number(i, 5)});
    for (int i = 0; i < 400; ++i) v.push_back({"n", "#" + number(i, 5)});
    for (int i = 0; i < 30; ++i) v.push_back({"z" + number(i, 3), "after"});
    return v;
}

// Keys and data of every size class around the page's overflow limit: runs of
// big keys start leaves (their separators share the chains), big data,
// pairs that move the data and then the key, equal big keys.
record_vec big_items(uint32_t ps) {
    const uint32_t ovfl = ovfl_size_for(ps, 2);
    std::mt19937_64 rng(ps);
    const size_t n = ps >= 65536 ? 150 : 400;
    auto size = [&](uint32_t small_max) -> size_t {
        const uint64_t r = rng() % 10;
        if (r < 6) return 1 + rng() % small_max;
        if (r < 8) return ovfl - 20 + rng() % 40;
        return ovfl + 1 + rng() % (2 * ovfl);
    };
    record_vec v;
    for (size_t i = 0; i < n; ++i) {
        std::string key = letters(rng, size(30));
        if (!v.empty() && rng() % 8 == 0) key = v.back().key;  // equal keys, big ones too
        v.push_back({key, number(i, 4) + letters(rng, size(60))});
    }
    return sorted(v);
}

struct load_case {
    const char *name;
    uint32_t page_size;
    record_vec (*make)(uint32_t page_size);
    uint32_t min_depth;
    uint64_t seed;
};

const load_case cases[] = {
    {"empty", 512, no_records, 1, 1},
    {"one_record", 512, one_record, 1, 2},
    {"one_full_leaf", 512, full_leaf, 1, 3},
    {"full_leaf_and_one", 512, full_leaf_and_one, 2, 4},
    {"many_leaves", 512, few_lines, 2, 5},
    {"four_levels", 512, many_lines, 4, 6},
    {"equal_keys_across_pages", 512, equal_runs, 4, 7},
    {"big_items_512", 512, big_items, 2, 8},
    {"big_items_4096", 4096, big_items, 2, 9},
    {"lines_4096", 4096, lines_4096, 2, 10},
    {"big_items_65536", 65536, big_items, 1, 11},
    {"lines_65536", 65536, lines_65536, 2, 12},
};

using load_param = std::tuple<load_case, int>;

std::string param_name(const testing::TestParamInfo<load_param> &info) {
    return std::string(std::get<0>(info.param).name) +
           (std::get<1>(info.param) == BYTE_ORDER_LITTLE ? "_le" : "_be");
}

uint64_t seed_for(uint64_t fixed) {
    const char *env = std::getenv("ZELKOV_BULK_SEED");
    return env != nullptr && *env != '\0' ? std::strtoull(env, nullptr, 0) : fixed;
}

// ---- Fixture ----

class BulkLoad : public TreeFixture {
  protected:
    fault_file_ops faults_;  // outlives the handle, which TearDown closes

    void open_with(uint32_t page_size, int byte_order, bool dups = true, file_ops *fops = nullptr) {
        if (db_ != nullptr) {
            ASSERT_EQ(0, db_->close(db_));
        }
        btree_params p{};
        p.flags = dups ? PARAM_ALLOW_DUPS : 0;
        p.page_size = page_size;
        p.cache_size = 500000;
        p.byte_order = byte_order;
        p.fops = fops;
        db_ = access_open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600, ACCESS_BTREE, &p);
        ASSERT_NE(nullptr, db_) << std::strerror(errno);
    }

    // Loads `recs`, each of which must be stored; the loader is abandoned on
    // the first failure.
    void load(const record_vec &recs) {
        bulk_loader *b = nullptr;
        ASSERT_EQ(0, bulk_load_begin(db_, &b)) << std::strerror(errno);
        for (size_t i = 0; i < recs.size(); ++i) {
            db_item k = as_item(recs[i].key), d = as_item(recs[i].data);
            const int rc = bulk_load_add(b, &k, &d);
            if (rc != 0) {
                bulk_load_abandon(b);
                FAIL() << "record " << i << ": " << rc << " " << std::strerror(errno);
            }
        }
        ASSERT_EQ(0, bulk_load_finish(b)) << std::strerror(errno);
        EXPECT_EQ(0, stray_pins());
        // The loader held one page per level: the pool never grew past its budget.
        EXPECT_LE(t()->pool->buffer_count, t()->pool->max_buffers);
    }

    // Page numbers of each level, root level first, along the sibling links.
    std::vector<std::vector<uint32_t>> levels() {
        std::vector<std::vector<uint32_t>> out;
        const uint32_t limit = mpool_page_count(t()->pool);
        for (uint32_t first = ROOT_PGNO;;) {
            std::vector<uint32_t> level;
            for (uint32_t no = first; no != INVALID_PGNO && level.size() <= limit;) {
                level.push_back(no);
                no = pg_next(tb_page(t(), no).data());
            }
            out.push_back(level);
            const std::vector<uint8_t> pg = tb_page(t(), first);
            if (pg_is_leaf(pg.data()) || out.size() > PARENT_STACK_SIZE) return out;
            first = ent_child(pg_entry(pg.data(), 0));
        }
    }

    // Every page with a right neighbour is full: the neighbour's entry 0 did
    // not fit beside its entries. Leaves follow each other in the file but
    // where pages of other kinds came between them.
    void expect_filled(const tree_stats &stats) {
        const auto lv = levels();
        for (size_t l = 0; l < lv.size(); ++l) {
            for (size_t i = 0; i + 1 < lv[l].size(); ++i) {
                const std::vector<uint8_t> a = tb_page(t(), lv[l][i]);
                const std::vector<uint8_t> b = tb_page(t(), lv[l][i + 1]);
                EXPECT_LT(pg_free_space(a.data()), pg_entry_size(b.data(), 0) + 2)
                    << "level " << l << " page " << lv[l][i];
            }
        }
        const std::vector<uint32_t> &leaves = lv.back();
        uint32_t breaks = 0;
        for (size_t i = 0; i + 1 < leaves.size(); ++i) breaks += leaves[i + 1] != leaves[i] + 1;
        EXPECT_LE(breaks, stats.internal_pages + stats.overflow_pages);
    }

    // The loaded tree holds exactly `want`, in order, by every way of reading.
    void expect_holds(const record_vec &want) {
        EXPECT_EQ(want, records());

        record_vec walk;
        record r;
        for (int rc = seq(OP_FIRST, &r); rc == 0; rc = seq(OP_NEXT, &r)) walk.push_back(r);
        EXPECT_EQ(want, walk);
        walk.clear();
        for (int rc = seq(OP_LAST, &r); rc == 0; rc = seq(OP_PREV, &r)) walk.push_back(r);
        std::reverse(walk.begin(), walk.end());
        EXPECT_EQ(want, walk);

        std::map<std::string, std::set<std::string>> data_of;
        for (const record &w : want) data_of[w.key].insert(w.data);
        for (size_t i = 0; i < want.size(); ++i) {
            if (i > 0 && want[i].key == want[i - 1].key) continue;
            std::string d;
            ASSERT_EQ(0, get(want[i].key, &d)) << want[i];
            EXPECT_EQ(1u, data_of[want[i].key].count(d)) << want[i];
            if (want[i].key.empty()) continue;  // OP_CURSOR refuses an empty key
            ASSERT_EQ(0, seq(OP_CURSOR, &r, want[i].key)) << want[i];
            EXPECT_EQ(want[i], r);
        }
    }

    // Batches of random puts and removes, checked against a model after each.
    void mixed_batches(const record_vec &loaded, uint64_t seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937_64 rng(seed);
        std::multimap<std::string, std::string> model;
        std::vector<std::string> keys{"", "a", "zzz"};
        for (const record &r : loaded) {
            model.emplace(r.key, r.data);
            if (keys.empty() || keys.back() != r.key) keys.push_back(r.key);
        }
        const uint32_t ovfl = t()->ovfl_size;
        uint32_t serial = 0;
        for (int batch = 0; batch < 4; ++batch) {
            for (int op = 0; op < 150; ++op) {
                std::string key = keys[rng() % keys.size()];
                if (rng() % 3 == 0) key = key.substr(0, rng() % (key.size() + 1)) + "~";
                if (rng() % 10 < 6) {
                    std::string data = number(++serial, 6);
                    if (rng() % 10 == 0) data += std::string(ovfl + rng() % ovfl, 'b');
                    put(key, data);
                    model.emplace(key, data);
                } else {
                    const int want = model.erase(key) != 0 ? 0 : 1;
                    ASSERT_EQ(want, remove(key)) << key;
                }
            }
            ASSERT_TRUE(tree_is_sound(db_)) << "batch " << batch << "\n" << tree_dump(db_);
            std::vector<record> got = records(), expect;
            for (const auto &[k, d] : model) expect.push_back({k, d});
            auto by_pair = [](const record &a, const record &b) {
                return std::tie(a.key, a.data) < std::tie(b.key, b.data);
            };
            std::sort(got.begin(), got.end(), by_pair);
            std::sort(expect.begin(), expect.end(), by_pair);
            ASSERT_EQ(expect, got) << "batch " << batch;
        }
    }
};

class BulkLoadInput : public BulkLoad, public testing::WithParamInterface<load_param> {};

TEST_P(BulkLoadInput, TreeHoldsTheInputAndBehavesAsBuiltByPuts) {
    const load_case &c = std::get<0>(GetParam());
    const int order = std::get<1>(GetParam());
    const record_vec input = c.make(c.page_size);
    ASSERT_NO_FATAL_FAILURE(open_with(c.page_size, order));
    ASSERT_NO_FATAL_FAILURE(load(input));
    ASSERT_TRUE(tree_is_sound(db_));

    // Through the file: the pages come back through the byte-order conversion.
    ASSERT_NO_FATAL_FAILURE(reopen());
    ASSERT_EQ(c.page_size, t()->page_size);
    tree_stats stats;
    ASSERT_TRUE(tree_is_sound(db_, &stats)) << tree_dump(db_);
    EXPECT_EQ(input.size(), stats.records);
    EXPECT_GE(stats.depth, c.min_depth);
    EXPECT_EQ(0u, stats.free_pages);
    EXPECT_EQ(0u, stats.orphan_pages);
    EXPECT_EQ(0u, t()->free_head);
    struct stat st;
    ASSERT_EQ(0, ::stat(path_.c_str(), &st));
    EXPECT_EQ(uint64_t{stats.page_count} * c.page_size, static_cast<uint64_t>(st.st_size));
    if (input.size() <= 1) {
        EXPECT_EQ(2u, stats.page_count);
    }

    ASSERT_NO_FATAL_FAILURE(expect_filled(stats));
    ASSERT_NO_FATAL_FAILURE(expect_holds(input));
    ASSERT_NO_FATAL_FAILURE(mixed_batches(input, seed_for(c.seed)));
}

INSTANTIATE_TEST_SUITE_P(Inputs, BulkLoadInput,
                         testing::Combine(testing::ValuesIn(cases),
                                          testing::Values(BYTE_ORDER_LITTLE, BYTE_ORDER_BIG)),
                         param_name);

// A key before the previous one is refused with 1 and changes nothing; the
// load goes on and the tree holds what was accepted. In a tree that refuses
// duplicates an equal key is refused the same way.
TEST_F(BulkLoad, KeyOutOfOrderIsRefusedAndTheLoadGoesOn) {
    for (bool dups : {true, false}) {
        SCOPED_TRACE(dups ? "duplicates allowed" : "duplicates refused");
        ASSERT_NO_FATAL_FAILURE(open_with(512, 0, dups));
        const record_vec base = lines(100, 20);
        record_vec want;
        bulk_loader *b = nullptr;
        ASSERT_EQ(0, bulk_load_begin(db_, &b));
        for (const record &r : base) {
            db_item k = as_item(r.key), d = as_item(r.data);
            ASSERT_EQ(0, bulk_load_add(b, &k, &d));
            want.push_back(r);
            // Refused: a smaller key, and a prefix of the last one.
            for (const std::string &bad :
                 {std::string("key0"), r.key.substr(0, r.key.size() - 1)}) {
                db_item bk = as_item(bad);
                ASSERT_EQ(1, bulk_load_add(b, &bk, &d)) << bad;
            }
            const std::string again = "again";
            db_item same = as_item(r.key), other = as_item(again);
            ASSERT_EQ(dups ? 0 : 1, bulk_load_add(b, &same, &other));
            if (dups) want.push_back({r.key, "again"});
        }
        ASSERT_EQ(0, bulk_load_finish(b));
        ASSERT_TRUE(tree_is_sound(db_));
        ASSERT_NO_FATAL_FAILURE(expect_holds(want));
        db_->close(db_);
        db_ = nullptr;
    }
}

// Only a writable tree that never held a record can be loaded; a handle cut
// off by a given-up load cannot start another.
TEST_F(BulkLoad, BeginRefusesATreeThatIsNotEmptyAndWritable) {
    bulk_loader *b = nullptr;
    ASSERT_NO_FATAL_FAILURE(open_with(512, 0));
    put("k", "v");
    errno = 0;
    EXPECT_EQ(-1, bulk_load_begin(db_, &b));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(nullptr, b);

    // A tree that held records and lost them has pages beyond the root.
    for (int i = 0; i < 40; ++i) put("key" + number(i, 3), std::string(50, 'd'));
    for (int i = 0; i < 40; ++i) EXPECT_EQ(0, remove("key" + number(i, 3)));
    EXPECT_EQ(0, remove("k"));
    EXPECT_EQ(-1, bulk_load_begin(db_, &b));
    EXPECT_EQ(EINVAL, errno);

    ASSERT_EQ(0, db_->close(db_));
    btree_params p{};
    db_ = access_open(path_.c_str(), O_RDONLY, 0, ACCESS_BTREE, &p);
    ASSERT_NE(nullptr, db_);
    EXPECT_EQ(-1, bulk_load_begin(db_, &b));
    EXPECT_EQ(EINVAL, errno);

    // Abandoning cuts the handle off: no operation, no second load.
    ASSERT_NO_FATAL_FAILURE(open_with(512, 0));
    ASSERT_EQ(0, bulk_load_begin(db_, &b));
    bulk_load_abandon(b);
    EXPECT_EQ(-1, get("k"));
    EXPECT_EQ(-1, bulk_load_begin(db_, &b));
    EXPECT_EQ(EINVAL, errno);
}

// A page write that fails while the pool makes room for a new page fails the
// add with the write's error; the load cannot go on, finish reports the same
// error, and the handle is cut off.
TEST_F(BulkLoad, FailingWriteFailsTheLoad) {
    fault_file_ops &faults = faults_;
    ASSERT_NO_FATAL_FAILURE(open_with(512, 0, true, faults.table()));
    faults.fail_pwrite_at = faults.pwrites + 1;
    faults.pwrite_errno = ENOSPC;
    const record_vec input = lines(8000, 30);  // more pages than the pool holds
    bulk_loader *b = nullptr;
    ASSERT_EQ(0, bulk_load_begin(db_, &b));
    int rc = 0;
    size_t i = 0;
    for (; i < input.size() && rc == 0; ++i) {
        db_item k = as_item(input[i].key), d = as_item(input[i].data);
        rc = bulk_load_add(b, &k, &d);
    }
    ASSERT_EQ(-1, rc) << "no write failed";
    EXPECT_EQ(ENOSPC, errno);
    const std::string last_key = "zzz";
    db_item k = as_item(last_key), d = as_item(last_key);
    errno = 0;
    EXPECT_EQ(-1, bulk_load_add(b, &k, &d));
    EXPECT_EQ(ENOSPC, errno);
    errno = 0;
    EXPECT_EQ(-1, bulk_load_finish(b));
    EXPECT_EQ(ENOSPC, errno);
    EXPECT_EQ(-1, get(input[0].key));
    faults.fail_pwrite_at = 0;
}

}  // namespace
