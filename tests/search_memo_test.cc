// The search memo: a search that reuses the remembered descent must give
// exactly what a full descent gives (leaf, index, exact flag and parent stack),
// and the memo may cover only keys strictly between the separators of its
// path.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/support/hand_tree.h"
#include "tests/support/tree_fixture.h"

namespace {

// What a search answered, with the path it left on the parent stack.
struct answer {
    uint32_t leaf = 0;
    uint16_t index = 0;
    int exact = -1;
    std::vector<std::pair<uint32_t, uint16_t>> path;
    bool operator==(const answer &o) const {
        return leaf == o.leaf && index == o.index && exact == o.exact && path == o.path;
    }
};

std::ostream &operator<<(std::ostream &os, const answer &a) {
    os << "leaf " << a.leaf << " index " << a.index << " exact " << a.exact << " path";
    for (const auto &p : a.path) os << " " << p.first << ":" << p.second;
    return os;
}

// Runs btree_search and releases its leaf; false when the search failed.
bool search(btree_state *t, const std::string &k, answer *out) {
    btree_release_pinned(t);
    db_item key{const_cast<char *>(k.data()), static_cast<uint32_t>(k.size())};
    page_pos *pos = btree_search(t, &key, &out->exact);
    if (pos == nullptr) return false;
    out->leaf = pg_page_no(pos->page);
    out->index = pos->index;
    out->path.clear();
    for (stack_entry *s = t->parent_stack; s != t->stack_top; ++s)
        out->path.emplace_back(s->page_no, s->index);
    mpool_release(t->pool, pos->page, 0);
    return true;
}

// Leaves 4..7 under two internal pages: a b c | d e f || m n o | t u v.
struct two_level : hand_tree {
    two_level() : hand_tree(512) {
        new_pages(6);
        internal(1, {{"", 2}, {"m", 3}});
        internal(2, {{"", 4}, {"d", 5}}, 0, 3);
        internal(3, {{"m", 6}, {"t", 7}}, 2, 0);
        leaf(4, {"a", "b", "c"}, 0, 5);
        leaf(5, {"d", "e", "f"}, 4, 6);
        leaf(6, {"m", "n", "o"}, 5, 7);
        leaf(7, {"t", "u", "v"}, 6, 0);
    }
};

TEST(SearchMemo, CoversOnlyKeysStrictlyBetweenTheSeparatorsOfThePath) {
    // After a descent for "e" (through "d" on page 2 and below "m" on page
    // 1), a key equal to a separator may route to either side, so it descends
    // again, as does every key outside ("d", "m").
    struct row {
        const char *key;
        bool covered;
    } rows[] = {
        {"da", true}, {"e", true},  {"lzz", true}, {"d", false},
        {"m", false}, {"c", false}, {"n", false},  {"", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.key);
        two_level h;
        answer first;
        ASSERT_TRUE(search(h.t, "e", &first));
        EXPECT_EQ(first.leaf, 5u);
        std::string k = r.key;
        db_item key = item(k);
        uint32_t leaf = 0;
        bool record = false;
        stack_clear(h.t);
        EXPECT_EQ(memo_lookup(h.t, &key, &leaf, &record), r.covered);
        if (r.covered) {
            EXPECT_EQ(leaf, 5u);
            ASSERT_EQ(h.t->stack_top - h.t->parent_stack, 2);
            EXPECT_EQ(h.t->parent_stack[0].page_no, 1u);
            EXPECT_EQ(h.t->parent_stack[0].index, 0u);
            EXPECT_EQ(h.t->parent_stack[1].page_no, 2u);
            EXPECT_EQ(h.t->parent_stack[1].index, 1u);
        }
    }
}

TEST(SearchMemo, ForgottenWhenTheTreeIsRewritten) {
    two_level h;
    answer a;
    ASSERT_TRUE(search(h.t, "e", &a));
    ASSERT_TRUE(h.t->memo.valid);
    // "e" moves one leaf to the right: the memo must not send it to page 5.
    h.internal(2, {{"", 4}, {"d", 5}, {"e", 6}}, 0, 3);
    h.leaf(6, {"e", "n", "o"}, 5, 7);
    ASSERT_TRUE(search(h.t, "e", &a));
    EXPECT_EQ(a.leaf, 6u);
    EXPECT_EQ(a.exact, 1);
}

// Randomized: every search is made twice, first with whatever the memo holds
// (it remembers the previous search), then after forgetting it; the two
// answers must agree. Puts and removes between the searches split leaves,
// remove pages and leave stale separators, all of which must forget the memo.
struct memo_config {
    const char *name;
    bool dups;
    int key_pool;          // distinct keys drawn from
    int min_len, max_len;  // key length; above the overflow limit keys move to chains
    int records;           // loaded before the searches
    uint32_t seed;
};

const memo_config memo_configs[] = {
    {"many_equal_keys", true, 40, 1, 6, 3000, 11},
    {"distinct", false, 100000, 4, 24, 3000, 12},
    {"long_keys", true, 300, 100, 300, 800, 13},
    {"mixed_lengths", true, 2000, 1, 120, 3000, 14},
};

void PrintTo(const memo_config &c, std::ostream *os) { *os << c.name; }

class SearchMemoModel : public TreeFixture, public testing::WithParamInterface<memo_config> {
  protected:
    // Key n: its number in six digits (so numbers and keys sort alike) and a
    // tail of a length fixed per number.
    std::string key_of(int n) const {
        const memo_config &c = GetParam();
        std::uniform_int_distribution<int> len(c.min_len, c.max_len);
        std::mt19937 krng(static_cast<uint32_t>(n) * 2654435761u);
        char digits[16];
        std::snprintf(digits, sizeof digits, "%06d", n);
        return digits + std::string(static_cast<size_t>(len(krng)), 'k');
    }
};

TEST_P(SearchMemoModel, MemoAnswersAsTheFullDescent) {
    const memo_config &c = GetParam();
    uint32_t seed = c.seed;
    if (const char *env = std::getenv("ZELKOV_MODEL_SEED"); env != nullptr && *env != '\0')
        seed = static_cast<uint32_t>(std::strtoul(env, nullptr, 0));
    SCOPED_TRACE(std::string("config ") + c.name + ", seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pick(0, c.key_pool - 1);
    open_tree(c.dups);
    for (int i = 0; i < c.records; ++i) put(key_of(pick(rng)), "d" + std::to_string(i));

    int hits = 0;
    int last = pick(rng);
    std::uniform_int_distribution<int> what(0, 99);
    for (int step = 0; step < 4000; ++step) {
        const int w = what(rng);
        int n;
        if (w < 35)
            n = last;  // the same key again
        else if (w < 70)
            n = (last + 1) % c.key_pool;  // a sweep in key order of the numbers
        else
            n = pick(rng);
        last = n;
        const std::string k = key_of(n);
        if (w >= 94) {
            put(k, "p" + std::to_string(step));
            continue;
        }
        if (w >= 90) {
            remove(k);
            continue;
        }
        const bool was_valid = t()->memo.valid;
        answer memo, full;
        ASSERT_TRUE(search(t(), k, &memo)) << std::strerror(errno);
        if (was_valid && t()->memo.misses == 0) ++hits;
        memo_forget(t());
        ASSERT_TRUE(search(t(), k, &full)) << std::strerror(errno);
        ASSERT_EQ(memo, full) << "key " << k.substr(0, 20) << " at step " << step;
    }
    // The comparison means something only if the memo was used.
    EXPECT_GT(hits, 0);
    EXPECT_TRUE(tree_is_sound(db_));
}

INSTANTIATE_TEST_SUITE_P(Configs, SearchMemoModel, testing::ValuesIn(memo_configs),
                         [](const testing::TestParamInfo<memo_config> &i) {
                             return std::string(i.param.name);
                         });

}  // namespace
