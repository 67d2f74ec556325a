#include "tool/records.h"

#include <cstdio>
#include <cstring>

#include "util/diagnostics.h"
#include "util/program.h"
#include "util/record_line.h"
#include "util/record_output.h"
#include "util/spool.h"
#include "util/text_buffer.h"

namespace {

// Ends the run on bad input. The fatal error closes the database without this
// run's changes, so the input can be mended and the run repeated.
[[noreturn]] void reject(const char *message) { fatal_error("%s", message); }

// Ends a printed record, and stops a listing at the first record whose output
// could not be written (a full disk, a closed pipe reader): going on would
// only fail again.
void end_record() {
    out_end_record();
    check_output();
}

// The cleanup a fatal error runs for the line buffer of write_records, so
// that a fatal exit hook that returns to a caller leaks nothing.
void close_on_fatal(void *buffer) { text_buffer_close(static_cast<text_buffer *>(buffer)); }

// The key of the input line `line` of `length` bytes into `key`; a line
// that holds none ends the run.
void take_key(const char *line, size_t length, char *key) {
    if (const char *wrong = record_key(line, length, key)) reject(wrong);
}

}  // namespace

void write_records(dbop_handle *handle) {
    text_buffer *buffer = text_buffer_open(1024);
    fatal_cleanup_push(close_on_fatal, buffer);
    catch_interrupts();
    char key[DBOP_MAX_KEY + 1];
    size_t length = 0;
    while (char *line = next_input_line(buffer, &length)) {
        take_key(line, length, key);
        dbop_put(handle, key, line);
    }
    fatal_cleanup_pop(buffer);
    text_buffer_close(buffer);
}

dbop_handle *store_input(const char *path, int mode, const dbop_settings &settings) {
    dbop_handle *handle = program_open_unless_busy(path, mode, 0644, settings);
    if (handle != nullptr) {
        write_records(handle);
        return handle;
    }
    // The locks are busy: the input waits in a spool, each line checked.
    text_buffer *buffer = text_buffer_open(1024);
    fatal_cleanup_push(close_on_fatal, buffer);
    input_spool *spool = spool_begin(path);
    char key[DBOP_MAX_KEY + 1];
    size_t length = 0;
    while (char *line = next_input_line(buffer, &length)) {
        take_key(line, length, key);
        spool_add(spool, line, length);
    }
    // A signal before the locks came leaves nothing done, as one during the
    // wait at an open does.
    if (interrupted) exit_after_output(1);
    spool_rewind(spool);
    handle = program_open(path, mode, 0644, settings);
    while (!interrupted) {
        char *line = spool_next(spool, &length);
        if (line == nullptr) break;
        take_key(line, length, key);
        dbop_put(handle, key, line);
    }
    spool_end(spool);
    fatal_cleanup_pop(buffer);
    text_buffer_close(buffer);
    return handle;
}

void search_records(dbop_handle *handle, char *key, int n) {
    if (n != 0) {
        scan_by_field(handle, SCAN_PRINT, key, n);
        return;
    }
    for (const char *data = dbop_first(handle, key, nullptr, 0); data != nullptr;
         data = dbop_next(handle)) {
        out_line(data);
        end_record();
    }
}

void delete_records(dbop_handle *handle, char *key, int n) {
    catch_interrupts();
    // A signal caught during the open leaves nothing done.
    if (n == 0) {
        if (!interrupted) dbop_delete(handle, key);
    } else {
        scan_by_field(handle, SCAN_DELETE, key, n);
    }
}

void list_records(dbop_handle *handle, const char *prefix, int level) {
    int flags = 0;
    if (prefix != nullptr) flags |= DBOP_SCAN_PREFIX;
    if (level == 1 || level == 2) flags |= DBOP_SCAN_KEYS;
    for (const char *text = dbop_first(handle, prefix, nullptr, flags); text != nullptr;
         text = dbop_next(handle)) {
        if (level == 2) {
            out_bytes(text, std::strlen(text));
            out_bytes(" ", 1);
            out_line(dbop_last_data(handle));
        } else
            out_detabbed(text);
        end_record();
    }
}

void scan_by_field(dbop_handle *handle, scan_action action, char *key, int n) {
    while (is_space(*key)) key++;
    size_t key_length = std::strlen(key);
    while (key_length > 0 && is_space(key[key_length - 1])) key[--key_length] = '\0';

    for (const char *line = dbop_first(handle, nullptr, nullptr, 0); line != nullptr;
         line = dbop_next(handle)) {
        if (interrupted) return;
        const char *field = line;
        for (int i = 0; i < n && *field != '\0'; i++) {
            while (*field != '\0' && !is_space(*field)) field++;
            while (is_space(*field)) field++;
        }
        // A line without field n has an empty one here, which matches no key.
        bool match = key_length > 0 && std::strncmp(field, key, key_length) == 0 &&
                     (field[key_length] == '\0' || is_space(field[key_length]));
        if (match) {
            if (action == SCAN_PRINT) {
                out_detabbed(line);
                end_record();
            } else
                dbop_delete(handle, nullptr);
        }
        if (interrupted) return;
    }
}
