// A tree opened through access_open on a fresh file, for the insertion and
// split tests: string helpers for put/get/scan, page inspection through the
// pool, and the structural checker over the whole tree.
#ifndef ZELKOV_TESTS_SUPPORT_OPEN_TREE_H
#define ZELKOV_TESTS_SUPPORT_OPEN_TREE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "btree/btree_int.h"
#include "tests/support/tree_check.h"

struct open_tree {
    std::string path;
    btree_params params{};
    db_handle *db = nullptr;

    explicit open_tree(uint32_t page_size = 512, bool dups = true) {
        char tmpl[] = "/tmp/zelkov_put_XXXXXX";
        int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        close(fd);
        path = tmpl;
        params.page_size = page_size;
        params.flags = dups ? PARAM_ALLOW_DUPS : 0;
        params.cache_size = 64 * page_size;
        open(O_RDWR | O_CREAT | O_TRUNC);
    }
    ~open_tree() {
        if (db != nullptr) db->close(db);
        unlink(path.c_str());
    }
    open_tree(const open_tree &) = delete;
    open_tree &operator=(const open_tree &) = delete;

    void open(int flags) {
        db = access_open(path.c_str(), flags, 0600, ACCESS_BTREE, &params);
        ASSERT_NE(db, nullptr) << std::strerror(errno);
    }
    // Closes and opens the file again (read-write unless `flags` say otherwise).
    void reopen(int flags = O_RDWR) {
        ASSERT_EQ(db->close(db), 0);
        db = nullptr;
        open(flags);
    }

    btree_state *t() const { return tree_of(db); }

    int put(const std::string &k, const std::string &d, int flags = 0) {
        db_item key{const_cast<char *>(k.data()), static_cast<uint32_t>(k.size())};
        db_item data{const_cast<char *>(d.data()), static_cast<uint32_t>(d.size())};
        return db->put(db, &key, &data, flags);
    }
    // Data of `k` (one of the records with that key), or "<absent>".
    std::string get(const std::string &k) {
        db_item key{const_cast<char *>(k.data()), static_cast<uint32_t>(k.size())};
        db_item data{};
        int rc = db->get(db, &key, &data, 0);
        EXPECT_GE(rc, 0) << std::strerror(errno);
        if (rc != 0) return "<absent>";
        return std::string(static_cast<char *>(data.data), data.size);
    }
    // One cursor step: (key, data), or an empty pair with *rc set to 1 or -1.
    std::pair<std::string, std::string> seq(int flags, const std::string &k = "",
                                            int *rc = nullptr) {
        db_item key{const_cast<char *>(k.data()), static_cast<uint32_t>(k.size())};
        db_item data{};
        int r = db->sequence(db, &key, &data, flags);
        if (rc != nullptr) *rc = r;
        if (r != 0) return {};
        return {std::string(static_cast<char *>(key.data), key.size),
                std::string(static_cast<char *>(data.data), data.size)};
    }
    // Every record in key order, read from the leaves along their chain.
    std::vector<std::pair<std::string, std::string>> scan() {
        std::vector<std::pair<std::string, std::string>> out;
        uint32_t no = ROOT_PGNO;
        for (std::vector<uint8_t> pg = page(no); pg_kind(pg.data()) == PG_INTERNAL; pg = page(no))
            no = ent_child(pg_entry(pg.data(), 0));
        while (no != INVALID_PGNO) {
            std::vector<uint8_t> pg = page(no);
            for (unsigned i = 0; i < pg_entry_count(pg.data()); ++i)
                out.emplace_back(key_at(pg, i), data_at(pg, i));
            no = pg_next(pg.data());
        }
        return out;
    }

    // A copy of page `no` as the pool holds it (host order).
    std::vector<uint8_t> page(uint32_t no) {
        btree_release_pinned(t());
        uint8_t *pg = mpool_fetch(t()->pool, no);
        EXPECT_NE(pg, nullptr) << "page " << no;
        if (pg == nullptr) return std::vector<uint8_t>(t()->page_size);
        std::vector<uint8_t> v(pg, pg + t()->page_size);
        mpool_release(t()->pool, pg, 0);
        return v;
    }
    uint32_t page_count() const { return mpool_page_count(t()->pool); }

    // The item an overflow reference names.
    std::string chain_item(const uint8_t *ref) {
        void *buf = nullptr;
        uint32_t cap = 0, size = 0;
        EXPECT_EQ(chain_read(t(), ref, &size, &buf, &cap), 0);
        std::string s(static_cast<char *>(buf), size);
        std::free(buf);
        return s;
    }
    // The key of entry i of a page copy, with a big key read from its chain.
    std::string key_at(const std::vector<uint8_t> &pg, unsigned i) {
        const uint8_t *e = pg_entry(pg.data(), i);
        if (ent_flags(e) & ENTRY_BIGKEY) return chain_item(ent_key(e));
        return std::string(reinterpret_cast<const char *>(ent_key(e)), ent_key_size(e));
    }
    std::string data_at(const std::vector<uint8_t> &pg, unsigned i) {
        const uint8_t *e = pg_entry(pg.data(), i);
        if (ent_flags(e) & ENTRY_BIGDATA) return chain_item(ent_data(e));
        return std::string(reinterpret_cast<const char *>(ent_data(e)), ent_data_size(e));
    }
    std::vector<std::string> leaf_keys(uint32_t no) {
        std::vector<uint8_t> pg = page(no);
        std::vector<std::string> v;
        for (unsigned i = 0; i < pg_entry_count(pg.data()); ++i) v.push_back(key_at(pg, i));
        return v;
    }

    // Checks the whole file with the structural checker (key order, sibling
    // links, separators, preserved chains, every page accounted for) and
    // returns the leaf keys in order.
    std::vector<std::string> check() {
        EXPECT_TRUE(tree_is_sound(db));
        std::vector<std::string> keys;
        for (const auto &record : scan()) keys.push_back(record.first);
        return keys;
    }

    // The tree's default key order: -1, 0 or 1.
    static int cmp(const std::string &a, const std::string &b) {
        db_item x{const_cast<char *>(a.data()), static_cast<uint32_t>(a.size())};
        db_item y{const_cast<char *>(b.data()), static_cast<uint32_t>(b.size())};
        int c = btree_default_compare(&x, &y);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
};

#endif
