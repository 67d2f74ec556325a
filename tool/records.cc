#include "tool/records.h"

#include <cstdio>
#include <cstring>

#include "tool/signals.h"
#include "util/diagnostics.h"
#include "util/text_buffer.h"

namespace {

// White space of the C locale; bytes 0x80 to 0xFF never are.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Ends the run on bad input. The fatal error closes the database without this
// run's changes, so the input can be mended and the run repeated.
[[noreturn]] void reject(const char *message) { fatal_error("%s", message); }

// Stops a listing at the first record whose output could not be written (a
// full disk, a closed pipe reader): going on would only fail again.
void check_output() {
    if (std::ferror(stdout)) fatal_error("cannot write to standard output.");
}

// The cleanup a fatal error runs for the line buffer of write_records, so
// that a fatal exit hook that returns to a caller leaks nothing.
void close_on_fatal(void *buffer) { text_buffer_close(static_cast<text_buffer *>(buffer)); }

}  // namespace

void write_records(dbop_handle *handle) {
    text_buffer *buffer = text_buffer_open(1024);
    fatal_cleanup_push(close_on_fatal, buffer);
    catch_signals();
    char key[DBOP_MAX_KEY + 1];
    size_t length = 0;
    while (char *line = text_buffer_get_line(buffer, stdin, LINE_STRIP_EOL, &length)) {
        if (interrupted) break;
        // Storing such a line would silently drop everything after the NUL.
        if (std::strlen(line) != length) reject("line contains NUL byte.");
        const char *p = line;
        if (*p == ' ') {
            p++;
            if (*p == ' ') reject("key cannot include blanks.");
        }
        while (*p != '\0' && !is_space(*p)) p++;
        if (*p == '\0') reject("data part not found.");
        size_t key_length = static_cast<size_t>(p - line);
        if (key_length > DBOP_MAX_KEY) reject("primary key too long.");
        std::memcpy(key, line, key_length);
        key[key_length] = '\0';
        while (is_space(*p)) p++;
        if (*p == '\0') reject("data part is null.");
        dbop_put(handle, key, line);
    }
    fatal_cleanup_pop(buffer);
    text_buffer_close(buffer);
}

void search_records(dbop_handle *handle, char *key, int n) {
    if (n != 0) {
        scan_by_field(handle, SCAN_PRINT, key, n);
        return;
    }
    for (const char *data = dbop_first(handle, key, nullptr, 0); data != nullptr;
         data = dbop_next(handle)) {
        std::fputs(data, stdout);
        std::putc('\n', stdout);
        check_output();
    }
}

void delete_records(dbop_handle *handle, char *key, int n) {
    catch_signals();
    if (n == 0)
        dbop_delete(handle, key);
    else
        scan_by_field(handle, SCAN_DELETE, key, n);
}

void list_records(dbop_handle *handle, const char *prefix, int level) {
    int flags = 0;
    if (prefix != nullptr) flags |= DBOP_SCAN_PREFIX;
    if (level == 1 || level == 2) flags |= DBOP_SCAN_KEYS;
    for (const char *text = dbop_first(handle, prefix, nullptr, flags); text != nullptr;
         text = dbop_next(handle)) {
        if (level == 2) {
            std::fputs(text, stdout);
            std::putc(' ', stdout);
            std::fputs(dbop_last_data(handle), stdout);
            std::putc('\n', stdout);
        } else
            print_detabbed(stdout, text);
        check_output();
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
        for (int i = 0; i < n; i++) {
            while (*field != '\0' && !is_space(*field)) field++;
            if (*field == '\0') reject("specified key not found.");
            while (is_space(*field)) field++;
            if (*field == '\0') reject("specified key not found.");
        }
        bool match = key_length > 0 && std::strncmp(field, key, key_length) == 0 &&
                     (field[key_length] == '\0' || is_space(field[key_length]));
        if (match) {
            if (action == SCAN_PRINT) {
                print_detabbed(stdout, line);
                check_output();
            } else
                dbop_delete(handle, nullptr);
        }
        if (interrupted) return;
    }
}
