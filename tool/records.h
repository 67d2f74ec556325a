// The record commands: build, search, delete and list records of an open database.
#ifndef ZELKOV_TOOL_RECORDS_H
#define ZELKOV_TOOL_RECORDS_H

#include "util/dbop.h"

// What scan_by_field does with each matching record.
enum scan_action {
    SCAN_PRINT,   // write the stored line, tabs expanded
    SCAN_DELETE,  // remove the record
};

// -A and -C: stores each line of standard input under its first field until end
// of input or an interrupt (a line read once a signal came is not stored). A
// malformed line or a read error ends the process, and the run is undone with
// the open handle: the database stays as it was before it.
void write_records(dbop_handle *handle);

// -A and -C: opens `path` in `mode` under `settings` and stores its input as
// write_records does. When the database's locks are busy and the run may wait
// for them, the input is read meanwhile, to its end, into a spool
// (util/spool.h), each line checked, so that a pipeline reading the database
// into this run goes on; the lines are stored from there once the locks
// come. A signal before then ends the run with status 1, nothing done.
// Returns the open handle for the caller to close.
dbop_handle *store_input(const char *path, int mode, const dbop_settings &settings);

// -K[n]: prints the stored lines whose key (n = 0) or field n equals `key`.
void search_records(dbop_handle *handle, char *key, int n);

// -D[n]: removes the records whose key (n = 0) or field n equals `key`.
void delete_records(dbop_handle *handle, char *key, int n);

// No command (level 0), -L (1) or -L2 (2), optionally limited to keys that
// begin with `prefix` (null: all records).
void list_records(dbop_handle *handle, const char *prefix, int level);

// Scans all records and applies `action` to those whose field n (n >= 1) equals
// `key` after the key is trimmed of white space in place. A line with fewer than
// n + 1 fields does not match; the scan goes on. Stops before the next record
// once a signal came.
void scan_by_field(dbop_handle *handle, scan_action action, char *key, int n);

#endif
