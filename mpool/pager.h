// The pager: the one owner of a run's files and of its commit. It opens the
// database under its locks, finishes or undoes what a crashed run left,
// keeps the log of a writer, builds a replacement beside the database, and
// owns the page cache, whose store it is: the cache asks it to read and clean
// pages and knows nothing of the log's rules. The tree commits only through
// it. The locks and the order of a run are listed atop pager.cc.
#ifndef ZELKOV_MPOOL_PAGER_H
#define ZELKOV_MPOOL_PAGER_H

#include <sys/types.h>

#include <cstdint>

#include "mpool/file_ops.h"
#include "mpool/mpool.h"
#include "mpool/open_params.h"

struct pager;

enum pager_mode {
    PAGER_READ,     // reads the database as the last commit left it
    PAGER_UPDATE,   // changes it, every change through the log until a commit
    PAGER_REPLACE,  // builds a new file beside it, put in its place at the end
};

struct pager_options {
    bool create;            // PAGER_UPDATE: a missing database is made, empty, with `mode`
    bool truncate;          // PAGER_UPDATE: the database is emptied under the locks
    bool exclusive;         // PAGER_REPLACE: the name must hold nothing, at the open and at the end
    mode_t mode;            // the permission of a created database or a replacement
    int32_t lock_wait;      // LOCK_WAIT_*, LOCK_HELD or seconds
    lock_notice_fn notice;  // told when a wait for a lock passes a second; may be null
    void *notice_arg;
    const volatile std::sig_atomic_t *stop;  // set by a caught signal: ends a wait; may be null
    // The open fails with EWOULDBLOCK rather than wait for a lock; the waits
    // after it (an update's copy) wait as lock_wait says.
    bool open_without_waiting;
};

// Opens the database `path` (a symbolic link stands for its target, beside
// which every file of the database lives) in `mode` under its locks. Returns
// the pager, or null with errno and nothing held or left behind: EWOULDBLOCK
// when a lock did not come in time, EINTR when a caught signal ended the
// wait, EISDIR for a directory, EEXIST for an exclusive replacement, EACCES
// when the file may not be read or written as the mode needs; and the reason
// in *why (may be null) when errno alone does not say it (open_params.h).
pager *pager_open(file_ops *ops, const char *path, pager_mode mode, const pager_options &options,
                  open_refusal *why);

// A pager over the unnamed temporary file `fd`, which it takes over: no
// locks, no log, never made durable. Null with errno (ENOMEM; fd closed).
pager *pager_open_temp(file_ops *ops, int fd);

// The file the pages are read from before the cache starts (the database, or
// the new file of a replacement): for the meta record and the size.
int pager_fd(const pager *pg);

// True for a replacement of a database that existed when it was opened.
bool pager_replaces_existing(const pager *pg);

// Starts the page cache over the pager's pages of `page_size` bytes, with
// `max_buffers` buffers; the pager owns it. Returns it, or null with errno.
mpool *pager_start_cache(pager *pg, uint32_t page_size, uint32_t max_buffers);

// Fills the new file `fd` through `ops`; 0, or -1 with errno.
using pager_fill_fn = int (*)(void *arg, file_ops *ops, int fd);

// A replacement not yet put in place: makes a second new file beside the
// database and has `fill` write the database into it, reading what it needs
// through the running cache; the second file then takes the first one's
// place, and the first is dropped with its cache, uncleaned pages and all.
// Returns a fresh cache over the second file, with the same page size and
// budget (no hooks set); or null with errno (EINVAL when the pager is no
// such replacement, else that of `fill` or of the file's making), with the
// first file and its cache as they were and the second one gone.
mpool *pager_swap_file(pager *pg, pager_fill_fn fill, void *arg);

// Makes every change cleaned into the cache's store so far durable, as one
// step: for an update, the commit of the log and its copy into the database;
// for a replacement, its new file fsynced with its final permission (it is
// put in place by pager_finish). 0 (also when there was nothing to commit;
// an update whose copy is left to the next open is committed all the same),
// or -1 with errno: nothing of this step is committed. An update whose commit
// failed cannot try it again (what a failed fsync should have made durable
// may be lost on the disk while the cache still shows it): its run is thrown
// away, and every later commit fails with EIO.
int pager_commit(pager *pg);

// Ends the pager: a replacement is made durable as its last commit left it
// (pages the cache holds uncommitted stay out) and put in place of the
// database first (the new file's name then replaces the old one in one
// rename, and any log left under the name is discarded); then the cache,
// the files and the locks are released. 0, or -1 with errno with everything
// still held (pager_discard may follow).
int pager_finish(pager *pg);

// Ends the pager without the changes since the last commit: an update's
// running run is thrown away (the database was never written by it), a
// replacement's new file is removed. Releases everything, also on failure.
// 0, or -1 with errno (what was left undone is the next open's).
int pager_discard(pager *pg);

#endif
