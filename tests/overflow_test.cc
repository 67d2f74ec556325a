// Overflow chains and the free list.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "tests/support/hand_tree.h"

namespace {

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
    return s;
}

// Pages of the chain starting at `first`, in chain order.
std::vector<uint32_t> chain_pages(hand_tree &h, uint32_t first, size_t count) {
    std::vector<uint32_t> v;
    uint32_t no = first;
    for (size_t i = 0; i < count && no != 0; ++i) {
        v.push_back(no);
        uint8_t *pg = mpool_fetch(h.t->pool, no);
        EXPECT_NE(pg, nullptr);
        no = pg_next(pg);
        mpool_release(h.t->pool, pg, 0);
    }
    return v;
}

// The free list from its head, at most `limit` pages.
std::vector<uint32_t> free_list(hand_tree &h, size_t limit = 16) {
    std::vector<uint32_t> v;
    for (uint32_t no = h.t->free_head; no != 0 && v.size() < limit;) {
        v.push_back(no);
        uint8_t *pg = mpool_fetch(h.t->pool, no);
        EXPECT_NE(pg, nullptr);
        EXPECT_EQ(pg_prev(pg), 0u);
        no = pg_next(pg);
        mpool_release(h.t->pool, pg, 0);
    }
    return v;
}

TEST(Chain, ItemsReadBackByteForByteOnTheExpectedNumberOfPages) {
    struct sizes {
        uint32_t page_size;
        uint32_t item;
        uint32_t pages;
    } cases[] = {
        {512, 0, 1},                           // an empty item still takes a page
        {512, 1, 1},           {512, 492, 1},  // exactly page_size - 20
        {512, 493, 2},                         // one byte more: a second page with 1 byte
        {512, 3 * 492 + 5, 4}, {4096, 4076, 1}, {4096, 4077, 2}, {4096, 20000, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "page " << c.page_size << " item " << c.item);
        hand_tree h(c.page_size);
        const uint32_t before = mpool_page_count(h.t->pool);
        std::string bytes = pattern(c.item, c.item);
        std::string ref = h.chain(bytes);
        EXPECT_EQ(mpool_page_count(h.t->pool) - before, c.pages);

        const uint8_t *r = reinterpret_cast<const uint8_t *>(ref.data());
        std::vector<uint32_t> pages = chain_pages(h, oref_first_page(r), c.pages + 1);
        ASSERT_EQ(pages.size(), c.pages);
        for (uint32_t no : pages) {
            uint8_t *pg = mpool_fetch(h.t->pool, no);
            EXPECT_EQ(pg_page_no(pg), no);
            EXPECT_EQ(pg_prev(pg), 0u);
            EXPECT_EQ(pg_flags(pg), PG_OVERFLOW);
            EXPECT_EQ(load16(pg + PH_FREE_LOWER), 0);
            EXPECT_EQ(load16(pg + PH_FREE_UPPER), 0);
            mpool_release(h.t->pool, pg, 0);
        }

        void *buf = nullptr;
        uint32_t buf_size = 0, len = 0;
        ASSERT_EQ(chain_read(h.t, r, &len, &buf, &buf_size), 0);
        EXPECT_EQ(len, c.item);
        EXPECT_EQ(buf_size, c.item);  // grown to exactly the item
        EXPECT_EQ(std::string(static_cast<char *>(buf), len), bytes);
        std::free(buf);
        EXPECT_EQ(h.pinned(), 0);
    }
}

TEST(Chain, BufferGrowsToTheItemAndNeverShrinks) {
    hand_tree h(512);
    std::string big = pattern(1500, 1), small = pattern(600, 2), bigger = pattern(2000, 3);
    std::string rbig = h.chain(big), rsmall = h.chain(small), rbigger = h.chain(bigger);
    auto ref = [](const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); };

    void *buf = nullptr;
    uint32_t buf_size = 0, len = 0;
    ASSERT_EQ(chain_read(h.t, ref(rbig), &len, &buf, &buf_size), 0);
    EXPECT_EQ(buf_size, 1500u);
    void *first_block = buf;

    ASSERT_EQ(chain_read(h.t, ref(rsmall), &len, &buf, &buf_size), 0);
    EXPECT_EQ(len, 600u);
    EXPECT_EQ(buf_size, 1500u);
    EXPECT_EQ(buf, first_block);  // no reallocation for a shorter item
    EXPECT_EQ(std::string(static_cast<char *>(buf), len), small);

    ASSERT_EQ(chain_read(h.t, ref(rbigger), &len, &buf, &buf_size), 0);
    EXPECT_EQ(buf_size, 2000u);
    EXPECT_EQ(std::string(static_cast<char *>(buf), len), bigger);
    std::free(buf);

    // The same field as length and buffer size (a key copied into its own
    // buffer) still grows the block before filling it.
    db_item own{nullptr, 0};
    ASSERT_EQ(chain_read(h.t, ref(rbig), &own.size, &own.data, &own.size), 0);
    EXPECT_EQ(str(own), big);
    std::free(own.data);
}

