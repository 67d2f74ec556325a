// The life of a database file under concurrent runs and crashes: opening it
// under its lock, rolling back a crashed run found at open, and replacing the
// file by a new one built beside it.
//
// Locks are flock(2) locks on the whole database file: shared for a run that
// only reads, exclusive for one that writes, held until the file is closed.
// flock was chosen because its lock belongs to the open file description:
// POSIX record locks are dropped when any descriptor of the file closes
// (the journal and the checks open the file again), and open-file-description
// record locks exist only on Linux. A writer holds its exclusive lock for its
// whole run, so a reader sees the database as before a run or after it.
#ifndef ZELKOV_MPOOL_DB_FILE_H
#define ZELKOV_MPOOL_DB_FILE_H

#include <sys/types.h>

#include "mpool/file_ops.h"

struct journal;

// How long an open waits for its lock: a number of seconds, or one of these.
constexpr int LOCK_WAIT_FOREVER = 0;
constexpr int LOCK_NO_WAIT = -1;
// The caller holds the lock through another descriptor of this process.
constexpr int LOCK_TAKEN_ELSEWHERE = -2;

struct db_file {
    file_ops *ops;
    int fd;           // the database; while a replacement is built, the new file
    char *path;       // the name as given
    bool writable;    // opened read-write, under the exclusive lock
    bool replacing;   // fd is a new file that the commit renames over `path`
    bool committed;   // the replacement is in place
    bool exclusive;   // the replacement may not take the place of an existing file
    int old_fd;       // replacing: the file `path` named, locked; or -1
    char *temp_path;  // replacing without an unnamed file: its temporary name
    mode_t final_mode;
    bool mode_given;  // the replacement has its final mode already
    journal *jrnl;    // the rollback journal of a writer, once the tree made one
};

// Opens the database `path` with `flags` (O_RDONLY or O_RDWR, optionally
// O_CREAT, O_EXCL, O_TRUNC) and `mode` for a created file, then:
//  1. takes the lock, shared for O_RDONLY and exclusive otherwise, waiting as
//     `lock_wait` says;
//  2. checks that `path` still names the file locked (a replacement may have
//     renamed a new file over it meanwhile) and starts again if not;
//  3. rolls back a run that crashed (its journal is there while no one holds
//     the lock); a reader does so through a read-write descriptor under the
//     exclusive lock and then starts again; a writer also deletes a journal
//     whose header never became sound (the crash came before its first write);
//  4. truncates under the lock when O_TRUNC was given.
// With LOCK_TAKEN_ELSEWHERE no lock is taken (step 2 and 3 still run).
// 0 with *f filled (the caller closes it with db_file_close), or -1 with errno
// and nothing held: EWOULDBLOCK when the lock did not come in time, EACCES
// when a reader found a crashed run it may not roll back, else the failing
// call's error.
int db_file_open(db_file *f, file_ops *ops, const char *path, int flags, mode_t mode,
                 int lock_wait);

// Starts the replacement of `path` by a new, empty file: the file `path`
// names (if any) is opened read-write and locked exclusively, and a crashed
// run on it is rolled back, so it stays sound and untouched until the commit;
// the new file is made in the same directory, unnamed where the file system
// allows (O_TMPFILE), else under a unique temporary name. With `exclusive`,
// `path` must name nothing now and at the commit. 0 with *f filled, or -1
// with errno and nothing held or left behind (EISDIR for a directory, EEXIST
// for an exclusive create, EACCES when the old file may not be written,
// EWOULDBLOCK as above).
int db_file_create(db_file *f, file_ops *ops, const char *path, mode_t final_mode, bool exclusive,
                   int lock_wait);

// Gives a replacement its final mode ahead of the sync of its pages, so that
// one fsync makes both durable. 0 (also for a file that is no replacement),
// or -1 with errno.
int db_file_give_mode(db_file *f);

// Ends a writer's run once its pages are written and fsynced. Without a
// replacement, deletes the journal its open made if the run wrote nothing:
// 0, or -1 with errno. With one, completes the replacement: gives the new file
// `final_mode` and fsyncs it (unless `synced` says the file was fsynced after
// db_file_give_mode), puts it in place of `path` (a link where nothing is
// there, else a rename over the old file) and fsyncs the directory. 0, or -1
// with errno (the old file is then still in place unless the rename happened
// and only the directory fsync failed).
int db_file_commit(db_file *f, bool synced);

// Undoes what a writer did since its last commit: rolls the journal back, or
// throws a replacement away. 0, or -1 with errno (a journal that could not be
// rolled back stays for the next open).
int db_file_discard(db_file *f);

// Closes the descriptors (dropping the locks), frees the journal record and
// removes a named temporary file of a replacement that was not committed.
// 0, or -1 with errno when closing the database's descriptor failed.
int db_file_close(db_file *f);

#endif
