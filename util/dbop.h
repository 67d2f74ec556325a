// The record layer over the B-tree: opens one database, stores, fetches and
// deletes NUL-terminated text records, and runs scans over them. Every engine
// failure ends the process through fatal_error, so callers never see a code.
#ifndef ZELKOV_UTIL_DBOP_H
#define ZELKOV_UTIL_DBOP_H

#include <regex.h>

#include "btree/btree.h"

// Open modes.
constexpr int DBOP_MODE_READ = 0;
constexpr int DBOP_MODE_CREATE = 1;      // a new database put in place of `path` at close
constexpr int DBOP_MODE_UPDATE = 2;      // a missing file is not created
constexpr int DBOP_MODE_CREATE_NEW = 3;  // as create, where `path` names nothing

// Open flags.
constexpr int DBOP_ALLOW_DUPS = 1;       // several records may share a key
constexpr int DBOP_REMOVE_ON_CLOSE = 2;  // unlink the file at close

// Scan flags.
constexpr int DBOP_SCAN_KEYS = 1;    // return each distinct key once, not the data
constexpr int DBOP_SCAN_PREFIX = 2;  // the scan key is a prefix
constexpr int DBOP_SCAN_HIDDEN = 4;  // hidden records are returned too

constexpr int DBOP_MAX_KEY = 300;             // longest key, without its NUL
constexpr int DBOP_MAX_PATH = 512;            // longest database name
constexpr uint32_t DBOP_CACHE_SIZE = 500000;  // buffer-pool budget per database

struct dbop_handle {
    int open_flags;             // DBOP_ALLOW_DUPS, DBOP_REMOVE_ON_CLOSE
    int scan_flags;             // flags of the running scan
    const char *last_data;      // data of the record most recently located
    const char *last_key;       // key of the record a scan most recently returned
    const regex_t *key_filter;  // key filter of the running scan, or null
    db_handle *tree;
    char path[DBOP_MAX_PATH + 1];
    char scan_key[DBOP_MAX_KEY + 1];  // key or prefix of the scan; empty for a full scan
    int scan_key_len;                 // bytes compared: key length + 1 (exact), prefix length, or 0
    char prev_key[DBOP_MAX_KEY + 1];  // key last returned by a key scan
    struct bulk_loader *loader;       // the running load, or null
};

// What a run may choose beyond the open mode.
struct dbop_settings {
    int lock_wait = LOCK_WAIT_UNBOUNDED;    // seconds to wait for the lock, or LOCK_WAIT_*
    uint32_t cache_size = DBOP_CACHE_SIZE;  // buffer-pool budget in bytes
    file_ops *fops = nullptr;               // the engine's file operations (null: the system's)
    lock_notice_fn lock_notice = nullptr;   // told once a wait for a lock passes a second
    void *lock_notice_arg = nullptr;
    const volatile std::sig_atomic_t *lock_stop = nullptr;  // set by a caught signal: ends a wait
    // The open fails with EWOULDBLOCK rather than wait for a lock; later
    // waits (the commit's copy) wait as lock_wait says.
    bool open_without_waiting = false;
    open_refusal *refusal = nullptr;  // where a refused open says why errno cannot; may be null
};

// Opens `path` in `mode` (a DBOP_MODE_*; anything else aborts) under the
// file's lock (shared for reading, exclusive otherwise). Create builds a new
// database beside `path` (mode 0600, unseen) that dbop_close puts in place of
// whatever `path` named, with permission `perm`; until then that file stays
// untouched. Records stored by dbop_put are laid out there in key order at the
// close. Returns the handle, or null with errno set when the tree cannot
// be opened or created (EWOULDBLOCK: the lock did not come in time). A path
// longer than DBOP_MAX_PATH ends the process before any file is touched.
// Until dbop_close, a fatal error closes the database without this run's
// changes (see dbop_discard).
dbop_handle *dbop_open(const char *path, int mode, int perm, int flags,
                       const dbop_settings *settings = nullptr);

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

// Starts a load of a database just opened in a create mode: records given in
// key order are built into the tree bottom-up, leaves filled, instead of
// being inserted. Ends the process with "cannot write to database." when the
// tree cannot take a load.
void dbop_load_begin(dbop_handle *handle);

// Appends the record (key, data) to the running load. True when stored; false
// when its key sorts before the previous record's, and nothing was stored.
// Ends the process on an empty or too long key, as dbop_put, and with
// "cannot write to database." when the tree fails.
bool dbop_load_put(dbop_handle *handle, const char *key, const char *data);

// Ends the load; dbop_close then commits the database. Ends the process with
// "cannot write to database." when the load failed.
void dbop_load_end(dbop_handle *handle);

// Data of the record most recently located (null after open).
const char *dbop_last_data(dbop_handle *handle);

// Key of the record dbop_first or dbop_next most recently returned (null
// before the first scan); valid as long as dbop_last_data's result.
const char *dbop_last_key(dbop_handle *handle);

// Commits the changes made so far and keeps the database open. Ends the
// process with "cannot write to database." on failure.
void dbop_sync(dbop_handle *handle);

// True when the database was opened in a create mode over an existing file,
// which stays as it was unless dbop_close puts the new one in its place.
bool dbop_replaces_existing(dbop_handle *handle);

// Closes the tree, committing everything (a created database is put in place
// then), removes the file under DBOP_REMOVE_ON_CLOSE, and frees the handle.
// Ends the process with "cannot write to database." when the close fails.
void dbop_close(dbop_handle *handle);

// Closes the tree without the changes since the last commit: an update is
// rolled back, a create leaves the old file in place. Frees the handle.
// Returns 0, or -1 when the rollback failed (the next open finishes it).
// fatal_error calls this for every handle still open.
int dbop_discard(dbop_handle *handle);

#endif
