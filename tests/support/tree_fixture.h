// A gtest fixture around one tree opened through access_open in a private
// temporary directory: 512-byte pages (so a few records make several leaves),
// duplicates allowed unless asked otherwise, and short helpers for the handle's
// operations that copy every item handed out.
#ifndef ZELKOV_TESTS_SUPPORT_TREE_FIXTURE_H
#define ZELKOV_TESTS_SUPPORT_TREE_FIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "btree/btree_int.h"
#include "tests/support/pool_pins.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tree_check.h"

struct record {
    std::string key;
    std::string data;
    bool operator==(const record &o) const { return key == o.key && data == o.data; }
};

inline std::ostream &operator<<(std::ostream &os, const record &r) {
    return os << "{" << r.key.substr(0, 20) << (r.key.size() > 20 ? "..." : "") << ", "
              << r.data.substr(0, 20) << (r.data.size() > 20 ? "..." : "") << "}";
}

inline db_item as_item(const std::string &s) {
    return {const_cast<char *>(s.data()), static_cast<uint32_t>(s.size())};
}

class TreeFixture : public ::testing::Test {
  protected:
    void TearDown() override {
        if (db_ != nullptr) {
            EXPECT_EQ(0, db_->close(db_));
        }
        db_ = nullptr;
    }

    // Creates (truncate) or reopens the file.
    void open_tree(bool dups = true, bool truncate = true, file_ops *fops = nullptr) {
        btree_params p{};
        p.flags = dups ? PARAM_ALLOW_DUPS : 0;
        p.page_size = 512;
        p.cache_size = 500000;
        p.fops = fops;
        db_ = access_open(path_.c_str(), O_RDWR | O_CREAT | (truncate ? O_TRUNC : 0), 0600,
                          ACCESS_BTREE, &p);
        ASSERT_NE(nullptr, db_) << std::strerror(errno);
    }

    // Closes and opens the same file again.
    void reopen(file_ops *fops = nullptr) {
        ASSERT_EQ(0, db_->close(db_));
        db_ = nullptr;
        open_tree(true, false, fops);
    }

    // Starts over with an empty file.
    void fresh(bool dups = true) {
        if (db_ != nullptr) {
            ASSERT_EQ(0, db_->close(db_));
        }
        db_ = nullptr;
        open_tree(dups, true);
    }

    btree_state *t() { return tree_of(db_); }

    // Pages the pool holds pinned apart from the one kept between calls: every
    // operation must leave none.
    int stray_pins() { return ::stray_pins(t()); }

    void put(const std::string &k, const std::string &v) {
        db_item K = as_item(k), V = as_item(v);
        ASSERT_EQ(0, db_->put(db_, &K, &V, 0)) << std::strerror(errno);
    }

    int remove(const std::string &k) {
        db_item K = as_item(k);
        const int rc = db_->remove(db_, &K, 0);
        EXPECT_EQ(0, stray_pins());
        return rc;
    }

    int remove_at_cursor() {
        db_item K{nullptr, 0};
        const int rc = db_->remove(db_, &K, OP_CURSOR);
        EXPECT_EQ(0, stray_pins());
        return rc;
    }

    // sequence with `flags` (and `key` for OP_CURSOR); the record found is copied.
    int seq(int flags, record *out = nullptr, const std::string &key = "") {
        db_item K = as_item(key), D{nullptr, 0};
        const int rc = db_->sequence(db_, &K, &D, flags);
        EXPECT_EQ(0, stray_pins());
        if (rc == 0 && out != nullptr)
            *out = {std::string(static_cast<char *>(K.data), K.size),
                    std::string(static_cast<char *>(D.data), D.size)};
        return rc;
    }

    int get(const std::string &k, std::string *data = nullptr) {
        db_item K = as_item(k), D{nullptr, 0};
        const int rc = db_->get(db_, &K, &D, 0);
        if (rc == 0 && data != nullptr) data->assign(static_cast<char *>(D.data), D.size);
        return rc;
    }

    // Every record in key order, read along the leaf chain: independent of the
    // cursor, which stays where it is.
    std::vector<record> records() {
        record_list raw;
        std::string why;
        EXPECT_TRUE(tree_records(db_, &raw, &why)) << why;
        std::vector<record> out;
        for (auto &r : raw) out.push_back({r.first, r.second});
        return out;
    }

    scratch_dir dir_;
    std::string path_ = dir_.file("db");
    db_handle *db_ = nullptr;
};

#endif
