// Fatal diagnostics and the version output of the program.
#ifndef ZELKOV_UTIL_DIAGNOSTICS_H
#define ZELKOV_UTIL_DIAGNOSTICS_H

// Prefix of every diagnostic; fixed, never taken from the argument vector.
inline constexpr char program_name[] = "zelkov";

// The line printed by --version (without its newline).
inline constexpr char version_number[] = "4.5";

// Writes "zelkov: ", the message formatted from `format` and its arguments, and a
// newline on standard error, then ends the process with status 1 through exit(),
// so buffered standard output is flushed. Arguments are never used as formats.
// Closes no database and never returns.
[[noreturn]] void fatal_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Reports a failed allocation: fatal_error("short of memory."). Never returns.
[[noreturn]] void report_out_of_memory();

// Writes "4.5\n" to standard output and ends the process with status 0.
[[noreturn]] void show_version();

#endif
