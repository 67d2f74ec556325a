// Fatal diagnostics and the version number of the program.
#ifndef ZELKOV_UTIL_DIAGNOSTICS_H
#define ZELKOV_UTIL_DIAGNOSTICS_H

// Prefix of every diagnostic: "zelkov" unless the program sets another name
// (set_program_name); never taken from the argument vector.
extern const char *program_name;

// Names the program in every later diagnostic; `name` must outlive the run.
void set_program_name(const char *name);

// The line printed by --version (without its newline): the project's version,
// set once in the build (CMakeLists.txt) for every program and manual page.
extern const char version_number[];

// Clears a progress line on the terminal (util/progress.h), writes the program
// name and ": ", the message formatted from `format` and its arguments, and a
// newline on standard error, then runs the cleanups registered below (newest
// first, each once) and ends the process with status 1 through exit(), so
// buffered standard output is flushed; SIGPIPE is ignored from the start, so
// a pipe without a reader fails a write rather than ending the process.
// Arguments are never used as formats.
// Never returns.
[[noreturn]] void fatal_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Reports a failed allocation: fatal_error("short of memory."). Never returns.
[[noreturn]] void report_out_of_memory();

// Work a fatal error does before the process ends, such as closing an open
// database without its unfinished changes. At most FATAL_CLEANUPS are
// registered at once; `arg` identifies the entry. A cleanup may itself call
// fatal_error: the cleanups not yet run still run, then the process ends.
constexpr int FATAL_CLEANUPS = 8;
using fatal_cleanup_fn = void (*)(void *arg);
void fatal_cleanup_push(fatal_cleanup_fn fn, void *arg);
// Removes the entry of `arg`, if any.
void fatal_cleanup_pop(void *arg);

// Replaces how fatal_error ends the process (exit(1) by default): a test
// harness may jump back to its caller instead. The function must not return.
using fatal_exit_fn = void (*)();
void set_fatal_exit(fatal_exit_fn fn);

#endif
