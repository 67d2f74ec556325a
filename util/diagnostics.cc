#include "util/diagnostics.h"

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "util/progress.h"

#ifndef ZELKOV_VERSION
#error "ZELKOV_VERSION must be defined by the build"
#endif

const char *program_name = "zelkov";
const char version_number[] = ZELKOV_VERSION;

namespace {

struct cleanup {
    fatal_cleanup_fn fn;
    void *arg;
};
cleanup cleanups[FATAL_CLEANUPS];
int cleanup_count = 0;
fatal_exit_fn exit_fn = nullptr;

}  // namespace

void set_program_name(const char *name) { program_name = name; }

void fatal_cleanup_push(fatal_cleanup_fn fn, void *arg) {
    // More open databases than entries is a programming error of the caller.
    if (cleanup_count == FATAL_CLEANUPS) std::abort();
    cleanups[cleanup_count++] = {fn, arg};
}

void fatal_cleanup_pop(void *arg) {
    for (int i = cleanup_count - 1; i >= 0; i--) {
        if (cleanups[i].arg != arg) continue;
        for (int j = i; j + 1 < cleanup_count; j++) cleanups[j] = cleanups[j + 1];
        cleanup_count--;
        return;
    }
}

void set_fatal_exit(fatal_exit_fn fn) { exit_fn = fn; }

void fatal_error(const char *format, ...) {
    // Write failures are ignored: the process ends with status 1 regardless.
    // A standard error no one reads any more fails the writes instead of
    // ending the process by SIGPIPE before the cleanups.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    sigaction(SIGPIPE, &ignore, &before);
    // A progress line on the terminal goes first, so the message stands alone.
    progress_clear_active();
    std::fprintf(stderr, "%s: ", program_name);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    // Each cleanup leaves the list before it runs, so one that fails in turn
    // neither runs again nor stops the others.
    while (cleanup_count > 0) {
        cleanup c = cleanups[--cleanup_count];
        c.fn(c.arg);
    }
    if (exit_fn != nullptr) {
        sigaction(SIGPIPE, &before, nullptr);
        exit_fn();
    }
    std::exit(1);
}

void report_out_of_memory() { fatal_error("short of memory."); }
