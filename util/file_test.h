// Tests of a path's existence and kind.
#ifndef ZELKOV_UTIL_FILE_TEST_H
#define ZELKOV_UTIL_FILE_TEST_H

// Returns 1 when `path` exists and passes every test named in `letters`, 0
// otherwise (including when stat fails). Letters: d directory, e exists,
// f regular file, r/w/x access() permits it, s size above 0; others are ignored.
int file_test(const char *letters, const char *path);

#endif
