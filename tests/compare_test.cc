// Default key order and separator length.
#include <gtest/gtest.h>

#include <string>

#include "btree/btree_int.h"

namespace {

// Wraps a string's bytes in a db_item without copying them, so the string must outlive the item;
// the cast only drops const to fit the item's pointer field.
db_item item(const std::string &s) {
    return db_item{const_cast<char *>(s.data()), static_cast<uint32_t>(s.size())};
}

// Reduces a comparison result to -1, 0 or 1, because the order cases check only the direction and
// not the size of the result.
int sign(int v) { return (v > 0) - (v < 0); }

struct order_case {
    std::string a;
    std::string b;
    int expected_sign;
};

TEST(DefaultCompare, OrdersBytesAsUnsignedShorterFirst) {
    const order_case cases[] = {
        {"ab", "abc", -1},
        {"abc", "ab", 1},
        {"b", "abc", 1},
        {"abc", "abd", -1},
        {"abc", "abc", 0},
        {"", "", 0},
        {"", "x", -1},
        {"\x01", "\xff", -1},
        {"\xff", "\x01", 1},
        {"a\xff", "a\x7f", 1},
        // Text keys carry their NUL: "ab\0" sorts before "abc\0".
        {std::string("ab\0", 3), std::string("abc\0", 4), -1},
    };
    for (const auto &c : cases) {
        db_item a = item(c.a), b = item(c.b);
        EXPECT_EQ(sign(btree_default_compare(&a, &b)), c.expected_sign)
            << "a=" << c.a << " b=" << c.b;
    }
}

TEST(DefaultCompare, ReturnsByteDifferenceOrLengthDifference) {
    const std::string s1 = "a\x10", s2 = "a\x01", s3 = "ab", s4 = "abcde", s5 = "\xff", s6(1, '\0');
    db_item a = item(s1), b = item(s2), c = item(s3), d = item(s4), e = item(s5), f = item(s6);
    // The first bytes match, and the second gives 0x10 - 0x01 = 0x0f.
    EXPECT_EQ(btree_default_compare(&a, &b), 0x0f);
    // "ab" is a prefix of "abcde", so the result is the length difference: 2 - 5 = -3.
    EXPECT_EQ(btree_default_compare(&c, &d), -3);
    // 0xff - 0x00 = 255 is positive, so bytes are read as unsigned, not as a signed char -1.
    EXPECT_EQ(btree_default_compare(&e, &f), 255);
}

// Keys longer than a machine word: the first difference at every position,
// in either direction, gives that byte difference, whatever word it falls in.
TEST(DefaultCompare, FindsTheFirstDifferenceInLongKeys) {
    for (size_t len = 1; len <= 24; len++) {
        for (size_t at = 0; at < len; at++) {
            std::string x(len, 'm'), y(len, 'm');
            x[at] = '\x01';
            y[at] = '\xf0';
            // The zero byte after the first difference would flip the sign if a later byte were
            // compared, so it checks that comparison stops at the first difference.
            if (at + 1 < len) y[at + 1] = '\x00';  // a later difference must not count
            db_item a = item(x), b = item(y);
            EXPECT_EQ(btree_default_compare(&a, &b), 0x01 - 0xf0) << len << " " << at;
            EXPECT_EQ(btree_default_compare(&b, &a), 0xf0 - 0x01) << len << " " << at;
        }
        // Equal bytes followed by one extra byte must give the length difference, -1.
        std::string x(len, 'q');
        std::string longer = x + "r";
        db_item a = item(x), b = item(longer);
        EXPECT_EQ(btree_default_compare(&a, &a), 0);
        EXPECT_EQ(btree_default_compare(&a, &b), -1);
    }
}

struct prefix_case {
    std::string a;
    std::string b;
    uint32_t expected;
};

TEST(DefaultPrefix, CountsBytesNeededToSeparate) {
    const prefix_case cases[] = {
        {"abc", "abd", 3},
        {"ab", "abc", 3},
        {"abc", "abc", 3},
        {"", "x", 1},
        {"m", "zz", 1},
        {"", "", 0},
        {std::string("ab\0", 3), std::string("abc\0", 4), 3},
        {"abcdef", "abd", 3},
    };
    for (const auto &c : cases) {
        db_item a = item(c.a), b = item(c.b);
        EXPECT_EQ(btree_default_prefix(&a, &b), c.expected) << "a=" << c.a << " b=" << c.b;
    }
}

// For a strictly before b the separator never runs past b, and the first
// prefix of b that long already sorts after a.
TEST(DefaultPrefix, SeparatorIsWithinBAndSortsAfterA) {
    const std::string keys[] = {"",
                                "a",
                                "aa",
                                "ab",
                                "abc",
                                "abd",
                                "b",
                                "ba",
                                "\x01",
                                "\xff",
                                "\xff\x01",
                                std::string(1, '\0'),
                                std::string("a\0", 2)};
    for (const std::string &ka : keys) {
        for (const std::string &kb : keys) {
            db_item a = item(ka), b = item(kb);
            // Only pairs where a sorts strictly before b are checked; the prefix length is asked
            // for only in that order.
            if (btree_default_compare(&a, &b) >= 0) continue;
            uint32_t n = btree_default_prefix(&a, &b);
            ASSERT_LE(n, b.size) << ka << " / " << kb;
            // The separator borrows b's storage and keeps only its first n bytes.
            db_item sep{b.data, n};
            EXPECT_GT(btree_default_compare(&sep, &a), 0) << ka << " / " << kb;
        }
    }
}

}  // namespace
