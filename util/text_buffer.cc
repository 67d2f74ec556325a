#include "util/text_buffer.h"

#include <climits>
#include <cstdlib>

#include "util/diagnostics.h"

namespace {

constexpr int default_capacity = 80;
constexpr int min_growth = 80;

}  // namespace

text_buffer *text_buffer_open(int initial)
{
    auto *buffer = static_cast<text_buffer *>(std::calloc(1, sizeof(text_buffer)));
    if (buffer == nullptr)
        report_out_of_memory();
    buffer->capacity = initial > 0 ? initial : default_capacity;
    if (buffer->capacity == INT_MAX)
        report_out_of_memory();
    buffer->start = static_cast<char *>(std::malloc(static_cast<size_t>(buffer->capacity) + 1));
    if (buffer->start == nullptr)
        report_out_of_memory();
    buffer->write_pos = buffer->start;
    buffer->limit = buffer->start + buffer->capacity;
    *buffer->write_pos = '\0';
    return buffer;
}

void text_buffer_grow(text_buffer *buffer, int n)
{
    if (n < min_growth)
        n = min_growth;
    // The storage size (capacity + 1) must stay representable as an int.
    if (buffer->capacity > INT_MAX - 1 - n)
        report_out_of_memory();
    int capacity = buffer->capacity + n;
    ptrdiff_t held = buffer->write_pos - buffer->start;
    auto *storage = static_cast<char *>(std::realloc(buffer->start, static_cast<size_t>(capacity) + 1));
    if (storage == nullptr)
        report_out_of_memory();
    buffer->start = storage;
    buffer->write_pos = storage + held;
    buffer->limit = storage + capacity;
    buffer->capacity = capacity;
}

char *text_buffer_get_line(text_buffer *buffer, FILE *stream, int flags, size_t *length)
{
    if ((flags & LINE_APPEND) == 0)
        buffer->write_pos = buffer->start;
    for (;;) {
        if (buffer->write_pos == buffer->limit)
            text_buffer_grow(buffer, min_growth);
        // Read up to the end of the line or until the free space is full; the
        // NUL goes into the extra storage byte past `limit` if need be.
        ptrdiff_t room = buffer->limit - buffer->write_pos;
        ptrdiff_t got = 0;
        bool newline = false;
        while (got < room) {
            int c = getc_unlocked(stream);
            if (c == EOF)
                break;
            buffer->write_pos[got++] = static_cast<char>(c);
            if (c == '\n') {
                newline = true;
                break;
            }
        }
        buffer->write_pos += got;
        *buffer->write_pos = '\0';
        if (got == 0 && buffer->write_pos == buffer->start)
            return nullptr;
        // A newline ends the line; a short read means end of input (or an error).
        if (newline || got < room)
            break;
    }
    if ((flags & LINE_STRIP_EOL) != 0) {
        if (buffer->write_pos > buffer->start && buffer->write_pos[-1] == '\n')
            *--buffer->write_pos = '\0';
        if (buffer->write_pos > buffer->start && buffer->write_pos[-1] == '\r')
            *--buffer->write_pos = '\0';
    }
    if (length != nullptr)
        *length = static_cast<size_t>(buffer->write_pos - buffer->start);
    return buffer->start;
}

void text_buffer_close(text_buffer *buffer)
{
    if (buffer == nullptr)
        return;
    std::free(buffer->start);
    std::free(buffer);
}

void print_detabbed(FILE *stream, const char *text)
{
    long column = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p == '\t') {
            do {
                std::putc(' ', stream);
                column++;
            } while (column % tab_width != 0);
        } else {
            std::putc(*p, stream);
            column++;
        }
    }
    std::putc('\n', stream);
}
