// Deletion by key: entries closing up their page, equal keys spread over
// several leaves, leaves and internal pages leaving the tree, the root turning
// back into an empty leaf, overflow chains going to the free list, and a
// failure in the middle of a deletion.
#include <algorithm>
#include <cstdio>
#include <random>
#include <set>

#include "tests/support/tree_check.h"
#include "tests/support/tree_fixture.h"
#include "tests/support/tree_pages.h"

namespace {

using leaves = std::vector<std::vector<std::string>>;

tb_record R(const std::string &k, const std::string &d) { return {k, d}; }

class DeleteTest : public TreeFixture {
  protected:
    void SetUp() override {
        TreeFixture::SetUp();
        open_tree();
    }

    // Asserts that page 1 is an empty leaf with nothing but PG_LEAF in its flags.
    void expect_empty_root() {
        std::vector<uint8_t> root = tb_page(t(), ROOT_PGNO);
        EXPECT_EQ(ROOT_PGNO, pg_page_no(root.data()));
        EXPECT_EQ(PG_LEAF, pg_flags(root.data()));
        EXPECT_EQ(PAGE_HEADER_SIZE, pg_free_lower(root.data()));
        EXPECT_EQ(t()->page_size, pg_free_upper(root.data()));
        EXPECT_EQ(INVALID_PGNO, pg_prev(root.data()));
        EXPECT_EQ(INVALID_PGNO, pg_next(root.data()));
    }

