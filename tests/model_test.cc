// Randomized tests of the tree against an in-memory std::multimap.
//
// Each configuration of the table drives one run: a load phase in the
// configuration's arrival order, then batches of mixed operations (put, put
// OP_NOOVERWRITE, put OP_CURSOR, get, cursor seeks and short walks, remove by
// key, cursor scans that delete as they go in both directions), close/reopen
// between some batches, and a final phase that deletes everything and loads
// again into the freed pages. After every batch the structural checker runs
// and the whole tree is compared with the model through the raw leaf chain and
// through full cursor walks both ways.
//
// Equal keys: an insertion goes in before whichever equal entry the search
// meets, so the tree promises no order among equal keys beyond a stable one.
// The comparison is therefore the multiset of data per key, while cursor walks
// must match the tree's own order (read from the leaf chain) exactly.
//
// Seeds are fixed per configuration; ZELKOV_MODEL_SEED overrides them all for
// replay. Every failure names the configuration and the seed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "btree/btree_int.h"
#include "tests/support/tree_check.h"

namespace {

enum class arrival { random, sorted, reverse };

struct model_config {
    const char *name;
    uint32_t page_size;
    uint32_t cache_size;  // 0: the pool's five-page minimum
    int byte_order;
    bool dups;
    arrival order;
    uint32_t distinct_keys;  // size of the key pool; small means many duplicates
    uint32_t key_min, key_max;
    uint32_t big_key_percent;  // share of pool keys beyond ovfl_size
    uint32_t big_key_max;
    uint32_t data_max;
    uint32_t big_data_percent;  // share of puts whose data goes to an overflow chain
    uint32_t big_data_max;
    uint32_t load_puts;
    uint32_t batches;
    uint32_t ops_per_batch;
    uint64_t seed;
    bool nopin = false;  // open with OPEN_NOPIN: every returned item is a copy
};

const model_config configs[] = {
    // name                      page  cache  order dups  arrival          keys  klen     big%  bigk
    // data  bd%  bigd   load batches ops  seed
    {"p512_random_dups_le", 512, 0, 1234, true, arrival::random, 60, 1, 300, 10, 1500, 60, 10, 2000,
     600, 8, 250, 11},
    {"p512_random_dups_be", 512, 0, 4321, true, arrival::random, 60, 1, 300, 10, 1500, 60, 10, 2000,
     600, 8, 250, 12},
    {"p512_sorted_dups_be", 512, 0, 4321, true, arrival::sorted, 150, 1, 40, 0, 0, 40, 3, 900, 1500,
     6, 200, 13},
    {"p512_reverse_dups_le", 512, 0, 1234, true, arrival::reverse, 150, 1, 40, 0, 0, 40, 3, 900,
     1500, 6, 200, 14},
    {"p512_sorted_distinct_le", 512, 0, 1234, true, arrival::sorted, 1200, 4, 24, 0, 0, 30, 0, 0,
     1200, 4, 200, 15},
    {"p512_nodups_random_be", 512, 0, 4321, false, arrival::random, 400, 1, 300, 10, 1200, 80, 10,
     1500, 600, 8, 250, 16},
    {"p512_big_keys_le", 512, 0, 1234, true, arrival::random, 40, 200, 260, 50, 3000, 40, 20, 1200,
     300, 6, 200, 17},
    {"p512_nopin_random_le", 512, 0, 1234, true, arrival::random, 60, 1, 300, 10, 1500, 60, 10,
     2000, 400, 4, 250, 19, true},
    {"p512_default_pool_be", 512, 500000, 4321, true, arrival::random, 100, 1, 300, 5, 900, 60, 5,
     1200, 800, 6, 250, 18},
    {"p4096_random_dups_le", 4096, 0, 1234, true, arrival::random, 80, 1, 300, 0, 0, 400, 4, 9000,
     1200, 6, 300, 21},
    {"p4096_reverse_dups_be", 4096, 0, 4321, true, arrival::reverse, 300, 1, 120, 0, 0, 300, 2,
     6000, 2000, 4, 250, 22},
    {"p4096_nodups_sorted_be", 4096, 0, 4321, false, arrival::sorted, 2000, 1, 300, 2, 5000, 200, 2,
     6000, 2000, 4, 250, 23},
    {"p65536_random_dups_le", 65536, 0, 1234, true, arrival::random, 50, 1, 300, 0, 0, 2000, 2,
     70000, 800, 4, 200, 31},
    {"p65536_sorted_dups_be", 65536, 0, 4321, true, arrival::sorted, 200, 1, 300, 0, 0, 3000, 1,
     40000, 1200, 3, 200, 32},
};

void PrintTo(const model_config &c, std::ostream *os) { *os << c.name; }

std::string config_name(const testing::TestParamInfo<model_config> &info) {
    return info.param.name;
}

uint64_t seed_for(const model_config &c) {
    const char *env = std::getenv("ZELKOV_MODEL_SEED");
    if (env != nullptr && *env != '\0') return std::strtoull(env, nullptr, 0);
    return c.seed;
}

db_item item_of(const std::string &s) {
    return db_item{const_cast<char *>(s.data()), static_cast<uint32_t>(s.size())};
}

std::string text_of(const db_item &d) {
    return d.size == 0 ? std::string() : std::string(static_cast<const char *>(d.data), d.size);
}

using model_map = std::multimap<std::string, std::string>;

class ModelTest : public testing::TestWithParam<model_config> {
  protected:
    void SetUp() override {
        cfg_ = GetParam();
        seed_ = seed_for(cfg_);
        rng_.seed(seed_);
        path_ = testing::TempDir() + "zelkov_model_" + cfg_.name + "_" + std::to_string(getpid());
        ::unlink(path_.c_str());
        make_key_pool();
    }

