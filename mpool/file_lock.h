// Whole-file locks, taken with a bounded wait.
//
// The engine locks with flock(2) on two files, the database and its log:
// - flock belongs to the open file description, so closing another
//   descriptor of the same file (the checks, the log, the admin's second
//   look at a database) does not drop it; POSIX record locks would be
//   dropped by any close of the file in the process, and the record locks
//   that belong to the description exist on Linux only. flock is on Linux,
//   the BSDs and macOS alike.
// - Byte ranges are not needed: a run needs two independent locks (one among
//   writers for the whole run, one between readers and the copy into the
//   database), and the log is a file of its own anyway, which every writer
//   opens; a third file would only be one more name to plant or lose.
// The order they are taken in, and by whom, is the pager's protocol
// (mpool/pager.cc).
#ifndef ZELKOV_MPOOL_FILE_LOCK_H
#define ZELKOV_MPOOL_FILE_LOCK_H

#include "mpool/file_ops.h"
#include "mpool/open_params.h"

// Who to tell, once, that a wait for a lock has lasted a second: `notice`
// (may be null) with `arg` and the database's path as the user gave it.
// `told` is set once told, so the later waits of a run say nothing. `stop`
// (may be null) is the flag a caught signal sets: once set, the wait ends.
struct lock_waiter {
    lock_notice_fn notice;
    void *arg;
    const char *path;
    bool told;
    const volatile std::sig_atomic_t *stop;
};

// One look of a wait (wait_until): 1 when what is waited for has come, 0
// when not yet, -1 with errno. With `block` it may wait for it as long as it
// takes.
using wait_look_fn = int (*)(void *arg, bool block);

// Looks with `look` until it says the wait is over, waiting as `lock_wait`
// says (LOCK_WAIT_UNBOUNDED, LOCK_WAIT_NONE or seconds), polling between the
// looks, and telling `waiter` (may be null) when the wait passes a second,
// unless it was told before.
// 0, or -1 with errno (EWOULDBLOCK when the time ran out, EINTR when a
// caught signal came or the waiter's stop flag is set, else that of the
// look).
int wait_until(wait_look_fn look, void *arg, int lock_wait, lock_waiter *waiter);

// Takes the flock `operation` (LOCK_SH or LOCK_EX) on `fd`, waiting and
// telling `waiter` as wait_until does. 0, or -1 with errno (EWOULDBLOCK when
// the time ran out, EINTR when a caught signal came).
int take_lock(file_ops *ops, int fd, int operation, int lock_wait, lock_waiter *waiter);

#endif
