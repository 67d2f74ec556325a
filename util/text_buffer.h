// A growable text buffer with a line reader of unlimited line length, and a
// printer that expands tabs.
#ifndef ZELKOV_UTIL_TEXT_BUFFER_H
#define ZELKOV_UTIL_TEXT_BUFFER_H

#include <string.h>

#include <cstddef>
#include <cstdio>

// The text held is [start, write_pos); the storage is capacity + 1 bytes so a
// terminating NUL always fits. Invariant: start <= write_pos <= limit.
struct text_buffer {
    char *start;
    char *limit;      // start + capacity
    char *write_pos;  // the next byte goes here
    int capacity;
    char *staging;        // block the reader takes whole lines into (getline)
    size_t staging_size;  // its allocated size
};

// Flags of text_buffer_get_line.
constexpr int LINE_APPEND = 1;     // keep the text held and add the line after it
constexpr int LINE_STRIP_EOL = 2;  // drop the newline and one carriage return before it

// Distance between tab stops used by print_detabbed.
constexpr int tab_width = 8;

// Returns a new empty buffer of capacity `initial` (80 when initial <= 0).
// A failed allocation ends the process through report_out_of_memory.
text_buffer *text_buffer_open(int initial);

// Enlarges the capacity by n bytes, at least 80; the text held is kept.
// A failed allocation (or a capacity beyond int) ends the process.
void text_buffer_grow(text_buffer *buffer, int n);

// Reads the next line of `stream`, however long, into the buffer. Returns the
// buffer's NUL-terminated text, valid until the buffer next changes, or null at
// end of input when nothing is held. A read error returns null as well, with
// ferror(stream) set and errno saying why (EINTR: a signal's handler ran); the
// part of the line read before it is dropped. A descriptor without input yet
// (EAGAIN) is waited for with poll. With LINE_STRIP_EOL a trailing newline is
// removed and then one trailing carriage return (also on a last line without a
// newline). When `length` is given it receives the true byte count of the text,
// which exceeds strlen() of the result when the line holds a NUL byte.
char *text_buffer_get_line(text_buffer *buffer, FILE *stream, int flags, size_t *length = nullptr);

// Frees the storage and the buffer; a null buffer is ignored.
void text_buffer_close(text_buffer *buffer);

// Hands `text` to `put(bytes, n)` run by run with each tab expanded to blanks
// up to the next multiple of tab_width (columns counted in bytes), then a
// newline. A template, so each writer gets its own inlined copy.
template <typename Put>
void expand_tabs(const char *text, Put put) {
    static constexpr char blanks[tab_width + 1] = "        ";
    long column = 0;
    for (const char *p = text;;) {
        // Runs without a tab go out whole.
        const char *end = strchrnul(p, '\t');
        size_t run = static_cast<size_t>(end - p);
        put(p, run);
        if (*end == '\0') break;
        column += static_cast<long>(run);
        long pad = tab_width - column % tab_width;
        put(blanks, static_cast<size_t>(pad));
        column += pad;
        p = end + 1;
    }
    put("\n", 1);
}

// Writes `text` to `stream` as expand_tabs gives it.
void print_detabbed(FILE *stream, const char *text);

#endif
