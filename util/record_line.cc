/*
 * Takes as key the bytes up to the first blank, allowing one leading space, copies them, then
 * requires some non-blank byte after the blanks.
 */
#include "util/record_line.h"

#include <cstring>

const char *record_key(const char *line, size_t length, char key[DBOP_MAX_KEY + 1]) {
    // Storing such a line would silently drop everything after the NUL.
    if (std::strlen(line) != length) return "line contains NUL byte.";
    const char *p = line;
    // The leading space stays part of the key; a second space would put a blank inside it.
    if (*p == ' ') {
        p++;
        if (*p == ' ') return "key cannot include blanks.";
    }
    while (*p != '\0' && !is_space(*p)) p++;
    if (*p == '\0') return "data part not found.";
    size_t key_length = static_cast<size_t>(p - line);
    if (key_length > DBOP_MAX_KEY) return "primary key too long.";
    std::memcpy(key, line, key_length);
    key[key_length] = '\0';
    while (is_space(*p)) p++;
    if (*p == '\0') return "data part is null.";
    return nullptr;
}
