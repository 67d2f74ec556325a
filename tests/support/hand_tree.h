// A tree assembled page by page for the engine's read-side tests: a pool over
// a temporary file, a zeroed btree_state, and helpers that write leaf and
// internal pages with exactly the keys a test wants (equal keys across a leaf
// boundary, separators equal to a key, damaged links).
#ifndef ZELKOV_TESTS_SUPPORT_HAND_TREE_H
#define ZELKOV_TESTS_SUPPORT_HAND_TREE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "btree/btree_int.h"
#include "tests/support/pool_pins.h"

// Bytes as unsigned values, a prefix before the longer key: the tree's key order.
inline int bytes_compare(const db_item *a, const db_item *b) {
    uint32_t n = a->size < b->size ? a->size : b->size;
    int c = n == 0 ? 0 : std::memcmp(a->data, b->data, n);
    if (c != 0) return c;
    return a->size < b->size ? -1 : (a->size > b->size ? 1 : 0);
}

struct hand_tree {
    btree_state *t = nullptr;
    db_handle db{};
    int fd = -1;

    // A tree with page 0 (meta) and an empty root leaf at page 1, duplicates
    // allowed unless `nodups`.
    explicit hand_tree(uint32_t page_size = 512, bool nodups = false, uint32_t max_pages = 64) {
        char path[] = "/tmp/zelkov_hand_XXXXXX";
        fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        unlink(path);
        t = static_cast<btree_state *>(std::calloc(1, sizeof(btree_state)));
        t->fd = fd;
        t->page_size = page_size;
        t->ovfl_size = static_cast<uint16_t>(ovfl_size_for(page_size, 2));
        t->compare = bytes_compare;
        t->flags = nodups ? TREE_NODUPS : 0;
        t->insert_order = ORDER_NONE;
        stack_clear(t);
        t->pool = mpool_open(nullptr, fd, page_size, max_pages);
        EXPECT_NE(t->pool, nullptr);
        t->handle = &db;
        db.type = ACCESS_BTREE;
        db.internal = t;
        uint32_t n;
        uint8_t *meta = mpool_new(t->pool, &n);
        std::memset(meta, 0, page_size);
        mpool_release(t->pool, meta, BUF_DIRTY);
        uint8_t *root = mpool_new(t->pool, &n);
        pg_init(root, ROOT_PGNO, page_size, PG_LEAF);
        mpool_release(t->pool, root, BUF_DIRTY);
    }
    ~hand_tree() {
        btree_release_pinned(t);
        std::free(t->return_key.data);
        std::free(t->return_data.data);
        std::free(t->cursor.saved_key.data);
        memo_free(t);
        std::free(t->taken);
        mpool_close(t->pool);
        std::free(t);
        close(fd);
    }
    hand_tree(const hand_tree &) = delete;
    hand_tree &operator=(const hand_tree &) = delete;

    // Takes `n` fresh pages at the end of the file and returns their numbers.
    std::vector<uint32_t> new_pages(int n) {
        std::vector<uint32_t> v;
        for (int i = 0; i < n; ++i) {
            uint32_t no;
            uint8_t *pg = mpool_new(t->pool, &no);
            std::memset(pg, 0, t->page_size);
            pg_set_page_no(pg, no);
            mpool_release(t->pool, pg, BUF_DIRTY);
            v.push_back(no);
        }
        return v;
    }

    // One leaf entry: key and data bytes as stored, and the entry flags (for a
    // big item the bytes are its 8-byte reference).
    struct entry {
        std::string key;
        std::string data;
        uint8_t flags = 0;
        uint32_t child = 0;  // internal entries only
    };

    // Rewrites page `no` as a leaf or internal page holding `entries` in slot
    // order, linked to `prev` and `next`.
    void write_page(uint32_t no, uint32_t kind, const std::vector<entry> &entries,
                    uint32_t prev = 0, uint32_t next = 0) {
        memo_forget(t);  // the tree's shape is whatever the test writes
        uint8_t *pg = mpool_fetch(t->pool, no);
        ASSERT_NE(pg, nullptr);
        pg_init(pg, no, t->page_size, kind);
        pg_set_prev(pg, prev);
        pg_set_next(pg, next);
        for (size_t i = 0; i < entries.size(); ++i) {
            const entry &e = entries[i];
            uint32_t ks = static_cast<uint32_t>(e.key.size());
            uint32_t ds = static_cast<uint32_t>(e.data.size());
            uint32_t sz = kind == PG_LEAF ? leaf_entry_size(ks, ds) : internal_entry_size(ks);
            uint32_t upper = pg_free_upper(pg) - sz;
            ASSERT_GE(upper, pg_free_lower(pg) + 2) << "page " << no << " overfull";
            uint8_t *p = pg + upper;
            store32(p + ENT_KEY_SIZE, ks);
            store32(p + 4, kind == PG_LEAF ? ds : e.child);
            p[ENT_FLAGS] = e.flags;
            std::memcpy(p + ENT_KEY, e.key.data(), ks);
            if (kind == PG_LEAF) std::memcpy(p + ENT_KEY + ks, e.data.data(), ds);
            pg_set_free_upper(pg, upper);
            pg_set_slot(pg, static_cast<unsigned>(i), static_cast<uint16_t>(upper));
            pg_set_free_lower(pg, pg_free_lower(pg) + 2);
        }
        mpool_release(t->pool, pg, BUF_DIRTY);
    }

    // A leaf of plain keys; each record's data is "<key>#<i>" so tests can tell
    // equal keys apart.
    void leaf(uint32_t no, const std::vector<std::string> &keys, uint32_t prev = 0,
              uint32_t next = 0) {
        std::vector<entry> v;
        for (size_t i = 0; i < keys.size(); ++i)
            v.push_back({keys[i], keys[i] + "#" + std::to_string(no) + "." + std::to_string(i)});
        write_page(no, PG_LEAF, v, prev, next);
    }

    // An internal page of (separator, child) pairs.
    void internal(uint32_t no, const std::vector<std::pair<std::string, uint32_t>> &seps,
                  uint32_t prev = 0, uint32_t next = 0) {
        std::vector<entry> v;
        for (const auto &s : seps) v.push_back({s.first, "", 0, s.second});
        write_page(no, PG_INTERNAL, v, prev, next);
    }

    // Writes `bytes` to an overflow chain and returns its 8-byte reference.
    std::string chain(const std::string &bytes) {
        db_item it{const_cast<char *>(bytes.data()), static_cast<uint32_t>(bytes.size())};
        uint32_t first = 0;
        EXPECT_EQ(chain_write(t, &it, &first), 0);
        std::string ref(OVERFLOW_REF_SIZE, '\0');
        oref_store(reinterpret_cast<uint8_t *>(ref.data()), first,
                   static_cast<uint32_t>(bytes.size()));
        return ref;
    }

    // Sets one header word of a page (for damaged-file cases).
    void poke32(uint32_t no, unsigned off, uint32_t v) {
        uint8_t *pg = mpool_fetch(t->pool, no);
        ASSERT_NE(pg, nullptr);
        store32(pg + off, v);
        mpool_release(t->pool, pg, BUF_DIRTY);
    }

    // Pages the pool holds pinned right now (pin leaks show up here).
    int pinned() const { return pool_pinned_pages(t->pool); }
    // Pinned pages apart from the one kept between calls.
    int stray_pins() const { return ::stray_pins(t); }
};

inline db_item item(const std::string &s) {
    return db_item{const_cast<char *>(s.data()), static_cast<uint32_t>(s.size())};
}
inline std::string str(const db_item &d) {
    return std::string(static_cast<const char *>(d.data), d.size);
}

#endif
