// Copying and formatting into fixed-size buffers; both end the process rather
// than truncate.
#ifndef ZELKOV_UTIL_BOUNDED_H
#define ZELKOV_UTIL_BOUNDED_H

// Copies the NUL-terminated `source` into `dest`, a buffer of `limit` bytes
// (limit >= 1). Returns only when the whole string, NUL included, fitted;
// otherwise fatal_error("buffer overflow. strlimcpy(dist, '%s', %d).") with the
// uncopied tail of `source` and `limit` (status 1). `dest` may then hold the
// first `limit` bytes without a NUL.
void strlimcpy(char *dest, const char *source, int limit);

// printf-style formatting into `buffer` of `size` bytes (size >= 1). Returns the
// length written, without the NUL. When the text would not fit (or formatting
// fails), writes a two-line report on standard error and ends the process with
// status 1; `buffer` is never written beyond `size` bytes.
int bounded_format(char *buffer, int size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

#endif