    bool on_free_list(uint32_t page) {
        std::vector<uint32_t> fl = tb_free_list(t());
        return std::find(fl.begin(), fl.end(), page) != fl.end();
    }
};

TEST_F(DeleteTest, KeyStoredOnceClosesUpItsLeaf) {
    put("apple", "1");
    put("banana", "a longer record of banana");
    put("cherry", "333");
    put("damson", "4444");
    std::vector<uint8_t> before = tb_page(t(), ROOT_PGNO);
    const uint8_t *b = before.data();
    ASSERT_EQ(PG_LEAF, pg_kind(b));
    ASSERT_EQ(4, pg_entry_count(b));
    const uint32_t gone = pg_entry_size(b, 1);

    t()->flags &= ~TREE_MODIFIED;
    EXPECT_EQ(0, remove("banana"));
    EXPECT_TRUE(t()->flags & TREE_MODIFIED);

    std::vector<uint8_t> after = tb_page(t(), ROOT_PGNO);
    const uint8_t *a = after.data();
    EXPECT_EQ(pg_free_upper(b) + gone, pg_free_upper(a));
    EXPECT_EQ(pg_free_lower(b) - 2, pg_free_lower(a));
    ASSERT_EQ(3, pg_entry_count(a));
    // The remaining entries keep their order and their bytes.
    const unsigned was[] = {0, 2, 3};
    for (unsigned i = 0; i < 3; ++i) {
        const uint32_t size = pg_entry_size(b, was[i]);
        ASSERT_EQ(size, pg_entry_size(a, i));
        EXPECT_EQ(0, std::memcmp(pg_entry(b, was[i]), pg_entry(a, i),
                                 9 + ent_key_size(pg_entry(b, was[i])) +
                                     ent_data_size(pg_entry(b, was[i]))))
            << "entry " << i;
    }
    // The entry area is packed again: no gap between free_upper and the page end.
    uint32_t total = 0;
    for (unsigned i = 0; i < 3; ++i) total += pg_entry_size(a, i);
    EXPECT_EQ(t()->page_size - total, pg_free_upper(a));

    EXPECT_EQ((std::vector<record>{{"apple", "1"}, {"cherry", "333"}, {"damson", "4444"}}),
              records());
    EXPECT_EQ(1, get("banana"));
}

// Hand-built trees where the key to delete lies on several leaves, sometimes
// behind a separator that routes the search to the neighbouring leaf.
struct key_case {
    const char *name;
    tb_node tree;
    std::string key;
    leaves after;                            // leaf keys afterwards
    std::vector<std::pair<int, int>> freed;  // (level, position) of pages that must be freed
};

std::vector<key_case> key_cases() {
    std::vector<key_case> v;
    v.push_back({"three leaves, the middle one holding only the key",
                 tb_inner({{"", tb_leaf({R("a", "a"), R("b", "b"), R("k", "k1")})},
                           {"k", tb_leaf({R("k", "k2"), R("k", "k3"), R("k", "k4")})},
                           {"k", tb_leaf({R("k", "k5"), R("k", "k6"), R("m", "m")})}}),
                 "k",
                 {{"a", "b"}, {"m"}},
                 {{1, 1}}});
    v.push_back({"leaf reached through a probe of the left neighbour",
                 tb_inner({{"", tb_leaf({R("a", "a"), R("b", "b")})},
                           {"c", tb_leaf({R("k", "k1"), R("k", "k2")})},
                           {"k", tb_leaf({R("m", "m"), R("n", "n")})}}),
                 "k",
                 {{"a", "b"}, {"m", "n"}},
                 {{1, 1}}});
    v.push_back({"probe across parents",
                 tb_inner({{"", tb_inner({{"", tb_leaf({R("a", "a")})},
                                          {"c", tb_leaf({R("k", "k1"), R("k", "k2")})}})},
                           {"k", tb_inner({{"k", tb_leaf({R("m", "m")})},
                                           {"n", tb_leaf({R("n", "n")})}})}}),
                 "k",
                 {{"a"}, {"m"}, {"n"}},
                 {{2, 1}}});
    v.push_back({"key filling a whole subtree",
                 tb_inner({{"", tb_inner({{"", tb_leaf({R("a", "a")})}})},
                           {"k", tb_inner({{"k", tb_leaf({R("k", "k1"), R("k", "k2")})},
                                           {"k", tb_leaf({R("k", "k3")})}})},
                           {"m", tb_inner({{"m", tb_leaf({R("m", "m")})}})}}),
                 "k",
                 {{"a"}, {"m"}},
                 {{1, 1}, {2, 1}, {2, 2}}});
    const std::string big(300, 'k');
    v.push_back({"big key on three leaves",
                 tb_inner({{"", tb_leaf({R("a", "a"), R(big, "k1")})},
                           {big, tb_leaf({R(big, "k2")})},
                           {big, tb_leaf({R(big, "k3"), R("z", "z")})}}),
                 big,
                 {{"a"}, {"z"}},
                 {{1, 1}}});
    v.push_back({"key on one leaf of several",
                 tb_inner({{"", tb_leaf({R("a", "a"), R("b", "b")})},
                           {"c", tb_leaf({R("c", "c"), R("k", "k1"), R("k", "k2"), R("m", "m")})},
                           {"n", tb_leaf({R("n", "n")})}}),
                 "k",
                 {{"a", "b"}, {"c", "m"}, {"n"}},
                 {}});
    return v;
}

TEST_F(DeleteTest, EveryEqualRecordGoesAndEmptiedPagesAreFreed) {
    for (const key_case &c : key_cases()) {
        SCOPED_TRACE(c.name);
        fresh();
        std::vector<std::vector<uint32_t>> pages = tb_build(t(), c.tree);
        ASSERT_TRUE(tree_is_sound(db_));

        EXPECT_EQ(0, remove(c.key));
        EXPECT_EQ(c.after, tb_leaf_keys(t()));
        for (auto [level, pos] : c.freed)
            EXPECT_TRUE(on_free_list(pages[level][pos])) << "page " << pages[level][pos];
        EXPECT_TRUE(tree_is_sound(db_));
        EXPECT_EQ(1, get(c.key));
        EXPECT_EQ(1, remove(c.key));

        // The file agrees with the pool after a close.
        reopen();
        EXPECT_EQ(c.after, tb_leaf_keys(t()));
        EXPECT_TRUE(tree_is_sound(db_));
    }
}

// Trees emptied record by record, in several orders: the last deletion leaves
// page 1 an empty leaf and every other page on the free list.
TEST_F(DeleteTest, EmptiedTreeLeavesAnEmptyRootLeaf) {
    struct shape {
        const char *name;
        tb_node tree;
        std::vector<std::string> order;
    };
    const std::vector<shape> shapes = {
        {"one leaf", tb_leaf({R("k", "v")}), {"k"}},
        {"two levels",
         tb_inner({{"", tb_leaf({R("a", "1"), R("b", "2")})}, {"m", tb_leaf({R("m", "3")})}}),
         {"m", "b", "a"}},
        {"two levels, left leaf last",
         tb_inner({{"", tb_leaf({R("a", "1")})}, {"m", tb_leaf({R("m", "2"), R("n", "3")})}}),
         {"a", "n", "m"}},
        {"three levels",
         tb_inner(
             {{"", tb_inner({{"", tb_leaf({R("a", "1")})}, {"c", tb_leaf({R("c", "2")})}})},
              {"m", tb_inner({{"m", tb_leaf({R("m", "3")})}, {"x", tb_leaf({R("x", "4")})}})}}),
         {"c", "x", "a", "m"}},
    };
    for (const shape &s : shapes) {
        SCOPED_TRACE(s.name);
        fresh();
        tb_build(t(), s.tree);
        for (const std::string &k : s.order) {
            EXPECT_EQ(0, remove(k)) << k;
            EXPECT_TRUE(tree_is_sound(db_)) << "after " << k;
        }
        expect_empty_root();
        EXPECT_EQ(mpool_page_count(t()->pool) - 2, tb_free_list(t()).size());
        EXPECT_EQ(1, get(s.order.back()));
        EXPECT_EQ(1, seq(OP_FIRST));
    }
}

TEST_F(DeleteTest, EmptyingATreeBuiltByPut) {
    // Keys stored through put, several times each, removed in a shuffled order.
    const unsigned seed = 20240611;
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<std::string> keys;
    for (int i = 0; i < 120; ++i) {
        char k[16];
        std::snprintf(k, sizeof k, "key%03d", i);
        keys.push_back(k);
        for (int j = 0; j <= i % 3; ++j)
            put(k, std::string(20 + (i * 7) % 60, static_cast<char>('a' + j)));
    }
    ASSERT_TRUE(tree_is_sound(db_));
    ASSERT_EQ(PG_INTERNAL, pg_kind(tb_page(t(), ROOT_PGNO).data()))
        << "the tree should have several levels";
    std::shuffle(keys.begin(), keys.end(), rng);
    for (size_t i = 0; i < keys.size(); ++i) {
        ASSERT_EQ(0, remove(keys[i])) << keys[i];
        ASSERT_EQ(1, get(keys[i])) << keys[i];
        if (i % 10 == 0) {
            ASSERT_TRUE(tree_is_sound(db_)) << "after " << keys[i];
        }
    }
    expect_empty_root();
    EXPECT_TRUE(tree_is_sound(db_));
    EXPECT_EQ(mpool_page_count(t()->pool) - 2, tb_free_list(t()).size());

    // Freed pages serve new records before the file grows.
    const uint32_t pages = mpool_page_count(t()->pool);
    for (int i = 0; i < 40; ++i) put("again" + std::to_string(i), std::string(50, 'x'));
    EXPECT_EQ(pages, mpool_page_count(t()->pool));
    EXPECT_TRUE(tree_is_sound(db_));
}

TEST_F(DeleteTest, AbsentKeyChangesNothing) {
    const std::vector<std::string> absent = {"", "0", "bb", "b", "c", "zz", std::string(300, 'q')};
    // On an empty tree, then on a tree of several leaves.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "empty tree" : "several leaves");
        if (round == 1) {
            for (int i = 0; i < 60; ++i)
                put(i % 2 ? "ba" : "bc", std::string(30, static_cast<char>('0' + i % 10)));
            put(std::string(300, 'p'), "big");
        }
        ASSERT_EQ(0, db_->sync(db_, 0));
        ASSERT_FALSE(t()->flags & TREE_MODIFIED);
        const std::vector<record> before = records();
        const std::vector<uint32_t> free_before = tb_free_list(t());
        for (const std::string &k : absent) {
            EXPECT_EQ(1, remove(k)) << k;
            EXPECT_FALSE(t()->flags & TREE_MODIFIED) << k;
        }
        EXPECT_EQ(before, records());
        EXPECT_EQ(free_before, tb_free_list(t()));
    }
}

