// The rules for an input line that becomes a record: its key is the first
// field (a leading blank makes a hidden record), and the whole line is the
// record's data. Shared by every command that reads records from text.
#ifndef ZELKOV_UTIL_RECORD_LINE_H
#define ZELKOV_UTIL_RECORD_LINE_H

#include <cstddef>

#include "util/dbop.h"

// White space of the C locale; bytes 0x80 to 0xFF never are.
inline bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Takes the key of `line` (`length` bytes as read, its line end removed) into
// `key` (a NUL-terminated copy). Returns null when the line makes a record,
// else what is wrong with it, as the tool's message: "line contains NUL byte.",
// "key cannot include blanks.", "data part not found.", "primary key too
// long." or "data part is null.". An empty key (a line beginning with a tab)
// passes here; storing it fails with "primary key size == 0.".
const char *record_key(const char *line, size_t length, char key[DBOP_MAX_KEY + 1]);

#endif
