// The record layer over the B-tree: opens one database, stores, fetches and
// deletes NUL-terminated text records, and runs scans over them. Every engine
// failure ends the process through fatal_error, so callers never see a code.
#ifndef ZELKOV_UTIL_DBOP_H
#define ZELKOV_UTIL_DBOP_H

#include <regex.h>

#include "btree/btree.h"

// Open modes.
constexpr int DBOP_MODE_READ = 0;
constexpr int DBOP_MODE_CREATE = 1;  // replaces an existing regular file
constexpr int DBOP_MODE_UPDATE = 2;  // a missing file is not created

// Open flags.
constexpr int DBOP_ALLOW_DUPS = 1;       // several records may share a key
constexpr int DBOP_REMOVE_ON_CLOSE = 2;  // unlink the file at close

// Scan flags.
constexpr int DBOP_SCAN_KEYS = 1;    // return each distinct key once, not the data
constexpr int DBOP_SCAN_PREFIX = 2;  // the scan key is a prefix

constexpr int DBOP_MAX_KEY = 300;             // longest key, without its NUL
constexpr int DBOP_MAX_PATH = 512;            // longest database name
constexpr uint32_t DBOP_CACHE_SIZE = 500000;  // buffer-pool budget per database

struct dbop_handle {
    int open_flags;             // DBOP_ALLOW_DUPS, DBOP_REMOVE_ON_CLOSE
    int scan_flags;             // flags of the running scan
    const char *last_data;      // data of the record most recently located
    const regex_t *key_filter;  // key filter of the running scan, or null
    db_handle *tree;
    char path[DBOP_MAX_PATH + 1];
    char scan_key[DBOP_MAX_KEY + 1];  // key or prefix of the scan; empty for a full scan
    int scan_key_len;                 // bytes compared: key length + 1 (exact), prefix length, or 0
    char prev_key[DBOP_MAX_KEY + 1];  // key last returned by a key scan
    int create_perm;                  // permission applied at close; 0 for none
};

// Opens `path` in `mode` (a DBOP_MODE_*; anything else aborts). A created file
// is made with permission 0600 and given `perm` by dbop_close. `fops` selects
// the engine's file operations (null: the system calls). Returns the handle, or
// null with errno set when the tree cannot be opened or created. A path longer
// than DBOP_MAX_PATH ends the process before any file is touched.
dbop_handle *dbop_open(const char *path, int mode, int perm, int flags, file_ops *fops = nullptr);

// Data of a record with exactly `key`, or null when there is none. The result
// (and every string returned below) stays valid until the next call on `handle`.
const char *dbop_get(dbop_handle *handle, const char *key);

// Stores the record (key, data). Ends the process on an empty key ("primary key
// size == 0."), a key over 300 bytes ("primary key too long.") or a failed store.
void dbop_put(dbop_handle *handle, const char *key, const char *data);

// Removes every record with `key` (an absent key is no error), or with a null
// key the record most recently returned by the running scan.
void dbop_delete(dbop_handle *handle, const char *key);

// Starts a scan and returns its first string, or null when the scan is empty
// (then dbop_next must not be called). With a key: the records of exactly that
// key, or under DBOP_SCAN_PREFIX those whose key begins with it; without: all
// records except hidden ones (key beginning with a blank). `filter`, if given,
// keeps only keys it matches. Returns keys under DBOP_SCAN_KEYS, else data.
const char *dbop_first(dbop_handle *handle, const char *key, const regex_t *filter, int flags);

// The next string of the scan begun by dbop_first, or null at its end.
const char *dbop_next(dbop_handle *handle);

// Data of the record most recently located (null after open).
const char *dbop_last_data(dbop_handle *handle);

// Writes out the changes held for the database so the file is consistent, and
// keeps it open. Ends the process with "cannot write to database." on failure.
void dbop_sync(dbop_handle *handle);

// Closes the tree (writing everything out), then removes the file under
// DBOP_REMOVE_ON_CLOSE or applies the create permission; frees the handle.
// Ends the process with "cannot write to database." when the close fails and
// "cannot change file mode." when the permission cannot be set.
void dbop_close(dbop_handle *handle);

#endif
