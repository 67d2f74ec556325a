// Standard output of the commands that print records: one write(2) per 64 KiB
// of records, without the locking and per-call work of stdio. Texts such as
// --help still go through stdio's stdout; records never do, so the two never
// interleave. On a terminal every line goes out at once.
#ifndef ZELKOV_UTIL_RECORD_OUTPUT_H
#define ZELKOV_UTIL_RECORD_OUTPUT_H

#include <cstddef>

// Appends `n` bytes.
void out_bytes(const char *bytes, size_t n);

// Appends `text` and a newline.
void out_line(const char *text);

// Appends `text` with its tabs expanded (expand_tabs) and a newline.
void out_detabbed(const char *text);

// Ends a record: on a terminal, writes out what is held.
void out_end_record();

// Writes out what is held. 0, or -1 once any write has failed (what could not
// be written is dropped). Also runs at exit, so a fatal error keeps the
// records printed before it.
int out_flush();

// True once a write has failed: a full disk, a reader that went away.
bool out_failed();

#endif
