// stat: the verifier's counts of a database and what its record callback
// shows, one "name: value" line each.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "admin/admin.h"
#include "btree/byte_buffer.h"
#include "btree/verify.h"
#include "util/diagnostics.h"

namespace {

struct key_counts {
    uint64_t hidden = 0;
    uint64_t distinct = 0;
    uint64_t ending_in_cr = 0;  // lines dump writes with one more carriage return
    byte_buffer last_key;       // records come in key order: equal keys are adjacent
    size_t last_key_size = 0;
};

void on_record(void *arg, const db_item *key, const db_item *data) {
    auto *counts = static_cast<key_counts *>(arg);
    const char *bytes = static_cast<const char *>(key->data);
    if (key->size > 0 && bytes[0] == ' ') counts->hidden++;
    // Data is the line and its NUL.
    if (data->size >= 2 && static_cast<const char *>(data->data)[data->size - 2] == '\r')
        counts->ending_in_cr++;
    if (counts->distinct == 0 || counts->last_key_size != key->size ||
        std::memcmp(counts->last_key.data, bytes, key->size) != 0) {
        counts->distinct++;
        if (!counts->last_key.reserve(key->size)) report_out_of_memory();
        if (key->size != 0) std::memcpy(counts->last_key.data, bytes, key->size);
        counts->last_key_size = key->size;
    }
}

// Used bytes against capacity, in percent with one decimal.
double fill(uint64_t used, uint64_t capacity) {
    return capacity == 0 ? 0.0 : 100.0 * static_cast<double>(used) / static_cast<double>(capacity);
}

void line(const char *name, uint64_t value) {
    std::printf("%s: %llu\n", name, static_cast<unsigned long long>(value));
}

}  // namespace

int run_stat(const char *path) {
    dbop_settings settings = admin_settings();
    dbop_handle *handle = admin_open(path, DBOP_MODE_READ, 0, settings);
    key_counts counts;
    verify_callbacks cb{nullptr, nullptr, on_record, nullptr, &counts};
    verify_stats st{};
    if (btree_verify(handle->tree, &cb, &st) < 0) walk_failed();
    dbop_discard(handle);

    line("page size", st.page_size);
    std::printf("byte order: %s\n",
                st.byte_order == BYTE_ORDER_BIG ? "big-endian" : "little-endian");
    line("depth", st.depth);
    line("pages", st.page_count);
    line("leaf pages", st.leaf_pages);
    line("internal pages", st.internal_pages);
    line("overflow pages", st.overflow_pages);
    line("free pages", st.free_pages);
    line("unused pages", uint64_t{st.orphan_pages} + st.leaked_pages);
    std::printf("leaf fill percent: %.1f\n", fill(st.leaf_used, st.leaf_capacity));
    std::printf("internal fill percent: %.1f\n", fill(st.internal_used, st.internal_capacity));
    line("records", st.records);
    line("hidden records", counts.hidden);
    line("distinct keys", counts.distinct);
    // The size of a dump: each line with its NUL counted as the line end.
    line("record bytes", st.data_bytes + counts.ending_in_cr);
    line("file size", st.file_bytes);
    line("problems", st.problems);
    check_output();
    if (st.problems != 0) {
        finish_output();
        fatal_error("'%s' is damaged: see zelkov-admin check.", path);
    }
    return 0;
}
