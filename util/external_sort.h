// Sorting record lines by key in bounded memory, for a load of unsorted input.
//
// Records gather in one block of memory. When it is full they are sorted and
// written out as a run to a temporary file; at the end the runs are merged, at
// most SORT_FAN_IN at once (more runs take merge passes first, each into a
// fresh file), and handed out in order. With no run written, the block is
// sorted and handed out as it is.
//
// Order: keys as the tree compares them, bytes as unsigned values and a key
// before every longer key it begins (the tree stores each key with its NUL,
// which no key holds); records of equal keys keep the order they were added.
//
// Memory: the whole budget is the block while records come in and the run
// buffers while they are merged. A record longer than the block is written as
// a run of its own, and a run buffer grows to hold it while it is merged, so
// only such lines take more.
//
// Temporary files: in $TMPDIR when it is set and not empty, else in the
// directory of the database, made as util/temp_file.h says, so the runs
// vanish with their descriptors, whichever way the process ends.
//
// Every failure ends the process through fatal_error: "cannot create a
// temporary file in 'DIR'.", "no space left for temporary files in 'DIR'."
// (a full disk or quota), "cannot write to a temporary file in 'DIR'.",
// "cannot read a temporary file in 'DIR'." (a failed read, or a run that is
// not as written), "short of memory.".
#ifndef ZELKOV_UTIL_EXTERNAL_SORT_H
#define ZELKOV_UTIL_EXTERNAL_SORT_H

#include <cstddef>
#include <cstdint>

struct file_ops;

constexpr size_t SORT_MEMORY_DEFAULT = size_t{16} << 20;  // 16 MiB
constexpr size_t SORT_MEMORY_MIN = size_t{64} << 10;      // a smaller budget counts as this
constexpr unsigned long long SORT_MEMORY_MAX = 4294967295ULL;
constexpr int SORT_FAN_IN = 64;  // most runs one merge reads at once

// The budget from ZELKOV_SORT_MEMORY: a whole number of bytes up to
// SORT_MEMORY_MAX; unset or empty gives SORT_MEMORY_DEFAULT. A bad value ends
// the process with "ZELKOV_SORT_MEMORY must be a whole number of bytes up to
// 4294967295, not 'VALUE'." before any file is touched.
size_t sort_memory_from_environment();

struct sort_settings {
    size_t memory = SORT_MEMORY_DEFAULT;  // budget in bytes (at least SORT_MEMORY_MIN is used)
    const char *database = nullptr;       // runs go beside it when TMPDIR is unset or empty
    file_ops *fops = nullptr;             // operations on the runs (null: the system's)
    // Called after every 4096 records written to a run or merged, for
    // interrupts and progress: `done` of `total` records of the running merge
    // pass, or 0 of 0 while runs are written from the input. May end the
    // process.
    void (*tick)(void *arg, uint64_t done, uint64_t total) = nullptr;
    void *tick_arg = nullptr;
};

// What a sort did, once its input ended.
struct sort_counts {
    uint64_t records = 0;
    uint64_t runs = 0;  // runs written from the input; 0 when all fitted in memory
    int passes = 0;     // merge passes before the final merge
};

struct external_sort;

// Starts a sort under `settings` (which must outlive it). No file is made
// before a run must be written. The caller ends it with sort_end; a fatal
// error ends it too.
external_sort *sort_begin(const sort_settings &settings);

// Adds the record `line` (`length` bytes, no NUL among them) whose key is its
// first `key_length` bytes (1 to DBOP_MAX_KEY). May write a run.
void sort_add(external_sort *s, const char *line, size_t length, size_t key_length);

// Ends the input: sorts what is in memory, or writes it as the last run and
// merges runs until at most SORT_FAN_IN are left. Fills *counts. Call once.
void sort_finish_input(external_sort *s, sort_counts *counts);

// The next record in order after sort_finish_input: true with its key and its
// line (NUL-terminated, valid until the next call), or false at the end.
bool sort_next(external_sort *s, const char **key, const char **line);

// Closes the temporary files (which removes them) and frees the sort.
void sort_end(external_sort *s);

#endif
