/*
 * Copies and formats into fixed buffers, ending the process whenever the text would not fit.
 */
#include "util/bounded.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "util/diagnostics.h"

void strlimcpy(char *dest, const char *source, int limit) {
    for (int i = 0; i < limit; i++) {
        dest[i] = source[i];
        if (source[i] == '\0') return;
    }
    fatal_error("buffer overflow. strlimcpy(dist, '%s', %d).", source + limit, limit);
}

int bounded_format(char *buffer, int size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(buffer, static_cast<size_t>(size), format, args);
    va_end(args);
    // vsnprintf returns the length the whole text needs, so a value of size or more means the text
    // was cut, and a negative value means formatting failed.
    if (length >= 0 && length < size) return length;
    std::fputs("This program exit because vsprintf(3) destroy memory.\n", stderr);
    std::fputs("You shoule install snprintf(3) instead.\n", stderr);
    std::exit(1);
}
