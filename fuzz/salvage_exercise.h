// The salvage over a database file of unknown content, as the fuzz target and
// the regression test that replays its findings run it: with the smallest
// pool and with a large one, every record handed out read to its last byte.
// What it recovers does not matter; a crash, a sanitizer report or a hang is
// a finding.
#ifndef ZELKOV_FUZZ_SALVAGE_EXERCISE_H
#define ZELKOV_FUZZ_SALVAGE_EXERCISE_H

#include <cstdint>
#include <initializer_list>

#include "btree/btree.h"
#include "btree/salvage.h"

namespace salvage_exercise {

inline volatile uint32_t sink;

// Reads every byte of an item, so that one pointing outside its buffer shows
// up under AddressSanitizer.
inline void touch(const db_item *it) {
    const volatile uint8_t *p = static_cast<const uint8_t *>(it->data);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < it->size; i++) sum += p[i];
    sink = sum;
}

inline void on_record(void *, const db_item *key, const db_item *data, bool) {
    touch(key);
    touch(data);
}

// Salvages the file at `path` twice, opened as the companion opens it (the
// page size and byte order found from the pages when the meta record does
// not check out); returns the records of the last run.
inline uint64_t run(const char *path) {
    const salvage_callbacks cb{on_record, nullptr, nullptr};
    uint64_t records = 0;
    for (uint32_t cache : {0u, 500000u}) {
        btree_params params{};
        params.cache_size = cache;
        salvage_layout layout{};
        db_handle *db = btree_salvage_open(path, &params, &layout);
        if (db == nullptr) break;
        salvage_stats st{};
        btree_salvage(db, &cb, &st);
        records = st.records;
        db->close(db);
    }
    return records;
}

}  // namespace salvage_exercise

#endif
