/*
 * Stats the path once, then checks each letter in turn against that result or access(), returning
 * 0 at the first test that fails.
 */
#include "util/file_test.h"

#include <sys/stat.h>
#include <unistd.h>

int file_test(const char *letters, const char *path) {
    struct stat st;
    if (stat(path, &st) < 0) return 0;
    for (const char *p = letters; *p != '\0'; p++) {
        bool pass = true;
        switch (*p) {
            case 'd': pass = S_ISDIR(st.st_mode); break;
            case 'e': break;
            case 'f': pass = S_ISREG(st.st_mode); break;
            case 'r': pass = access(path, R_OK) == 0; break;
            case 's': pass = st.st_size > 0; break;
            case 'w': pass = access(path, W_OK) == 0; break;
            case 'x': pass = access(path, X_OK) == 0; break;
            // An unknown letter leaves pass true, so it is skipped rather than failing the test.
            default: break;
        }
        if (!pass) return 0;
    }
    return 1;
}