TEST(FreeList, LastFreedIsFirstReused) {
    hand_tree h(512);
    std::vector<uint32_t> p = h.new_pages(2);
    const uint32_t a = p[0], b = p[1];
    // An internal page freed with its last entry, as deletion frees one, to
    // see that a freed page keeps its contents.
    h.internal(a, {{"x", b}});
    h.t->insert_order = ORDER_FORWARD;
    h.t->flags &= ~TREE_METADIRTY;

    for (uint32_t no : {a, b}) {
        uint8_t *pg = mpool_fetch(h.t->pool, no);
        EXPECT_EQ(page_free(h.t, pg), 0);
    }
    EXPECT_EQ(free_list(h), (std::vector<uint32_t>{b, a}));
    EXPECT_TRUE(h.t->flags & TREE_METADIRTY);
    EXPECT_EQ(h.t->insert_order, ORDER_NONE);

    const uint32_t end = mpool_page_count(h.t->pool);
    uint32_t no;
    uint8_t *pg = page_alloc(h.t, &no);
    EXPECT_EQ(no, b);
    mpool_release(h.t->pool, pg, 0);
    h.t->flags &= ~TREE_METADIRTY;
    pg = page_alloc(h.t, &no);
    EXPECT_EQ(no, a);
    EXPECT_TRUE(h.t->flags & TREE_METADIRTY);
    EXPECT_EQ(pg_flags(pg), PG_INTERNAL);  // still what it held when freed
    EXPECT_EQ(pg_entry_count(pg), 1);
    mpool_release(h.t->pool, pg, 0);
    EXPECT_EQ(h.t->free_head, 0u);
    for (uint32_t want = end; want < end + 2; ++want) {
        pg = page_alloc(h.t, &no);
        EXPECT_EQ(no, want);
        mpool_release(h.t->pool, pg, 0);
    }
    EXPECT_EQ(h.pinned(), 0);
}

TEST(FreeList, ChainsReuseFreedPagesFirst) {
    hand_tree h(512);
    std::vector<uint32_t> p = h.new_pages(2);
    for (uint32_t no : p) page_free(h.t, mpool_fetch(h.t->pool, no));
    const uint32_t end = mpool_page_count(h.t->pool);
    std::string bytes = pattern(492 * 3, 9);
    std::string ref = h.chain(bytes);
    const uint8_t *r = reinterpret_cast<const uint8_t *>(ref.data());
    EXPECT_EQ(chain_pages(h, oref_first_page(r), 4), (std::vector<uint32_t>{p[1], p[0], end}));
    EXPECT_EQ(h.t->free_head, 0u);
}

TEST(FreeList, DeletedChainGoesOnTheListLastPageFirst) {
    hand_tree h(512);
    std::string ref = h.chain(pattern(492 * 2 + 1, 4));  // P, Q, R
    const uint8_t *r = reinterpret_cast<const uint8_t *>(ref.data());
    std::vector<uint32_t> pqr = chain_pages(h, oref_first_page(r), 4);
    ASSERT_EQ(pqr.size(), 3u);
    const uint32_t old_head = h.new_pages(1)[0];
    page_free(h.t, mpool_fetch(h.t->pool, old_head));

    ASSERT_EQ(chain_delete(h.t, r), 0);
    EXPECT_EQ(free_list(h), (std::vector<uint32_t>{pqr[2], pqr[1], pqr[0], old_head}));
    EXPECT_EQ(h.pinned(), 0);
}

TEST(FreeList, PreservedChainStays) {
    hand_tree h(512);
    std::string ref = h.chain(pattern(1000, 5));
    const uint8_t *r = reinterpret_cast<const uint8_t *>(ref.data());
    uint8_t *first = mpool_fetch(h.t->pool, oref_first_page(r));
    pg_set_flags(first, PG_OVERFLOW | PG_PRESERVE);
    mpool_release(h.t->pool, first, BUF_DIRTY);
    h.t->flags &= ~TREE_METADIRTY;

    EXPECT_EQ(chain_delete(h.t, r), 0);
    EXPECT_EQ(h.t->free_head, 0u);
    EXPECT_FALSE(h.t->flags & TREE_METADIRTY);
    void *buf = nullptr;
    uint32_t size = 0, len = 0;
    EXPECT_EQ(chain_read(h.t, r, &len, &buf, &size), 0);  // still readable
    std::free(buf);
    EXPECT_EQ(h.pinned(), 0);
}

