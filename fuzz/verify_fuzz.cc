// libFuzzer target: arbitrary bytes as a database file, judged by the meta
// record check and, when it opens, by the structural verifier with the
// smallest pool and with a large one. A crash, a sanitizer report or a hang is
// a finding; problems reported are not.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "btree/btree.h"
#include "btree/verify.h"
#include "fuzz/fuzz_file.h"

namespace {

// Reads every byte handed out, so that anything pointing outside its buffer
// shows up under AddressSanitizer.
volatile uint32_t sink;

void touch(const void *p, size_t n) {
    const volatile uint8_t *b = static_cast<const uint8_t *>(p);
    uint32_t sum = 0;
    for (size_t i = 0; i < n; i++) sum += b[i];
    sink = sum;
}

void on_line(void *, uint32_t, const char *text) { touch(text, std::strlen(text)); }
void on_record(void *, const db_item *key, const db_item *data) {
    touch(key->data, key->size);
    touch(data->data, data->size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint8_t record[24] = {};
    std::memcpy(record, data, size < sizeof record ? size : sizeof record);
    char why[200];
    int order = 0;
    if (btree_verify_meta(record, size, why, sizeof why, &order) == VERIFY_META_REFUSED) return 0;
    touch(why, std::strlen(why));

    static const std::string path = fuzz_file::path_for("verify_fuzz");
    if (!fuzz_file::write(path, data, size)) return 0;
    const verify_callbacks cb{on_line, on_line, on_record, nullptr, nullptr};
    for (uint32_t cache : {0u, 500000u}) {
        btree_params params{};
        params.cache_size = cache;
        db_handle *db = access_open(path.c_str(), O_RDONLY, 0, ACCESS_BTREE, &params);
        if (db == nullptr) break;
        verify_stats st;
        btree_verify(db, &cb, &st);
        db->close(db);
    }
    ::unlink(path.c_str());
    return 0;
}