    void TearDown() override {
        if (db_ != nullptr) db_->close(db_);
        ::unlink(path_.c_str());
    }

    // ---- Setup ----

    uint32_t rand_below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(rng_() % n); }
    bool chance(uint32_t percent) { return rand_below(100) < percent; }
    uint32_t rand_between(uint32_t lo, uint32_t hi) { return lo + rand_below(hi - lo + 1); }

    // Few letters so that keys share prefixes and separators get shortened;
    // now and then any byte, NUL and 0xFF included.
    std::string random_bytes(uint32_t len) {
        std::string s(len, 'a');
        for (auto &c : s)
            c = chance(5) ? static_cast<char>(rand_below(256))
                          : static_cast<char>('a' + rand_below(4));
        return s;
    }

    uint32_t ovfl() const { return ovfl_size_for(cfg_.page_size, 2); }

    void make_key_pool() {
        std::vector<std::string> keys;
        std::map<std::string, bool> seen;
        for (uint32_t tries = 0;
             keys.size() < cfg_.distinct_keys && tries < cfg_.distinct_keys * 50; tries++) {
            uint32_t len = chance(cfg_.big_key_percent) ? rand_between(ovfl() + 1, cfg_.big_key_max)
                                                        : rand_between(cfg_.key_min, cfg_.key_max);
            std::string k = random_bytes(len);
            if (seen.emplace(k, true).second) keys.push_back(k);
        }
        std::sort(keys.begin(), keys.end());
        pool_ = keys;
    }

    // Data carries a serial number so that every stored record is distinct.
    std::string make_data() {
        uint32_t len = chance(cfg_.big_data_percent) ? rand_between(ovfl() + 1, cfg_.big_data_max)
                                                     : rand_below(cfg_.data_max + 1);
        std::string d = random_bytes(len < 4 ? 4 : len);
        uint32_t s = ++serial_;
        std::memcpy(d.data(), &s, 4);
        return d;
    }

    std::string pool_key() { return pool_[rand_below(static_cast<uint32_t>(pool_.size()))]; }

    // A search key that may be absent: a pool key, a prefix of one, or random.
    std::string probe_key() {
        uint32_t r = rand_below(10);
        if (r < 6) return pool_key();
        if (r < 8) {
            std::string k = pool_key();
            return k.substr(0, 1 + rand_below(static_cast<uint32_t>(k.size())));
        }
        return random_bytes(rand_between(1, 12));
    }

    std::string where() const {
        return std::string(cfg_.name) + " seed " + std::to_string(seed_) + " op " +
               std::to_string(op_) + " (" + op_name_ + ")";
    }

