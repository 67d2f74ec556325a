// salvage: every record the engine can recover from a damaged file, sorted
// through a temporary tree (the key, then an 8-byte big-endian number giving
// the order found) and loaded bottom-up into a new database.
#include <fcntl.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "admin/admin.h"
#include "btree/salvage.h"
#include "util/diagnostics.h"
#include "util/progress.h"
#include "util/record_line.h"

namespace {

constexpr uint32_t SEQUENCE_BYTES = 8;

struct salvage_run {
    db_handle *sorted;  // the temporary tree
    uint64_t found = 0;
    uint64_t not_text = 0;  // records that are no line of their key
    uint8_t *key = nullptr;
    size_t key_capacity = 0;
    progress_meter meter;
};

// A C string of `item.size` bytes, its NUL last and nowhere else.
bool is_text(const db_item &item) {
    const char *bytes = static_cast<const char *>(item.data);
    return item.size >= 1 && bytes[item.size - 1] == '\0' &&
           std::memchr(bytes, '\0', item.size - 1) == nullptr;
}

// True when the text `data` is the line of a record under the text `key`, as
// dump writes it: no newline, and its first field is the key. A damaged
// reference can hand a record another record's line.
bool is_line_of(const db_item &key, const db_item &data) {
    const char *line = static_cast<const char *>(data.data);
    const size_t length = data.size - 1;
    char line_key[DBOP_MAX_KEY + 1];
    return std::memchr(line, '\n', length) == nullptr &&
           record_key(line, length, line_key) == nullptr &&
           std::strcmp(line_key, static_cast<const char *>(key.data)) == 0;
}

void on_record(void *arg, const db_item *key, const db_item *data, bool) {
    auto *run = static_cast<salvage_run *>(arg);
    // Only what a line can hold comes into the new database.
    if (!is_text(*key) || key->size < 2 || key->size > DBOP_MAX_KEY + 1 || !is_text(*data) ||
        !is_line_of(*key, *data)) {
        run->not_text++;
        return;
    }
    const size_t size = key->size + SEQUENCE_BYTES;
    if (size > run->key_capacity) {
        void *grown = std::realloc(run->key, size);
        if (grown == nullptr) report_out_of_memory();
        run->key = static_cast<uint8_t *>(grown);
        run->key_capacity = size;
    }
    std::memcpy(run->key, key->data, key->size);
    const uint64_t n = run->found++;
    for (uint32_t i = 0; i < SEQUENCE_BYTES; i++)
        run->key[key->size + i] = static_cast<uint8_t>(n >> (8 * (SEQUENCE_BYTES - 1 - i)));
    db_item sort_key{run->key, static_cast<uint32_t>(size)};
    if (run->sorted->put(run->sorted, &sort_key, data, 0) != 0)
        fatal_error("cannot write to a temporary file.");
}

// A read of the temporary tree that failed: a page the cache had to write
// out to make room may be what failed (a full disk, the file-size limit).
[[noreturn]] void temporary_read_failed() {
    if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)
        fatal_error("cannot write to a temporary file.");
    fatal_error("cannot read from a temporary file.");
}

void on_progress(void *arg, uint32_t done, uint32_t total) {
    auto *run = static_cast<salvage_run *>(arg);
    if (progress_due(&run->meter))
        progress_draw(&run->meter, done,
                      total == 0 ? -1 : static_cast<int>(uint64_t{done} * 100 / total));
}

}  // namespace

int run_salvage(const char *damaged, const char *fresh) {
    dbop_settings settings = admin_settings();
    // The damaged file is opened as the record layer would, but for its layout.
    btree_params damaged_params{};
    damaged_params.cache_size = settings.cache_size;
    damaged_params.lock_wait = settings.lock_wait;
    damaged_params.fops = settings.fops;
    salvage_layout layout{};
    db_handle *in = btree_salvage_open(damaged, &damaged_params, &layout);
    if (in == nullptr) open_failed(damaged, DBOP_MODE_READ, errno);
    dbop_handle *out = admin_open(fresh, DBOP_MODE_CREATE_NEW, 0644, settings);
    catch_interrupts();
    btree_params params{};
    params.cache_size = settings.cache_size;
    salvage_run run;
    run.sorted = access_open(nullptr, O_RDWR, 0600, ACCESS_BTREE, &params);
    if (run.sorted == nullptr) fatal_error("cannot create a temporary file.");

    progress_begin(&run.meter, "salvage", "pages");
    salvage_callbacks cb{on_record, on_progress, &run};
    salvage_stats st{};
    if (btree_salvage(in, &cb, &st) != 0) walk_failed();
    progress_end(&run.meter);
    in->discard(in);
    stop_if_interrupted();

    progress_begin(&run.meter, "salvage", "records");
    dbop_load_begin(out);
    db_item key{}, data{};
    uint64_t loaded = 0;
    for (int rc = run.sorted->sequence(run.sorted, &key, &data, OP_FIRST); rc != 1;
         rc = run.sorted->sequence(run.sorted, &key, &data, OP_NEXT)) {
        if (rc != 0) temporary_read_failed();
        stop_if_interrupted();
        const char *line = static_cast<const char *>(data.data);
        if (!dbop_load_put(out, static_cast<const char *>(key.data), line))
            fatal_error("cannot write to database.");
        loaded++;
        if (progress_due(&run.meter))
            progress_draw(&run.meter, loaded,
                          static_cast<int>(loaded * 100 / (run.found == 0 ? 1 : run.found)));
    }
    dbop_load_end(out);
    dbop_close(out);
    progress_end(&run.meter);
    run.sorted->close(run.sorted);
    std::free(run.key);

    if (layout.from_pages)
        std::fprintf(stderr,
                     "page size and byte order: %u, %s, found from the pages (page 0 does not "
                     "check out)\n",
                     layout.page_size,
                     layout.byte_order == BYTE_ORDER_BIG ? "big-endian" : "little-endian");
    std::fprintf(stderr,
                 "pages: %u\n"
                 "leaves read by the walk: %u\n"
                 "leaves read by the scan: %u\n"
                 "pages unreadable: %u\n"
                 "records recovered: %llu\n"
                 "records skipped: %llu\n"
                 "tree walk: %s\n",
                 st.page_count, st.walk_leaves, st.scan_leaves, st.unreadable,
                 static_cast<unsigned long long>(loaded),
                 static_cast<unsigned long long>(st.skipped + run.not_text),
                 st.walk_complete ? "complete" : "incomplete");
    return 0;
}
