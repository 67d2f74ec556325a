// What an open of a database file is told (how long to wait for its locks,
// whom to tell of a long wait) and what it reports back when it refuses the
// file for a reason errno cannot carry. The tree's public header passes these
// on, so the programs see one set of names.
#ifndef ZELKOV_MPOOL_OPEN_PARAMS_H
#define ZELKOV_MPOOL_OPEN_PARAMS_H

#include <csignal>
#include <cstdint>

// How long an open waits for a lock: a positive number of seconds, or one of
// these.
constexpr int32_t LOCK_WAIT_UNBOUNDED = 0;  // as long as it takes
constexpr int32_t LOCK_WAIT_NONE = -1;      // not at all
// The caller holds the database's locks through another handle of this
// process (a replacement of the same path reading the old file): take none.
// A second lock of the same file from this process would wait for itself.
constexpr int32_t LOCK_HELD = -2;

// Called once when a wait for a lock has lasted a second, with the path as
// given to the open; the programs tell a user at a terminal why nothing moves.
using lock_notice_fn = void (*)(void *arg, const char *path);

// Why an open refused a file when errno alone would not say it (the open
// fails with the errno noted beside each, and reports the reason).
enum open_refusal : int {
    REFUSED_NOTHING = 0,
    REFUSED_NOT_REGULAR,      // EINVAL: the database is no regular file (a device, a FIFO)
    REFUSED_HARD_LINKS,       // EMLINK: a writer's database has more than one name
    REFUSED_LOG_NOT_REGULAR,  // EINVAL: the log's place holds a link, FIFO, device or directory
    REFUSED_LOG_OWNER,        // EPERM: the log is not the database owner's, or would not be
    REFUSED_LOG_MODE,         // EPERM: others may write to the log
    REFUSED_LOG_LINKS,        // EMLINK: the log has more than one name
    REFUSED_LOG_FOREIGN,      // EXDEV: the log holds committed changes of another database
    REFUSED_LOG_UNKNOWN,      // EINVAL: the log's name holds a file that is no log of ours
    REFUSED_LOG_UNREADABLE,   // EACCES: a reader cannot read the log, so cannot tell
    REFUSED_RECOVERY,         // EACCES: a crashed run's changes need copying, and this
                              // run may not write the database
};

#endif
