// What print_detabbed writes for a text, as a string: the reference output of
// the tab-expanding printers.
#ifndef ZELKOV_TESTS_SUPPORT_DETABBED_H
#define ZELKOV_TESTS_SUPPORT_DETABBED_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/text_buffer.h"

inline std::string detabbed(const std::string &text) {
    char *out = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&out, &size);
    print_detabbed(stream, text.c_str());
    std::fclose(stream);
    std::string result(out, size);
    std::free(out);
    return result;
}

#endif
