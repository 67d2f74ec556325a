// The tool's own commands over a database file of unknown content, run in
// process: full read, -L, -L2, -k, -K, -K1, then -D1, -D, -A and a last full
// read, each through its own open with the tool's default pool. Shared by the
// fuzz target and the regression test that replays its findings.
//
// A fatal error (a refused file, a damaged record) is an expected outcome: the
// registered cleanup discards the open database, then the exit hook jumps back
// here instead of ending the process. What must never happen is a crash, a
// sanitizer report, a leak or a hang. Standard output goes to /dev/null and
// standard input is a small fixed text while the commands run.
#ifndef ZELKOV_FUZZ_TOOL_EXERCISE_H
#define ZELKOV_FUZZ_TOOL_EXERCISE_H

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "tool/records.h"
#include "util/dbop.h"
#include "util/diagnostics.h"

namespace tool_exercise {

// Lines for -A: plain records, a hidden one, a duplicate key, a big one.
inline constexpr char input[] =
    "fuzz one two\n"
    " hidden record\n"
    "k k again\n"
    "m "
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n";

inline std::jmp_buf back;

[[noreturn]] inline void jump_back() { std::longjmp(back, 1); }

struct command {
    int mode;  // DBOP_MODE_READ or DBOP_MODE_UPDATE
    void (*body)(dbop_handle *);
};

// Keys and fields are trimmed in place by the field scans: fresh copies.
inline void with_key(const char *text, void (*use)(dbop_handle *, char *), dbop_handle *h) {
    char key[32];
    std::strcpy(key, text);
    use(h, key);
}

inline const command commands[] = {
    {DBOP_MODE_READ, [](dbop_handle *h) { list_records(h, nullptr, 0); }},
    {DBOP_MODE_READ, [](dbop_handle *h) { list_records(h, nullptr, 1); }},
    {DBOP_MODE_READ, [](dbop_handle *h) { list_records(h, nullptr, 2); }},
    {DBOP_MODE_READ, [](dbop_handle *h) { list_records(h, "k", 0); }},
    {DBOP_MODE_READ,
     [](dbop_handle *h) {
         with_key(
             "k", [](dbop_handle *d, char *k) { search_records(d, k, 0); }, h);
     }},
    {DBOP_MODE_READ,
     [](dbop_handle *h) {
         with_key(
             "x", [](dbop_handle *d, char *k) { search_records(d, k, 1); }, h);
     }},
    {DBOP_MODE_UPDATE,
     [](dbop_handle *h) {
         with_key(
             "x", [](dbop_handle *d, char *k) { delete_records(d, k, 1); }, h);
     }},
    {DBOP_MODE_UPDATE,
     [](dbop_handle *h) {
         with_key(
             "k", [](dbop_handle *d, char *k) { delete_records(d, k, 0); }, h);
     }},
    {DBOP_MODE_UPDATE,
     [](dbop_handle *h) {
         std::rewind(stdin);
         write_records(h);
     }},
    {DBOP_MODE_READ, [](dbop_handle *h) { list_records(h, nullptr, 0); }},
};

// Opens `path` for one command and runs it; a fatal error comes back here.
// True when the command ran to its end.
inline bool run_command(const char *path, const command &c) {
    if (setjmp(back) != 0) return false;
    dbop_handle *h = dbop_open(path, c.mode, 0644, DBOP_ALLOW_DUPS);
    if (h == nullptr) return false;  // the tool reports "cannot open" and ends
    c.body(h);
    dbop_close(h);
    return true;
}

// Runs every command on the database file at `path` (changed in place).
// Returns the number of commands that failed.
inline int run(const char *path) {
    FILE *in = fmemopen(const_cast<char *>(input), sizeof input - 1, "r");
    FILE *out = std::fopen("/dev/null", "w");
    if (in == nullptr || out == nullptr) std::abort();
    FILE *saved_in = stdin;
    FILE *saved_out = stdout;
    stdin = in;
    stdout = out;
    set_fatal_exit(jump_back);
    int failures = 0;
    for (const command &c : commands) failures += run_command(path, c) ? 0 : 1;
    set_fatal_exit(nullptr);
    stdin = saved_in;
    stdout = saved_out;
    std::fclose(in);
    std::fclose(out);
    return failures;
}

}  // namespace tool_exercise

#endif