    // ---- The tree ----

    btree_state *tree() const { return tree_of(db_); }
    uint32_t page_count() const { return mpool_page_count(tree()->pool); }

    void open_db(bool create) {
        btree_params p{};
        p.flags = cfg_.dups ? PARAM_ALLOW_DUPS : 0;
        p.cache_size = cfg_.cache_size;
        p.page_size = cfg_.page_size;
        p.byte_order = cfg_.byte_order;
        int flags = O_RDWR | (create ? O_CREAT | O_TRUNC : 0) | (cfg_.nopin ? OPEN_NOPIN : 0);
        db_ = access_open(path_.c_str(), flags, 0600, ACCESS_BTREE, &p);
        ASSERT_NE(db_, nullptr) << where() << ": open: " << std::strerror(errno);
        ASSERT_EQ(tree()->page_size, cfg_.page_size) << where();
    }

    void reopen() {
        tree_stats before, after;
        ASSERT_TRUE(tree_is_sound(db_, &before)) << where();
        int rc = db_->close(db_);
        db_ = nullptr;
        ASSERT_EQ(rc, 0) << where() << ": close: " << std::strerror(errno);
        // The file is in the order it was created in, whatever the host's.
        FILE *f = std::fopen(path_.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        unsigned char magic[4] = {0, 0, 0, 0};
        size_t got = std::fread(magic, 1, 4, f);
        std::fclose(f);
        ASSERT_EQ(got, 4u);
        const unsigned char little[4] = {0x62, 0x31, 0x05, 0x00}, big[4] = {0x00, 0x05, 0x31, 0x62};
        EXPECT_EQ(std::memcmp(magic, cfg_.byte_order == 1234 ? little : big, 4), 0) << where();
        ASSERT_NO_FATAL_FAILURE(open_db(false));
        ASSERT_TRUE(tree_is_sound(db_, &after)) << where();
        // The free list and the file size survive the round trip.
        EXPECT_EQ(after.page_count, before.page_count) << where();
        EXPECT_EQ(after.free_pages, before.free_pages) << where();
        EXPECT_EQ(after.records, before.records) << where();
    }

    // One step of the cursor; on 0 the record is copied out.
    int seq(int flag, std::string *key, std::string *data, const std::string *seek = nullptr) {
        db_item k{}, d{};
        if (seek != nullptr) k = item_of(*seek);
        int rc = db_->sequence(db_, &k, &d, flag);
        if (rc == 0) {
            *key = text_of(k);
            *data = text_of(d);
        }
        // Without pins the items are copies and no leaf stays held.
        if (cfg_.nopin) {
            EXPECT_EQ(tree()->pinned_page, nullptr) << where();
        }
        return rc;
    }

    // ---- Operations, each checked against the model ----

    void do_put(const std::string &key, int flag) {
        op_name_ = flag == OP_NOOVERWRITE ? "put OP_NOOVERWRITE" : "put";
        std::string data = make_data();
        bool present = model_.count(key) != 0;
        bool allocates_only = !present || (cfg_.dups && flag == 0);
        uint32_t pages_before = page_count();
        db_item k = item_of(key), d = item_of(data);
        int rc = db_->put(db_, &k, &d, flag);
        if (flag == OP_NOOVERWRITE && present) {
            ASSERT_EQ(rc, 1) << where() << ": put OP_NOOVERWRITE of a stored key";
            return;
        }
        ASSERT_EQ(rc, 0) << where() << ": put: " << std::strerror(errno);
        if (!cfg_.dups) model_.erase(key);
        model_.emplace(key, data);
        // Pages come from the free list before the file grows.
        if (allocates_only && page_count() > pages_before) {
            ASSERT_EQ(tree()->free_head, 0u) << where() << ": the file grew while pages were free";
        }
        snapshot_valid_ = false;
    }

    void do_get(const std::string &key) {
        op_name_ = "get";
        db_item k = item_of(key), d{};
        int rc = db_->get(db_, &k, &d, 0);
        auto [lo, hi] = model_.equal_range(key);
        if (lo == hi) {
            ASSERT_EQ(rc, 1) << where() << ": get of an absent key";
            return;
        }
        ASSERT_EQ(rc, 0) << where() << ": get: " << std::strerror(errno);
        if (cfg_.nopin) {
            EXPECT_EQ(tree()->pinned_page, nullptr) << where();
        }
        std::string data = text_of(d);
        bool known = false;
        for (auto it = lo; it != hi && !known; ++it) known = it->second == data;
        ASSERT_TRUE(known) << where() << ": get returned data not stored under the key";
    }

    // OP_CURSOR lands on the first record >= key, and the cursor then steps
    // consistently: the record before it is below the key, and a short walk
    // follows the model's key order.
    void do_seek(const std::string &key) {
        op_name_ = "seek";
        std::string k, d;
        int rc = seq(OP_CURSOR, &k, &d, &key);
        auto lb = model_.lower_bound(key);
        if (lb == model_.end()) {
            ASSERT_EQ(rc, 1) << where() << ": seek past every key";
            return;
        }
        ASSERT_EQ(rc, 0) << where() << ": seek: " << std::strerror(errno);
        ASSERT_EQ(k, lb->first) << where() << ": seek landed on the wrong key";
        std::string k2, d2;
        rc = seq(OP_PREV, &k2, &d2);
        if (lb == model_.begin()) {
            ASSERT_EQ(rc, 1) << where() << ": a record before the first";
            k2 = k;
            d2 = d;
        } else {
            ASSERT_EQ(rc, 0) << where();
            ASSERT_LT(k2, key) << where() << ": seek did not land on the first equal record";
            ASSERT_EQ(seq(OP_NEXT, &k2, &d2), 0) << where();
        }
        ASSERT_EQ(k2, k) << where();
        ASSERT_EQ(d2, d) << where() << ": stepping back and forth changed the record";
        // A short walk forward follows the model's keys.
        auto it = lb;
        for (uint32_t steps = rand_below(30); steps > 0; steps--) {
            ++it;
            rc = seq(OP_NEXT, &k2, &d2);
            if (it == model_.end()) {
                ASSERT_EQ(rc, 1) << where() << ": walk past the last record";
                break;
            }
            ASSERT_EQ(rc, 0) << where();
            ASSERT_EQ(k2, it->first) << where() << ": forward walk out of order";
        }
    }

    // Replace the data of the record under the cursor (same key).
    void do_replace_at_cursor(const std::string &key) {
        op_name_ = "put OP_CURSOR";
        std::string k, d;
        if (seq(OP_CURSOR, &k, &d, &key) != 0) return;
        std::string data = make_data();
        db_item ki = item_of(k), di = item_of(data);
        ASSERT_EQ(db_->put(db_, &ki, &di, OP_CURSOR), 0)
            << where() << ": put OP_CURSOR: " << std::strerror(errno);
        auto [lo, hi] = model_.equal_range(k);
        auto it = lo;
        while (it != hi && it->second != d) ++it;
        ASSERT_TRUE(it != hi) << where() << ": the record under the cursor is not in the model";
        it->second = data;
        snapshot_valid_ = false;
    }

    void do_remove_key(const std::string &key) {
        op_name_ = "remove by key";
        uint32_t pages_before = page_count();
        db_item k = item_of(key);
        int rc = db_->remove(db_, &k, 0);
        size_t n = model_.erase(key);
        ASSERT_EQ(rc, n != 0 ? 0 : 1)
            << where() << ": remove by key (" << n << " stored): " << std::strerror(errno);
        ASSERT_EQ(page_count(), pages_before) << where() << ": removal grew the file";
        snapshot_valid_ = false;
    }

    void erase_from_model(const std::string &key, const std::string &data) {
        auto [lo, hi] = model_.equal_range(key);
        for (auto it = lo; it != hi; ++it) {
            if (it->second == data) {
                model_.erase(it);
                return;
            }
        }
        FAIL() << where() << ": deleted record not in the model";
    }

    bool equal_neighbour(const record_list &s, size_t p, const std::string &key) const {
        // s already lacks the deleted record, which stood at p.
        return cfg_.dups &&
               ((p > 0 && s[p - 1].first == key) || (p < s.size() && s[p].first == key));
    }

    // Walks with the cursor from a random start in one direction, deleting
    // some records under it and storing a few new ones on the way. Every step
    // must give exactly the record the tree's own order predicts: forward, the
    // successor of the deleted record; backward, the predecessor when an equal
    // key stood next to it, otherwise the first record after its key.
    void do_scan(bool forward, uint32_t delete_percent, uint32_t put_percent) {
        op_name_ = forward ? "forward scan" : "backward scan";
        record_list s;
        ASSERT_NO_FATAL_FAILURE(snapshot(&s));
        std::string k, d;
        size_t p;
        int rc;
        if (chance(50)) {
            rc = seq(forward ? OP_FIRST : OP_LAST, &k, &d);
            p = forward ? 0 : s.size() - 1;
        } else {
            std::string key = probe_key();
            rc = seq(OP_CURSOR, &k, &d, &key);
            p = std::lower_bound(s.begin(), s.end(), key,
                                 [](const auto &r, const std::string &x) { return r.first < x; }) -
                s.begin();
        }
        if (s.empty() || p == s.size()) {
            ASSERT_EQ(rc, 1) << where() << ": scan start on an empty range";
            return;
        }
        uint32_t pages_before = page_count();
        bool modified = false;
        for (uint32_t steps = 0;; steps++) {
            ASSERT_EQ(rc, 0) << where() << ": scan step " << steps << ": " << std::strerror(errno);
            ASSERT_LT(p, s.size()) << where();
            ASSERT_EQ(k, s[p].first) << where() << ": scan step " << steps << " key";
            ASSERT_EQ(d, s[p].second) << where() << ": scan step " << steps << " data";
            if (chance(put_percent)) {
                // A new record somewhere; the cursor keeps its record.
                // Without duplicates a put of the cursor's key would replace its record.
                std::string key = pool_key();
                if (cfg_.dups || key != k) {
                    ASSERT_NO_FATAL_FAILURE(do_put(key, 0));
                }
                op_name_ = forward ? "forward scan, after a put" : "backward scan, after a put";
                ASSERT_NO_FATAL_FAILURE(snapshot(&s));
                auto it = std::find(s.begin(), s.end(), std::make_pair(k, d));
                ASSERT_TRUE(it != s.end())
                    << where() << ": the cursor's record is gone after a put";
                p = it - s.begin();
                modified = true;
                pages_before = page_count();
            }
            bool deleted = chance(delete_percent);
            if (deleted) {
                db_item ignored{};
                ASSERT_EQ(db_->remove(db_, &ignored, OP_CURSOR), 0)
                    << where() << ": remove at cursor: " << std::strerror(errno);
                if (chance(10)) {
                    ASSERT_EQ(db_->remove(db_, &ignored, OP_CURSOR), 1)
                        << where() << ": second removal";
                }
                ASSERT_NO_FATAL_FAILURE(erase_from_model(k, d));
                s.erase(s.begin() + static_cast<std::ptrdiff_t>(p));
                ASSERT_EQ(page_count(), pages_before) << where() << ": removal grew the file";
                modified = true;
                if (check_every_op_) {
                    ASSERT_TRUE(tree_is_sound(db_))
                        << where() << ": after a removal at step " << steps;
                }
            }
            size_t expect;  // s.size() for "end of scan"
            if (forward) {
                expect = deleted ? p : p + 1;
            } else if (!deleted) {
                expect = p == 0 ? s.size() : p - 1;
            } else if (equal_neighbour(s, p, k)) {
                expect = p == 0 ? s.size() : p - 1;
            } else {
                expect = p;  // the first record after the deleted key
            }
            rc = seq(forward ? OP_NEXT : OP_PREV, &k, &d);
            if (expect >= s.size()) {
                ASSERT_EQ(rc, 1) << where() << ": scan should end after step " << steps;
                break;
            }
            p = expect;
        }
        if (modified) {
            snapshot_valid_ = false;
            record_list now;
            ASSERT_NO_FATAL_FAILURE(snapshot(&now));
            ASSERT_TRUE(now == s) << where()
                                  << ": the tree after the scan differs from the scan's view";
        }
    }

    // ---- Whole-tree comparisons ----

    // The tree's records in its own order, checked against the model.
    void snapshot(record_list *out) {
        if (!snapshot_valid_) {
            std::string why;
            ASSERT_TRUE(tree_records(db_, &snap_, &why)) << where() << ": " << why;
            ASSERT_EQ(snap_.size(), model_.size()) << where() << ": record count";
            auto it = model_.begin();
            size_t i = 0;
            while (i < snap_.size()) {
                size_t j = i;
                std::vector<std::string> tree_data, model_data;
                for (; j < snap_.size() && snap_[j].first == snap_[i].first; j++) {
                    ASSERT_TRUE(it != model_.end() && it->first == snap_[j].first)
                        << where() << ": key order at record " << j;
                    tree_data.push_back(snap_[j].second);
                    model_data.push_back(it->second);
                    ++it;
                }
                ASSERT_TRUE(it == model_.end() || it->first != snap_[i].first)
                    << where() << ": more records in the model for a key";
                std::sort(tree_data.begin(), tree_data.end());
                std::sort(model_data.begin(), model_data.end());
                ASSERT_EQ(tree_data, model_data) << where() << ": data under a key at record " << i;
                i = j;
            }
            snapshot_valid_ = true;
        }
        *out = snap_;
    }

    void verify() {
        tree_stats st;
        ASSERT_TRUE(tree_is_sound(db_, &st)) << where();
        ASSERT_EQ(st.records, model_.size()) << where();
        record_list s;
        ASSERT_NO_FATAL_FAILURE(snapshot(&s));
        std::string k, d;
        size_t i = 0;
        for (int rc = seq(OP_FIRST, &k, &d); rc == 0; rc = seq(OP_NEXT, &k, &d), i++) {
            ASSERT_LT(i, s.size()) << where() << ": forward walk too long";
            ASSERT_EQ(k, s[i].first) << where() << ": forward walk key at " << i;
            ASSERT_EQ(d, s[i].second) << where() << ": forward walk data at " << i;
        }
        ASSERT_EQ(i, s.size()) << where() << ": forward walk ended early: " << std::strerror(errno);
        if (s.size() >= 2) {
            // OP_NEXT at the end leaves the cursor on the last record.
            ASSERT_EQ(seq(OP_NEXT, &k, &d), 1) << where();
            ASSERT_EQ(seq(OP_PREV, &k, &d), 0) << where();
            ASSERT_EQ(d, s[s.size() - 2].second) << where();
        }
        i = s.size();
        for (int rc = seq(OP_LAST, &k, &d); rc == 0; rc = seq(OP_PREV, &k, &d)) {
            ASSERT_GT(i, 0u) << where() << ": backward walk too long";
            i--;
            ASSERT_EQ(k, s[i].first) << where() << ": backward walk key at " << i;
            ASSERT_EQ(d, s[i].second) << where() << ": backward walk data at " << i;
        }
        ASSERT_EQ(i, 0u) << where() << ": backward walk ended early";
    }

    // ---- Phases ----

    void load() {
        for (uint32_t i = 0; i < cfg_.load_puts; i++, op_++) {
            uint32_t n = static_cast<uint32_t>(pool_.size());
            uint32_t at = static_cast<uint32_t>(uint64_t{i} * n / cfg_.load_puts);
            const std::string &key = cfg_.order == arrival::sorted    ? pool_[at]
                                     : cfg_.order == arrival::reverse ? pool_[n - 1 - at]
                                                                      : pool_[rand_below(n)];
            ASSERT_NO_FATAL_FAILURE(do_put(key, 0));
            if (i % 500 == 499) {
                ASSERT_TRUE(tree_is_sound(db_)) << where();
            }
        }
        ASSERT_NO_FATAL_FAILURE(verify());
    }

    void batch() {
        for (uint32_t i = 0; i < cfg_.ops_per_batch; i++, op_++) {
            if (check_every_op_) {
                ASSERT_TRUE(tree_is_sound(db_)) << where();
            }
            uint32_t r = rand_below(100);
            if (r < 30) {
                ASSERT_NO_FATAL_FAILURE(do_put(pool_key(), 0));
            } else if (r < 38) {
                ASSERT_NO_FATAL_FAILURE(
                    do_put(chance(50) ? pool_key() : probe_key(), OP_NOOVERWRITE));
            } else if (r < 55) {
                ASSERT_NO_FATAL_FAILURE(do_get(probe_key()));
            } else if (r < 70) {
                ASSERT_NO_FATAL_FAILURE(do_seek(probe_key()));
            } else if (r < 74) {
                ASSERT_NO_FATAL_FAILURE(do_replace_at_cursor(pool_key()));
            } else if (r < 92) {
                ASSERT_NO_FATAL_FAILURE(do_remove_key(chance(80) ? pool_key() : probe_key()));
            } else if (r < 94) {
                ASSERT_NO_FATAL_FAILURE(do_scan(chance(50), rand_below(60), chance(30) ? 5 : 0));
            } else {
                ASSERT_NO_FATAL_FAILURE(do_put(probe_key(), 0));
            }
        }
        ASSERT_NO_FATAL_FAILURE(verify());
    }

    // Deletes everything (by key or by scanning), checks that every page left
    // the tree for the free list, and loads again without growing the file.
    void drain_and_reload() {
        if (chance(50)) {
            while (!model_.empty()) {
                ASSERT_NO_FATAL_FAILURE(do_remove_key(model_.begin()->first));
                op_++;
            }
        } else {
            while (!model_.empty()) {
                ASSERT_NO_FATAL_FAILURE(do_scan(chance(50), 100, 0));
                op_++;
            }
        }
        tree_stats st;
        ASSERT_TRUE(tree_is_sound(db_, &st)) << where();
        EXPECT_EQ(st.depth, 1u) << where();
        EXPECT_EQ(st.records, 0u) << where();
        EXPECT_EQ(st.free_pages + st.orphan_pages, st.page_count - 2) << where();
        std::string k, d;
        EXPECT_EQ(seq(OP_FIRST, &k, &d), 1) << where();
        uint32_t pages = st.page_count;
        for (uint32_t i = 0; i < cfg_.load_puts / 2; i++, op_++)
            ASSERT_NO_FATAL_FAILURE(do_put(pool_key(), 0));
        ASSERT_NO_FATAL_FAILURE(verify());
        ASSERT_TRUE(tree_is_sound(db_, &st)) << where();
        if (st.page_count > pages) {
            EXPECT_EQ(st.free_pages, 0u) << where() << ": grew with pages free";
        }
    }

    model_config cfg_{};
    uint64_t seed_ = 0;
    std::mt19937_64 rng_;
    std::string path_;
    db_handle *db_ = nullptr;
    std::vector<std::string> pool_;
    model_map model_;
    record_list snap_;
    bool snapshot_valid_ = false;
    uint32_t serial_ = 0;
    uint64_t op_ = 0;
    std::string op_name_;
    // ZELKOV_MODEL_CHECK_EACH_OP=1 runs the checker before every operation of
    // the batches, to find the first one that breaks the tree when replaying.
    bool check_every_op_ = std::getenv("ZELKOV_MODEL_CHECK_EACH_OP") != nullptr;
};

TEST_P(ModelTest, AgreesWithMultimap) {
    SCOPED_TRACE(std::string("config ") + cfg_.name + ", seed " + std::to_string(seed_) +
                 " (replay with ZELKOV_MODEL_SEED=" + std::to_string(seed_) + ")");
    ASSERT_NO_FATAL_FAILURE(open_db(true));
    ASSERT_NO_FATAL_FAILURE(load());
    for (uint32_t b = 0; b < cfg_.batches; b++) {
        ASSERT_NO_FATAL_FAILURE(batch());
        if (b % 2 == 1) {
            ASSERT_NO_FATAL_FAILURE(reopen());
        }
    }
    ASSERT_NO_FATAL_FAILURE(drain_and_reload());
    ASSERT_NO_FATAL_FAILURE(reopen());
    ASSERT_NO_FATAL_FAILURE(verify());
}

INSTANTIATE_TEST_SUITE_P(Configs, ModelTest, testing::ValuesIn(configs), config_name);

}  // namespace