TEST_F(DeleteTest, RefusedCalls) {
    put("k", "v");
    db_item K = as_item("k");
    errno = 0;
    EXPECT_EQ(-1, db_->remove(db_, &K, OP_NEXT));
    EXPECT_EQ(EINVAL, errno);
    errno = 0;
    EXPECT_EQ(-1, db_->remove(db_, &K, OP_CURSOR));  // cursor never placed
    EXPECT_EQ(EINVAL, errno);
    ASSERT_EQ(0, db_->close(db_));

    btree_params p{};
    p.page_size = 512;
    db_ = access_open(path_.c_str(), O_RDONLY, 0, ACCESS_BTREE, &p);
    ASSERT_NE(nullptr, db_);
    errno = 0;
    EXPECT_EQ(-1, db_->remove(db_, &K, 0));
    EXPECT_EQ(EPERM, errno);
    EXPECT_EQ(0, get("k"));
}

TEST_F(DeleteTest, NoDupsTreeDeletesItsOneRecord) {
    fresh(false);
    for (const char *k : {"a", "b", "c", "d"}) put(k, std::string("data of ") + k);
    put("b", "replaced");
    EXPECT_EQ(0, remove("b"));
    EXPECT_EQ(1, get("b"));
    EXPECT_EQ(1, remove("b"));
    EXPECT_EQ((std::vector<record>{{"a", "data of a"}, {"c", "data of c"}, {"d", "data of d"}}),
              records());
    for (const char *k : {"a", "c", "d"}) EXPECT_EQ(0, remove(k));
    expect_empty_root();
}

