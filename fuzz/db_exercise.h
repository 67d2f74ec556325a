// One pass of every kind of operation over a database file of unknown
// content: open, look-ups, full cursor walks both ways, stores and deletions,
// close. Shared by the fuzz target and the regression test that replays its
// findings. Refusals (a null handle, -1 from an operation) are expected on
// damaged files; what must never happen is a crash, a sanitizer report or a
// hang.
#ifndef ZELKOV_FUZZ_DB_EXERCISE_H
#define ZELKOV_FUZZ_DB_EXERCISE_H

#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "btree/btree.h"

namespace db_exercise {

// The engine ends every walk after at most as many leaf steps as the file has
// pages, so one walk returns fewer records than the file has bytes (an entry
// and its slot take 14 of them). A walk that goes on past this many steps,
// far above what any input of the fuzz runs can hold, is a cycle the engine
// missed: a finding.
constexpr long max_steps = 1'000'000;

// Reads every byte of an item, so that an item pointing outside its page
// or buffer shows up under AddressSanitizer.
inline uint32_t touch(const db_item &it) {
    uint32_t sum = 0;
    const volatile uint8_t *p = static_cast<const uint8_t *>(it.data);
    for (uint32_t i = 0; i < it.size; i++) sum += p[i];
    return sum;
}

// Walks from `first` with `step`; returns the first key met (for look-ups).
inline std::string walk(db_handle *db, int first, int step) {
    db_item k{}, d{};
    std::string first_key;
    int rc = db->sequence(db, &k, &d, first);
    if (rc == 0) first_key.assign(static_cast<const char *>(k.data), k.size);
    for (long i = 0; rc == 0; i++) {
        if (i == max_steps) {
            std::fprintf(stderr, "db_exercise: a cursor walk did not end\n");
            std::abort();
        }
        touch(k);
        touch(d);
        rc = db->sequence(db, &k, &d, step);
    }
    return first_key;
}

inline db_item item_of(const std::string &s) {
    return db_item{const_cast<char *>(s.data()), static_cast<uint32_t>(s.size())};
}

// Runs the whole exercise on the database file at `path` (changed in place).
// `pool_budget` is the cache size passed to the open.
inline void run(const char *path, uint32_t pool_budget) {
    btree_params params{};
    params.cache_size = pool_budget;
    db_handle *db = access_open(path, O_RDWR, 0600, ACCESS_BTREE, &params);
    if (db == nullptr) return;

    std::string first = walk(db, OP_FIRST, OP_NEXT);
    std::string last = walk(db, OP_LAST, OP_PREV);

    db_item d{};
    const std::string probes[] = {first, last, "a", "k", "m", "zz", std::string(300, 'y')};
    for (const std::string &key : probes) {
        if (key.empty()) continue;
        db_item k = item_of(key);
        if (db->get(db, &k, &d, 0) == 0) touch(d);
        db_item s = item_of(key);
        if (db->sequence(db, &s, &d, OP_CURSOR) == 0) {
            touch(s);
            touch(d);
        }
    }

    // Stores: small, big data, big key, and both (page sizes up to 4096
    // send these to overflow chains), with and without OP_NOOVERWRITE.
    const std::string small = "fuzz", big(5000, 'b'), bigkey(4500, 'q');
    const struct {
        const std::string *key, *data;
        int flags;
    } puts[] = {{&small, &small, 0},  {&small, &big, 0},
                {&bigkey, &small, 0}, {&bigkey, &big, OP_NOOVERWRITE},
                {&first, &small, 0},  {&last, &big, 0}};
    for (const auto &p : puts) {
        if (p.key->empty()) continue;
        db_item k = item_of(*p.key), v = item_of(*p.data);
        db->put(db, &k, &v, p.flags);
    }

    // Replace and delete under the cursor, delete by key.
    db_item k{};
    if (db->sequence(db, &k, &d, OP_FIRST) == 0) {
        std::string key(static_cast<const char *>(k.data), k.size);
        db_item kk = item_of(key), v = item_of(small);
        db->put(db, &kk, &v, OP_CURSOR);
    }
    if (db->sequence(db, &k, &d, OP_LAST) == 0) {
        db_item ignored{};
        db->remove(db, &ignored, OP_CURSOR);
        db->sequence(db, &k, &d, OP_PREV);
        db->remove(db, &ignored, OP_CURSOR);
        db->sequence(db, &k, &d, OP_NEXT);
    }
    for (const std::string &key : {first, small, bigkey, std::string("m")}) {
        if (key.empty()) continue;
        db_item kk = item_of(key);
        db->remove(db, &kk, 0);
    }
    walk(db, OP_FIRST, OP_NEXT);
    walk(db, OP_LAST, OP_PREV);

    // A close that fails keeps the handle; one retry, then give up on it.
    if (db->close(db) != 0) db->close(db);
}

}  // namespace db_exercise

#endif
