#include "util/text_buffer.h"

#include <poll.h>
#include <sys/types.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "util/diagnostics.h"

namespace {

constexpr int default_capacity = 80;
constexpr int min_growth = 80;

// Moves the `got` bytes getline staged behind the text held, growing the
// buffer to the size the 80-byte steps of a piecewise read through the free
// space would reach, in one step: a long line costs one copy, not one per 80
// bytes. True when they end the line.
bool append_staged(text_buffer *buffer, ssize_t got) {
    bool newline = buffer->staging[got - 1] == '\n';
    // Room for the bytes, and for one more unless they end the line.
    const ptrdiff_t short_by = got + (newline ? 0 : 1) - (buffer->limit - buffer->write_pos);
    if (short_by > 0) {
        const ptrdiff_t steps = (short_by + min_growth - 1) / min_growth;
        if (steps > INT_MAX / min_growth) report_out_of_memory();
        text_buffer_grow(buffer, static_cast<int>(steps) * min_growth);
    }
    std::memcpy(buffer->write_pos, buffer->staging, static_cast<size_t>(got));
    buffer->write_pos += got;
    return newline;
}

// Waits until descriptor `fd` has input (or its end). False with errno when
// the wait failed (EINTR: a signal's handler ran) or there is no descriptor.
bool wait_for_input(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, -1) >= 0;
}

}  // namespace

text_buffer *text_buffer_open(int initial) {
    auto *buffer = static_cast<text_buffer *>(std::calloc(1, sizeof(text_buffer)));
    if (buffer == nullptr) report_out_of_memory();
    buffer->capacity = initial > 0 ? initial : default_capacity;
    if (buffer->capacity == INT_MAX) report_out_of_memory();
    buffer->start = static_cast<char *>(std::malloc(static_cast<size_t>(buffer->capacity) + 1));
    if (buffer->start == nullptr) report_out_of_memory();
    buffer->write_pos = buffer->start;
    buffer->limit = buffer->start + buffer->capacity;
    *buffer->write_pos = '\0';
    return buffer;
}

void text_buffer_grow(text_buffer *buffer, int n) {
    if (n < min_growth) n = min_growth;
    // The storage size (capacity + 1) must stay representable as an int.
    if (buffer->capacity > INT_MAX - 1 - n) report_out_of_memory();
    int capacity = buffer->capacity + n;
    ptrdiff_t held = buffer->write_pos - buffer->start;
    auto *storage =
        static_cast<char *>(std::realloc(buffer->start, static_cast<size_t>(capacity) + 1));
    if (storage == nullptr) report_out_of_memory();
    buffer->start = storage;
    buffer->write_pos = storage + held;
    buffer->limit = storage + capacity;
    buffer->capacity = capacity;
}

char *text_buffer_get_line(text_buffer *buffer, FILE *stream, int flags, size_t *length) {
    if ((flags & LINE_APPEND) == 0) buffer->write_pos = buffer->start;
    if (buffer->write_pos == buffer->limit) text_buffer_grow(buffer, min_growth);
    char *const held_before = buffer->write_pos;
    // The line is taken from the stream whole (its true length, NUL bytes
    // included) and moved behind the text held; input that is not there yet
    // on a non-blocking descriptor is waited for, and what came before the
    // wait stays part of the line.
    for (;;) {
        errno = 0;
        ssize_t got = getline(&buffer->staging, &buffer->staging_size, stream);
        if (got < 0 && errno == ENOMEM) report_out_of_memory();
        if (got > 0 && append_staged(buffer, got)) break;
        if (!std::ferror(stream)) break;  // end of input
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_for_input(fileno(stream))) {
            // A read error: what this call took is dropped.
            int saved = errno;
            buffer->write_pos = held_before;
            *buffer->write_pos = '\0';
            errno = saved;
            return nullptr;
        }
        std::clearerr(stream);
    }
    *buffer->write_pos = '\0';
    if (buffer->write_pos == buffer->start) return nullptr;
    if ((flags & LINE_STRIP_EOL) != 0) {
        if (buffer->write_pos > buffer->start && buffer->write_pos[-1] == '\n')
            *--buffer->write_pos = '\0';
        if (buffer->write_pos > buffer->start && buffer->write_pos[-1] == '\r')
            *--buffer->write_pos = '\0';
    }
    if (length != nullptr) *length = static_cast<size_t>(buffer->write_pos - buffer->start);
    return buffer->start;
}

void text_buffer_close(text_buffer *buffer) {
    if (buffer == nullptr) return;
    std::free(buffer->start);
    std::free(buffer->staging);
    std::free(buffer);
}

void print_detabbed(FILE *stream, const char *text) {
    // The program is one thread: the stream needs no lock per call.
    expand_tabs(text,
                [stream](const char *bytes, size_t n) { fwrite_unlocked(bytes, 1, n, stream); });
}