// A record whose items live on overflow chains gives every chain page back.
TEST_F(DeleteTest, BigItemsGiveTheirChainsBack) {
    struct big_case {
        const char *name;
        size_t key_len, data_len;
        uint32_t chain_pages;  // pages of 492 payload bytes
    };
    const big_case cases[] = {
        {"big key", 300, 10, 1},
        {"big data", 10, 1200, 3},
        {"big key and big data", 600, 1000, 2 + 3},
    };
    for (bool cursor : {false, true}) {
        for (const big_case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (cursor ? ", under the cursor" : ", by key"));
            fresh();
            const std::string key = "m" + std::string(c.key_len - 1, 'k');
            put("a", "first");
            put(key, std::string(c.data_len, 'd'));
            put("z", "last");
            const std::set<uint32_t> before = tb_tree_pages(t());
            if (cursor) {
                record r;
                ASSERT_EQ(0, seq(OP_CURSOR, &r, key));
                ASSERT_EQ(key, r.key);
                EXPECT_EQ(0, remove_at_cursor());
            } else {
                EXPECT_EQ(0, remove(key));
            }
            const std::set<uint32_t> after = tb_tree_pages(t());
            std::vector<uint32_t> gone;
            std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                                std::back_inserter(gone));
            EXPECT_EQ(c.chain_pages, gone.size());
            for (uint32_t p : gone) EXPECT_TRUE(on_free_list(p)) << "page " << p;
            EXPECT_TRUE(tree_is_sound(db_));
            EXPECT_EQ((std::vector<record>{{"a", "first"}, {"z", "last"}}), records());
        }
    }
}

// A file-operations table whose reads of one page fail.
struct failing_page_reads {
    file_ops ops;
    off_t offset;
};

ssize_t failing_pread(file_ops *ops, int fd, void *buf, size_t count, off_t offset) {
    auto *self = reinterpret_cast<failing_page_reads *>(ops);
    if (offset == self->offset) {
        errno = EIO;
        return -1;
    }
    return posix_file_ops()->pread(posix_file_ops(), fd, buf, count, offset);
}

class DeleteFailureTest : public DeleteTest {
  protected:
    // Removes `key` with reads of page `page_no` failing: the removal reports
    // the I/O error; the tree is then closed (writing what the pool holds) and
    // reopened with plain file operations.
    void remove_failing_on_page(uint32_t page_no, const std::string &key) {
        failing_page_reads fail{*posix_file_ops(), static_cast<off_t>(page_no) * 512};
        fail.ops.pread = failing_pread;
        fail.ops.preadv = nullptr;  // every page through failing_pread
        reopen(&fail.ops);
        errno = 0;
        EXPECT_EQ(-1, remove(key));
        EXPECT_EQ(EIO, errno);
        EXPECT_EQ(0, db_->close(db_));
        db_ = nullptr;
        open_tree(true, false);
    }
};

// The leaf loses an entry, then a big key of the same leaf cannot be read: the
// deletion fails, and what the pool holds afterwards, written at close, is a
// consistent tree in which the lost entry stays lost.
TEST_F(DeleteFailureTest, FailureAfterTheLeafChangedKeepsTheChange) {
    const std::string big(300, 'k');
    tb_build(t(), tb_leaf({R("a", "a"), R("b", "b"), R("c", "c"), R(big, "k1"), R(big, "k2")}));
    ASSERT_TRUE(tree_is_sound(db_));
    const std::vector<uint8_t> root = tb_page(t(), ROOT_PGNO);
    const uint32_t k1_chain = oref_first_page(ent_key(pg_entry(root.data(), 3)));

    // The search meets k2 first; k2 goes, then the comparison with k1 fails.
    remove_failing_on_page(k1_chain, big);
    EXPECT_TRUE(tree_is_sound(db_));
    EXPECT_EQ((std::vector<record>{{"a", "a"}, {"b", "b"}, {"c", "c"}, {big, "k1"}}), records());
    EXPECT_EQ(0, remove(big));
    EXPECT_TRUE(tree_is_sound(db_));
}

// A later cycle's search cannot read a big key: records with the key may
// remain, so the deletion reports the failure instead of success; the record
// deleted before stays deleted and the tree stays sound.
TEST_F(DeleteFailureTest, FailedSearchInALaterCycleIsAnError) {
    const std::string big(300, 'k');
    tb_build(t(), tb_inner({{"", tb_leaf({R("a", "a"), R(big, "k1")})},
                            {big, tb_leaf({R(big, "k2"), R("z", "z")})}}));
    ASSERT_TRUE(tree_is_sound(db_));
    const std::vector<uint8_t> left =
        tb_page(t(), ent_child(pg_entry(tb_page(t(), ROOT_PGNO).data(), 0)));
    const uint32_t k1_chain = oref_first_page(ent_key(pg_entry(left.data(), 1)));

    // k2 goes in the first cycle; the next search probes the left leaf and
    // cannot read k1.
    remove_failing_on_page(k1_chain, big);
    EXPECT_TRUE(tree_is_sound(db_));
    EXPECT_EQ((std::vector<record>{{"a", "a"}, {big, "k1"}, {"z", "z"}}), records());
}

}  // namespace
