/*
 * Lines pass through a temporary file in the directory temp_dir_for picks: spool_add appends them,
 * spool_rewind flushes and returns to the start, and spool_next reads them back in order into one
 * buffer that only grows. The spool is registered with fatal_cleanup at the start and taken off in
 * spool_end, so a fatal error still closes and frees it.
 */
#include "util/spool.h"

#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "util/diagnostics.h"
#include "util/temp_file.h"

// Each line is its byte count (8 bytes, host order: the file is this
// process's own) and its bytes.
struct input_spool {
    char *dir;
    FILE *file;
    char *line;       // the line spool_next handed out
    size_t capacity;  // bytes `line` holds, its NUL included
};

namespace {

void release(void *arg) {
    auto *s = static_cast<input_spool *>(arg);
    if (s->file != nullptr) std::fclose(s->file);
    std::free(s->line);
    std::free(s->dir);
    std::free(s);
}

[[noreturn]] void read_failed(const input_spool *s) {
    fatal_error("cannot read a temporary file in '%s'.", s->dir);
}

}  // namespace

input_spool *spool_begin(const char *database) {
    auto *s = static_cast<input_spool *>(std::calloc(1, sizeof(input_spool)));
    if (s == nullptr) report_out_of_memory();
    // Pushed before the directory and file are made, so a failure there still frees the calloc'd
    // spool; release skips a null file.
    fatal_cleanup_push(release, s);
    s->dir = temp_dir_for(database);
    const int fd = open_temp_file(nullptr, s->dir);
    s->file = fdopen(fd, "w+");
    if (s->file == nullptr) {
        close(fd);
        report_out_of_memory();
    }
    return s;
}

void spool_add(input_spool *s, const char *line, size_t length) {
    const uint64_t n = length;
    if (std::fwrite(&n, sizeof n, 1, s->file) != 1 ||
        std::fwrite(line, 1, length, s->file) != length)
        temp_write_failed(s->dir, errno);
}

void spool_rewind(input_spool *s) {
    if (std::fflush(s->file) != 0) temp_write_failed(s->dir, errno);
    std::rewind(s->file);
}

char *spool_next(input_spool *s, size_t *length) {
    uint64_t n;
    // With no error set, a failed header read means the end, and the caller gets null.
    if (std::fread(&n, sizeof n, 1, s->file) != 1) {
        if (std::ferror(s->file)) read_failed(s);
        return nullptr;
    }
    // A count this large is reported as a failed read rather than allocated, and it keeps n + 1
    // from wrapping.
    if (n >= SIZE_MAX / 2) read_failed(s);
    // Grows only, so the buffer ends as large as the longest line read; each line overwrites the
    // last one handed out.
    if (n + 1 > s->capacity) {
        auto *bigger = static_cast<char *>(std::realloc(s->line, n + 1));
        if (bigger == nullptr) report_out_of_memory();
        s->line = bigger;
        s->capacity = n + 1;
    }
    if (std::fread(s->line, 1, n, s->file) != n) read_failed(s);
    s->line[n] = '\0';
    *length = n;
    return s->line;
}

void spool_end(input_spool *s) {
    fatal_cleanup_pop(s);
    release(s);
}
