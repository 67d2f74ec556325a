#include "util/diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void fatal_error(const char *format, ...) {
    // Write failures are ignored: the process ends with status 1 regardless.
    std::fprintf(stderr, "%s: ", program_name);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::exit(1);
}

void report_out_of_memory() { fatal_error("short of memory."); }

void show_version() {
    std::printf("%s\n", version_number);
    std::exit(0);
}
