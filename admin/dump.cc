// dump: every record, hidden ones too, in cursor order, as the line that load
// (and zelkov -C) reads back into exactly that record.
#include <cstdio>
#include <cstring>

#include "admin/admin.h"
#include "util/diagnostics.h"
#include "util/record_line.h"

namespace {

// Ends the run when record `n` (key, data of `length` bytes) would not come
// back from its line: a newline in it, or a key that is not its line's first
// field (records the tool never writes).
void check_record(unsigned long long n, const char *key, const char *data, size_t length) {
    if (std::memchr(data, '\n', length) != nullptr)
        fatal_error("record %llu holds a newline: it cannot be written as a line.", n);
    char line_key[DBOP_MAX_KEY + 1];
    if (record_key(data, length, line_key) != nullptr || std::strcmp(line_key, key) != 0)
        fatal_error("record %llu does not begin with its key: it cannot be written as a line.", n);
}

}  // namespace

int run_dump(const char *path) {
    dbop_settings settings = admin_settings();
    dbop_handle *handle = admin_open(path, DBOP_MODE_READ, 0, settings);
    unsigned long long n = 0;
    for (const char *data = dbop_first(handle, nullptr, nullptr, DBOP_SCAN_HIDDEN); data != nullptr;
         data = dbop_next(handle)) {
        size_t length = std::strlen(data);
        check_record(++n, dbop_last_key(handle), data, length);
        std::fwrite(data, 1, length, stdout);
        // Reading a line drops one carriage return before its end: a record
        // that ends in one gets another, which the reader takes off.
        if (length > 0 && data[length - 1] == '\r') std::putc('\r', stdout);
        std::putc('\n', stdout);
        check_output();
    }
    dbop_discard(handle);
    return 0;
}