// What freeing leaves: no prev_page, no records on a leaf (the tree frees
// only empty leaves), at most one entry on an internal page (freed with its
// last). A damaged free list that names a page in use otherwise must not hand
// it out to be overwritten.
TEST(FreeList, APageInUseIsNotHandedOut) {
    hand_tree h(512);
    std::vector<uint32_t> p = h.new_pages(4);
    h.leaf(p[0], {"a", "b"}, 0, p[1]);
    h.leaf(p[1], {"c"}, p[0], 0);
    h.internal(p[2], {{"", p[0]}, {"c", p[1]}}, 0, p[3]);
    h.internal(p[3], {{"", p[1]}}, p[2], 0);
    auto copy_of = [&](uint32_t no) {
        uint8_t *pg = mpool_fetch(h.t->pool, no);
        std::vector<uint8_t> bytes(pg, pg + h.t->page_size);
        mpool_release(h.t->pool, pg, 0);
        return bytes;
    };
    const struct {
        const char *what;
        uint32_t page;
    } cases[] = {
        {"the first leaf of its level, with records", p[0]},
        {"a leaf with a prev_page", p[1]},
        {"the first internal page of its level, with two entries", p[2]},
        {"an internal page with a prev_page", p[3]},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> before = copy_of(c.page);
        h.t->free_head = c.page;
        uint32_t no = 0;
        errno = 0;
        EXPECT_EQ(page_alloc(h.t, &no), nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(copy_of(c.page), before);
        EXPECT_EQ(h.t->free_head, c.page);
        EXPECT_EQ(h.pinned(), 0);
    }
}

// A free list head past the end of a damaged file names no page: it is passed
// over and the file grows, and the set of pages taken stays sized by the file,
// not by the number the head holds.
TEST(FreeList, HeadPastTheFileIsPassedOver) {
    hand_tree h(512);
    const uint32_t end = mpool_page_count(h.t->pool);
    for (uint32_t head : {end, end + 1000, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(head);
        h.t->free_head = head;
        uint32_t no = 0;
        uint8_t *pg = page_alloc(h.t, &no);
        ASSERT_NE(pg, nullptr);
        EXPECT_EQ(no, mpool_page_count(h.t->pool) - 1);
        mpool_release(h.t->pool, pg, 0);
        EXPECT_LE(h.t->taken_bytes, 64u);
    }
}

// References and chains from a damaged file fail with EINVAL: no read outside
// the chain, no huge allocation, and never a tree page freed as a chain page.
TEST(Chain, DamagedChainsAreRefused) {
    hand_tree h(512);
    std::string good = h.chain(pattern(1200, 6));  // three pages
    const uint8_t *g = reinterpret_cast<const uint8_t *>(good.data());
    std::vector<uint32_t> pages = chain_pages(h, oref_first_page(g), 3);
    const uint32_t leaf = h.new_pages(1)[0];
    h.leaf(leaf, {"k"});

    auto ref_to = [](uint32_t first, uint32_t total) {
        std::string s(OVERFLOW_REF_SIZE, '\0');
        oref_store(reinterpret_cast<uint8_t *>(s.data()), first, total);
        return s;
    };
    struct bad {
        const char *what;
        std::string ref;
    } cases[] = {
        {"first page is the meta page", ref_to(0, 10)},
        {"first page is the root", ref_to(1, 10)},
        {"first page is a leaf", ref_to(leaf, 10)},
        {"first page beyond the file", ref_to(mpool_page_count(h.t->pool), 10)},
        {"size larger than the whole file", ref_to(pages[0], 0xFFFFFFF0u)},
        // An empty item still occupies its first page, which must be read.
        {"empty item whose first page is a leaf", ref_to(leaf, 0)},
        {"empty item whose first page is beyond the file", ref_to(mpool_page_count(h.t->pool), 0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const uint8_t *r = reinterpret_cast<const uint8_t *>(c.ref.data());
        void *buf = nullptr;
        uint32_t size = 0, len = 0;
        errno = 0;
        EXPECT_EQ(chain_read(h.t, r, &len, &buf, &size), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_LT(size, 0xFFFFFFF0u);
        std::free(buf);
        errno = 0;
        EXPECT_EQ(chain_delete(h.t, r), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(h.t->free_head, 0u);
        EXPECT_EQ(h.pinned(), 0);
    }

    // The second page of the chain turned into a leaf: the read stops there.
    uint8_t *mid = mpool_fetch(h.t->pool, pages[1]);
    pg_set_flags(mid, PG_LEAF);
    mpool_release(h.t->pool, mid, BUF_DIRTY);
    void *buf = nullptr;
    uint32_t size = 0, len = 0;
    errno = 0;
    EXPECT_EQ(chain_read(h.t, g, &len, &buf, &size), -1);
    EXPECT_EQ(errno, EINVAL);
    std::free(buf);
    errno = 0;
    EXPECT_EQ(chain_delete(h.t, g), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(free_list(h), std::vector<uint32_t>{});  // checked whole before anything is freed
    EXPECT_EQ(h.pinned(), 0);
}

}  // namespace
