// The test suite's checker on top of the verifier (whose faults are the
// business of verify_test.cc): the counts it passes on, its report of the
// first problem, a leaked page as a failure, and the raw record reader.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/tree_check.h"
#include "tests/support/tree_fixture.h"
#include "tests/support/tree_pages.h"

namespace {

const std::string big_key(300, 'k');
const std::string big_data(600, 'd');

tb_record R(const std::string &k, const std::string &d) { return tb_record{k, d}; }

class TreeCheckTest : public TreeFixture {
  protected:
    void SetUp() override { open_tree(); }

    // A root over two leaves: a b(big data) | big key (also the separator) m.
    std::vector<std::vector<uint32_t>> build() {
        return tb_build(t(), tb_inner({{"", tb_leaf({R("a", "1"), R("b", big_data)})},
                                       {big_key, tb_leaf({R(big_key, "3"), R("m", "4")})}}));
    }

    // Changes one key byte of entry i of page `no` in the pool.
    void poke_key(uint32_t no, unsigned i, char c) {
        uint8_t *pg = mpool_fetch(t()->pool, no);
        ASSERT_NE(pg, nullptr);
        ent_key(pg_entry(pg, i))[0] = static_cast<uint8_t>(c);
        mpool_release(t()->pool, pg, BUF_DIRTY);
    }
};

TEST_F(TreeCheckTest, PassesOnWhatTheVerifierCounts) {
    tree_stats st;
    ASSERT_TRUE(tree_is_sound(db_, &st));
    EXPECT_EQ(st.depth, 1u);
    EXPECT_EQ(st.records, 0u);

    build();
    ASSERT_TRUE(tree_is_sound(db_, &st));
    EXPECT_EQ(st.depth, 2u);
    EXPECT_EQ(st.leaf_pages, 2u);
    EXPECT_EQ(st.internal_pages, 1u);
    EXPECT_EQ(st.overflow_pages, 4u);    // data (2 pages), leaf key, separator key
    EXPECT_EQ(st.preserved_chains, 1u);  // the separator's own chain
    EXPECT_EQ(st.records, 4u);
    EXPECT_EQ(st.free_pages, 0u);
    EXPECT_EQ(st.orphan_pages, 0u);
    EXPECT_EQ(st.page_count, 2u + 2 + 4);

    // A whole preserved chain nothing refers to is no leak.
    db_item item = as_item(big_key);
    uint32_t first = 0;
    ASSERT_EQ(chain_write(t(), &item, &first), 0);
    uint8_t *pg = mpool_fetch(t()->pool, first);
    ASSERT_NE(pg, nullptr);
    pg_set_flags(pg, PG_OVERFLOW | PG_PRESERVE);
    mpool_release(t()->pool, pg, BUF_DIRTY);
    ASSERT_TRUE(tree_is_sound(db_, &st));
    EXPECT_EQ(st.orphan_pages, 1u);
}

TEST_F(TreeCheckTest, ReportsTheFirstProblemAndHowManyMore) {
    auto levels = build();
    const uint32_t left = levels[1][0];
    poke_key(left, 0, 'z');  // "z" before "b", and above the separator
    std::string why;
    EXPECT_FALSE(tree_check(db_, &why));
    EXPECT_EQ(why.rfind("page " + std::to_string(left) + ": ", 0), 0u) << why;
    EXPECT_NE(why.find("(and 1 more)"), std::string::npos) << why;
    EXPECT_FALSE(tree_is_sound(db_));
}

// The engine never leaves a page in no structure behind, so the suite's
// check fails on one, though the verifier counts it as sound.
TEST_F(TreeCheckTest, FailsOnALeakedPage) {
    build();
    uint32_t no = 0;
    uint8_t *pg = page_alloc(t(), &no);
    ASSERT_NE(pg, nullptr);
    pg_init(pg, no, t()->page_size, PG_LEAF);
    mpool_release(t()->pool, pg, BUF_DIRTY);
    std::string why;
    EXPECT_FALSE(tree_check(db_, &why));
    EXPECT_EQ(why.rfind("page " + std::to_string(no) + ": in no structure", 0), 0u) << why;
    EXPECT_NE(why.find("(1 leaked pages)"), std::string::npos) << why;
}

TEST_F(TreeCheckTest, ReadsAndListsRecords) {
    auto levels = build();
    record_list recs;
    std::string why;
    ASSERT_TRUE(tree_records(db_, &recs, &why)) << why;
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[1], std::make_pair(std::string("b"), big_data));
    EXPECT_EQ(recs[2], std::make_pair(big_key, std::string("3")));
    const std::string dump = tree_dump(db_);
    EXPECT_NE(dump.find("depth 1 page " + std::to_string(levels[1][1])), std::string::npos) << dump;
}

}  // namespace
