// The pager: locks, recovery at open, the log of a writer, the replacement of
// a database, and the commit of each.
//
// Locks (flock, see file_lock.h), always taken in this order, never the
// database's while waiting for the log's:
//  1. The log's lock, NAME-wal, exclusive: the writers' lock. A writer
//     (update or replacement) holds it for its whole run, so writers and
//     replacements run one at a time; readers take it only to recover.
//  2. The database's lock: shared by a reader for its whole run; exclusive
//     only for a copy into the database (a commit's, or a recovery's), by the
//     holder of the writers' lock. A reader thus waits only for a copy, never
//     for a writer's run: until its commit a writer changes only its log.
//  3. A reader that, holding its shared lock, finds a committed run in the
//     log while the writers' lock is held, lets go of its lock and polls the
//     log until the run is copied (or the lock is free) before it tries
//     again: the writer is about to copy, and new readers must not starve
//     it. It does not wait for the writers' lock, which a writer that copied
//     at its open keeps for the rest of its run (perhaps reading what the
//     reader prints). A committed run with no one holding the writers' lock
//     was left by a crash: see recovery.
// A replacement takes no database lock while it builds: readers go on with
// the old file, and find the new one at their next open.
//
// Opening (every mode; a symbolic link stands for its target):
//  1. The database is opened without blocking and without becoming a
//     terminal; it must be a regular file, with one name for a writer.
//  2. A writer opens or creates the log (side_file.h) and takes the writers'
//     lock; a reader takes the database's shared lock.
//  3. Both check that the names still lead to the files they locked (a
//     replacement may have renamed a new file in meanwhile) and start again
//     if not.
//  4. Recovery: a journal of an earlier build that crashed is rolled back, a
//     committed run in the log copied, under the writers' lock and the
//     database's exclusive lock. A reader that finds one does it through
//     read-write descriptors of its own and starts again (or is refused when
//     it may not write the database). A log of another database, or a file
//     that is no log, keeps a writer out; a reader reads the database as it is.
//
// An update's run:
//  1. Pages the cache must clean become frames of the log (wal.cc, run steps
//     1 and 2); pages it needs again are read from their frames.
//  2. Commit: the cache's dirty pages become frames, the commit record is
//     written and the log fsynced, and its directory unless that has not
//     changed since an earlier fsync of it (run step 3).
//  3. The database's exclusive lock is taken (readers finish their runs), the
//     frames are copied and the database fsynced, the log retired (run steps
//     4 and 5), the lock released. When the lock does not come in time, or
//     the copy fails, the copy is left to the next open: the run is
//     committed all the same.
// A run abandoned before step 2 returned leaves the database as it was.
//
// A replacement:
//  1. The old file, if any, is opened read-write (and recovered, as above)
//     under the writers' lock, and not changed again.
//  2. The new file is made unnamed in the same directory (O_TMPFILE), or
//     under a unique temporary name there.
//  3. The tree is built in it.
//  4. Before it is put in place the tree may copy itself into a second new
//     file, made as in step 2, which then takes the first one's place: the
//     first is dropped unsynced with its cache, and a fresh cache reads the
//     second.
//  5. The commit writes the pages, gives the file its permission (and the
//     old file's owner, when root replaces another user's database) and
//     fsyncs it.
//  6. The directory is opened for step 8 (a failure leaves the old file as
//     it was), and the log is cut, durably unless this open made it:
//     nothing in it may be copied into the new file, nor be taken for
//     another file's run.
//  7. It is linked at the name when nothing is there, else linked at a
//     temporary name (or already has one) and renamed over the name.
//  8. The directory is fsynced: the replacement is durable; the log gets a
//     fresh header for the new file, with the directory's stamp as it was
//     just before that fsync.
//  9. The descriptors are closed, the old file's last.
// A failure before step 7 leaves the old file as it was; an unnamed file
// vanishes with its descriptor and a named one is unlinked.
#include "mpool/pager.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "mpool/file_lock.h"
#include "mpool/fs_util.h"
#include "mpool/journal.h"
#include "mpool/side_file.h"
#include "mpool/wal.h"

namespace {

// Opens that do not settle (the file replaced again and again while we
// wait) give up after this many rounds.
constexpr int MAX_OPEN_ROUNDS = 100;
// Symbolic links followed from the name given, at most.
constexpr int MAX_LINK_HOPS = 40;
constexpr int DB_FLAGS = O_NONBLOCK | O_NOCTTY;

}  // namespace

struct pager {
    page_store store;  // an update's: pages through the log
    file_store file;   // the pages of `fd` itself
    file_ops *ops;
    pager_mode mode;
    bool temporary;
    char *real;       // the database's path, symbolic links resolved
    char *wal_path;   // real + "-wal"
    int fd;           // the database, the new file of a replacement, or the temporary file
    int wal_fd;       // writers: the log, locked exclusively
    int old_fd;       // a replacement: the file `real` named at the open, or -1
    char *temp_path;  // a replacement without an unnamed file: its temporary name
    int32_t lock_wait;
    lock_waiter waiter;
    bool exclusive;
    mode_t final_mode;
    bool give_owner;  // a replacement takes the old file's owner
    uid_t owner;
    gid_t group;
    bool synced;           // a replacement: its pages and permission are durable
    bool in_place;         // a replacement: renamed in
    dir_stamp durable_at;  // the directory's stamp the log's header records
    bool wal_created;      // this open made the log
    bool broken;           // a commit failed, or a copy after it: no more reads or runs
    bool left_in_log;      // a committed run waits in the log for the next open
    wal *log;
    mpool *pool;
    uint32_t page_size;
    uint32_t max_buffers;  // the cache's budget
};

namespace {

// ---- Names ----

// 1 when `path` names the file open as `fd`, 0 when it names another file or
// nothing, -1 with errno.
int still_named(file_ops *ops, int fd, const char *path) {
    struct stat by_fd;
    struct stat by_name;
    if (ops->fstat(ops, fd, &by_fd) != 0) return -1;
    if (ops->stat(ops, path, &by_name) != 0) return errno == ENOENT ? 0 : -1;
    return by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino ? 1 : 0;
}

// The path `path` leads to once symbolic links in its last part are
// followed, as a new string; a name of nothing is itself. Null with errno
// (ELOOP for too many links, ENOENT for the empty path, which names no file
// and can take none).
char *resolve_links(file_ops *ops, const char *path) {
    if (path[0] == '\0') return errno = ENOENT, nullptr;
    char *cur = strdup(path);
    for (int hop = 0; cur != nullptr && hop <= MAX_LINK_HOPS; hop++) {
        struct stat st;
        if (ops->lstat(ops, cur, &st) != 0) {
            if (errno == ENOENT) return cur;
            break;
        }
        if (!S_ISLNK(st.st_mode)) return cur;
        char target[PATH_MAX];
        ssize_t n = ops->readlink(ops, cur, target, sizeof target - 1);
        if (n < 0) break;
        target[n] = '\0';
        char *next;
        if (target[0] == '/' || std::strchr(cur, '/') == nullptr) {
            next = strdup(target);
        } else {
            char *dir = directory_of(cur);
            char *slash = dir != nullptr ? path_with_suffix(dir, "/") : nullptr;
            next = slash != nullptr ? path_with_suffix(slash, target) : nullptr;
            std::free(slash);
            std::free(dir);
        }
        std::free(cur);
        cur = next;
        if (hop == MAX_LINK_HOPS) errno = ELOOP;
    }
    int saved = cur == nullptr ? ENOMEM : errno;
    std::free(cur);
    errno = saved;
    return nullptr;
}

// `path` followed by ".XXXXXX", for mkstemp or for a unique link name; a
// last part too long to take the suffix is cut, so that a database whose
// name is near the longest a name may be can still be replaced.
char *temp_name_for(const char *path) {
    static constexpr char suffix[] = ".XXXXXX";
    const char *slash = std::strrchr(path, '/');
    const size_t base = std::strlen(slash != nullptr ? slash + 1 : path);
    const size_t room = NAME_MAX - (sizeof suffix - 1);
    const size_t keep = std::strlen(path) - (base > room ? base - room : 0);
    char *name = static_cast<char *>(std::malloc(keep + sizeof suffix));
    if (name == nullptr) return nullptr;
    std::memcpy(name, path, keep);
    std::memcpy(name + keep, suffix, sizeof suffix);
    return name;
}

// Fills the six X of a template with random letters and digits.
void fill_template(char *name) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    char *x = name + std::strlen(name) - 6;
    for (int i = 0; i < 6; i++) x[i] = letters[random32() % (sizeof letters - 1)];
}

void refuse(open_refusal *why, open_refusal reason) {
    if (why != nullptr) *why = reason;
}

// Why a reader's look at a side file that failed with `err` refuses the
// database: the file would not be read, or nothing about a file (the run is
// short of descriptors or memory, the disk failed) when errno says it all.
open_refusal unreadable_reason(int err) {
    return err == EACCES || err == EPERM ? REFUSED_LOG_UNREADABLE : REFUSED_NOTHING;
}

// ---- Recovery ----

// Looks for a journal an earlier build left beside the database `db_st`
// describes. 1 with *jfd open when a genuine one is there (*hot: its run may
// have written the database), 0 when none is (a journal that is not genuine
// is never applied), -1 with errno when it cannot be told.
int find_journal(pager *pg, const struct stat &db_st, int *jfd, bool *hot) {
    *hot = false;
    char *journal_path = path_with_suffix(pg->real, JOURNAL_SUFFIX);
    if (journal_path == nullptr) return errno = ENOMEM, -1;
    open_refusal ignored;
    int found = side_open_read(pg->ops, journal_path, db_st, jfd, &ignored);
    std::free(journal_path);
    if (found != 1) return found;
    int h = journal_hot(pg->ops, *jfd, db_st.st_size);
    if (h < 0) {
        close_quietly(pg->ops, *jfd);
        *jfd = -1;
        return -1;
    }
    *hot = h == 1;
    return 1;
}

// Opening, step 4, for the holder of the writers' lock through `wal_fd` with
// the database open read-write as `db_fd`: a hot journal of an earlier build
// is rolled back (one whose header never became sound only removed), a
// committed run of the log copied, under the database's exclusive lock.
// 0, or -1 with errno (what is left stays for the next open).
int recover(pager *pg, int db_fd, int wal_fd) {
    file_ops *ops = pg->ops;
    struct stat db_st;
    if (ops->fstat(ops, db_fd, &db_st) != 0) return -1;
    int jfd = -1;
    bool hot;
    int found = find_journal(pg, db_st, &jfd, &hot);
    int state = wal_fd >= 0 ? wal_peek(ops, wal_fd, db_st, nullptr) : WAL_EMPTY;
    int rc = found < 0 || state < 0 ? -1 : 0;
    if (rc == 0 && (hot || state == WAL_COMMITTED)) {
        rc = take_lock(ops, db_fd, LOCK_EX, pg->lock_wait, &pg->waiter);
        bool copied = false;
        if (rc == 0 && hot) rc = journal_roll_back(ops, jfd, db_fd);
        if (rc == 0 && state == WAL_COMMITTED) rc = wal_recover(ops, wal_fd, db_fd, &copied);
        int saved = errno;
        ops->flock(ops, db_fd, LOCK_UN);
        errno = saved;
    }
    close_quietly(ops, jfd);
    if (rc != 0 || found != 1) return rc;
    // Rolled back, or never written under: the journal goes, durably when
    // the database was rolled back from it.
    char *journal_path = path_with_suffix(pg->real, JOURNAL_SUFFIX);
    if (journal_path == nullptr) return errno = ENOMEM, -1;
    if (ops->unlink(ops, journal_path) != 0 || (hot && fsync_parent_dir(ops, journal_path) != 0))
        rc = -1;
    int saved = errno;
    std::free(journal_path);
    errno = saved;
    return rc;
}

// A look of a reader's wait for the holder of the writers' lock (through
// the log open as `wal_fd`) to recover the database `db_st` describes: 1
// once nothing is left to recover, or no one holds the lock any more (the
// reader then looks again), 0 while a hot journal or a committed run waits.
// -1 with errno.
struct recovery_look {
    pager *pg;
    int wal_fd;
    const struct stat *db_st;
};

int recovery_done(void *arg, bool) {
    const auto *l = static_cast<const recovery_look *>(arg);
    file_ops *ops = l->pg->ops;
    if (ops->flock(ops, l->wal_fd, LOCK_SH | LOCK_NB) == 0) {
        ops->flock(ops, l->wal_fd, LOCK_UN);
        return 1;
    }
    if (errno != EWOULDBLOCK) return -1;
    int jfd = -1;
    bool hot;
    int found = find_journal(l->pg, *l->db_st, &jfd, &hot);
    close_quietly(ops, jfd);
    if (found < 0) return -1;
    if (hot) return 0;
    int state = wal_peek(ops, l->wal_fd, *l->db_st, nullptr);
    return state < 0 ? -1 : state == WAL_COMMITTED ? 0 : 1;
}

// Waits, as the open was told, until the holder of the writers' lock has
// recovered the database `db_st` describes (a writer recovers at its open,
// a committing one copies its own run). The wait is for that only, not for
// the rest of the writer's run, which may be reading what this reader
// prints. 0 (the reader starts again), or -1 with errno.
int wait_for_recovery(pager *pg, int wal_fd, const struct stat &db_st) {
    recovery_look look = {pg, wal_fd, &db_st};
    return wait_until(recovery_done, &look, pg->lock_wait, &pg->waiter);
}

// What a reader's look at the side files found.
enum class reader_look { clear, writer_copying, needs_recovery };

// Opening, step 4, for a reader holding the database's shared lock through
// `db_fd`: a genuine hot journal or committed run needs recovery, unless the
// writers' lock is held (a live writer about to copy: *wait_fd is then the
// log, open, to wait on). -1 with errno when it cannot be told.
int reader_looks(pager *pg, int db_fd, reader_look *look, int *wait_fd, open_refusal *why) {
    file_ops *ops = pg->ops;
    *look = reader_look::clear;
    *wait_fd = -1;
    struct stat db_st;
    if (ops->fstat(ops, db_fd, &db_st) != 0) return -1;
    int jfd = -1;
    bool hot;
    int found = find_journal(pg, db_st, &jfd, &hot);
    close_quietly(ops, jfd);
    if (found < 0) return refuse(why, unreadable_reason(errno)), -1;
    if (hot) {
        *look = reader_look::needs_recovery;
        return 0;
    }
    int wal_fd = -1;
    open_refusal ignored;
    found = side_open_read(ops, pg->wal_path, db_st, &wal_fd, &ignored);
    if (found < 0) return refuse(why, unreadable_reason(errno)), -1;
    if (found == 0) return 0;  // no genuine log can be there
    int state = wal_peek(ops, wal_fd, db_st, nullptr);
    if (state != WAL_COMMITTED) {
        close_quietly(ops, wal_fd);
        return state < 0 ? -1 : 0;
    }
    if (ops->flock(ops, wal_fd, LOCK_SH | LOCK_NB) == 0) {
        close_quietly(ops, wal_fd);  // drops the lock: no writer is alive
        *look = reader_look::needs_recovery;
        return 0;
    }
    if (errno != EWOULDBLOCK) {
        close_quietly(ops, wal_fd);
        return -1;
    }
    *look = reader_look::writer_copying;
    *wait_fd = wal_fd;
    return 0;
}

// Recovery on behalf of a reader: read-write descriptors of its own, the
// writers' lock, then recover(); when a writer has taken that lock meanwhile,
// the wait for its recovery instead. 0 (the reader starts again), or -1 with
// errno (*why REFUSED_RECOVERY when it may not write the database or its log).
int recover_for_reader(pager *pg, open_refusal *why) {
    file_ops *ops = pg->ops;
    int db_fd = ops->open(ops, pg->real, O_RDWR | DB_FLAGS, 0);
    if (db_fd < 0) {
        if (errno == EACCES || errno == EPERM || errno == EROFS) refuse(why, REFUSED_RECOVERY);
        return -1;
    }
    struct stat db_st;
    int wal_fd = -1;
    bool created;
    open_refusal wal_why = REFUSED_NOTHING;
    int rc = ops->fstat(ops, db_fd, &db_st);
    if (rc == 0) rc = side_open_write(ops, pg->wal_path, db_st, &wal_fd, &created, &wal_why);
    if (rc != 0 && (wal_why != REFUSED_NOTHING || errno == EACCES || errno == EPERM))
        refuse(why, REFUSED_RECOVERY);
    bool locked = false;
    if (rc == 0) {
        locked = ops->flock(ops, wal_fd, LOCK_EX | LOCK_NB) == 0;
        if (!locked && errno != EWOULDBLOCK) rc = -1;
    }
    if (rc == 0 && !locked) rc = wait_for_recovery(pg, wal_fd, db_st);
    // The files may have been replaced meanwhile: the next round looks again.
    if (rc == 0 && locked && still_named(ops, db_fd, pg->real) == 1 &&
        still_named(ops, wal_fd, pg->wal_path) == 1)
        rc = recover(pg, db_fd, wal_fd);
    close_quietly(ops, wal_fd);
    close_quietly(ops, db_fd);
    return rc;
}

// ---- Opening ----

// Opening step 1: the database `real` opened with `flags`; 0 with *fd and
// *st, or -1 with errno (and *why for a file that is no regular file).
int open_database(pager *pg, int flags, mode_t mode, int *fd, struct stat *st, open_refusal *why) {
    file_ops *ops = pg->ops;
    *fd = ops->open(ops, pg->real, flags | DB_FLAGS, mode);
    if (*fd < 0) return -1;
    if (ops->fstat(ops, *fd, st) != 0) {
        close_quietly(ops, *fd);
        return -1;
    }
    if (S_ISDIR(st->st_mode)) {
        close_quietly(ops, *fd);
        return errno = EISDIR, -1;
    }
    if (!S_ISREG(st->st_mode)) {
        close_quietly(ops, *fd);
        refuse(why, REFUSED_NOT_REGULAR);
        return errno = EINVAL, -1;
    }
    return 0;
}

// A reader's open, steps 1 to 4. 0 with pg->fd locked shared, or -1.
int open_reader(pager *pg, open_refusal *why) {
    file_ops *ops = pg->ops;
    errno = EAGAIN;  // what is left when the rounds run out
    for (int round = 0; round < MAX_OPEN_ROUNDS; round++) {
        int fd;
        struct stat st;
        if (open_database(pg, O_RDONLY, 0, &fd, &st, why) != 0) return -1;
        if (pg->lock_wait == LOCK_HELD) {
            pg->fd = fd;
            return 0;
        }
        int named = take_lock(ops, fd, LOCK_SH, pg->lock_wait, &pg->waiter) == 0
                        ? still_named(ops, fd, pg->real)
                        : -1;
        if (named != 1) {
            close_quietly(ops, fd);
            if (named < 0) return -1;
            continue;
        }
        reader_look look;
        int wait_fd;
        if (reader_looks(pg, fd, &look, &wait_fd, why) != 0) {
            close_quietly(ops, fd);
            return -1;
        }
        if (look == reader_look::clear) {
            pg->fd = fd;
            return 0;
        }
        close_quietly(ops, fd);  // lets the copy, or the recovery, have the database
        if (look == reader_look::writer_copying) {
            int rc = wait_for_recovery(pg, wait_fd, st);
            close_quietly(ops, wait_fd);
            if (rc != 0) return -1;
            continue;
        }
        if (recover_for_reader(pg, why) != 0) return -1;
    }
    return -1;
}

// A writer's open of the log and the writers' lock, for the database
// described by `db_st`; 0 with pg->wal_fd locked, or -1 with errno and *why.
int lock_log(pager *pg, const struct stat &db_st, open_refusal *why) {
    bool created;
    open_refusal wal_why = REFUSED_NOTHING;
    if (side_open_write(pg->ops, pg->wal_path, db_st, &pg->wal_fd, &created, &wal_why) != 0) {
        refuse(why, wal_why);
        return -1;
    }
    if (take_lock(pg->ops, pg->wal_fd, LOCK_EX, pg->lock_wait, &pg->waiter) != 0) {
        close_quietly(pg->ops, pg->wal_fd);
        pg->wal_fd = -1;
        return -1;
    }
    pg->wal_created = created;
    return 0;
}

// Judges the locked log against the database `db_st` describes, once both
// names are known to lead to the files locked (the log may hold a run of a
// file that replaced the one opened before the wait). 0, or -1 with errno
// and *why for a log a writer must keep out of.
int judge_log(pager *pg, const struct stat &db_st, open_refusal *why) {
    int state = wal_peek(pg->ops, pg->wal_fd, db_st, &pg->durable_at);
    if (pg->wal_created) pg->durable_at = {};
    if (state == WAL_UNKNOWN || (state == WAL_FOREIGN && pg->mode == PAGER_UPDATE)) {
        refuse(why, state == WAL_UNKNOWN ? REFUSED_LOG_UNKNOWN : REFUSED_LOG_FOREIGN);
        return errno = state == WAL_UNKNOWN ? EINVAL : EXDEV, -1;
    }
    return state < 0 ? -1 : 0;
}

// An update's open, steps 1 to 4. 0 with pg->fd and pg->wal_fd, or -1.
int open_writer(pager *pg, const pager_options &o, open_refusal *why) {
    file_ops *ops = pg->ops;
    errno = EAGAIN;
    for (int round = 0; round < MAX_OPEN_ROUNDS; round++) {
        int fd;
        struct stat st;
        if (open_database(pg, O_RDWR | (o.create ? O_CREAT : 0), o.mode, &fd, &st, why) != 0)
            return -1;
        // One name only: another would read the database half copied after
        // a crash, since the log lives beside this name.
        if (st.st_nlink > 1) {
            close_quietly(ops, fd);
            refuse(why, REFUSED_HARD_LINKS);
            return errno = EMLINK, -1;
        }
        if (lock_log(pg, st, why) != 0) {
            close_quietly(ops, fd);
            return -1;
        }
        int named = still_named(ops, fd, pg->real);
        if (named == 1) named = still_named(ops, pg->wal_fd, pg->wal_path);
        if (named == 1 && judge_log(pg, st, why) != 0) named = -1;
        if (named == 1 && recover(pg, fd, pg->wal_fd) != 0) named = -1;
        // The emptying is made durable before a run can commit over it: a
        // crash that undid it would bring back old pages the run's first
        // pages do not match, and recovery would refuse the run.
        if (named == 1 && o.truncate) {
            named = take_lock(ops, fd, LOCK_EX, pg->lock_wait, &pg->waiter) == 0 &&
                            ops->ftruncate(ops, fd, 0) == 0 && ops->fsync(ops, fd) == 0
                        ? 1
                        : -1;
            int saved = errno;
            ops->flock(ops, fd, LOCK_UN);
            errno = saved;
        }
        if (named == 1) {
            pg->fd = fd;
            return 0;
        }
        close_quietly(ops, fd);
        close_quietly(ops, pg->wal_fd);
        pg->wal_fd = -1;
        if (named < 0) return -1;
    }
    return -1;
}

// Replacement step 2: a new file beside the database, unnamed where the
// system allows (*temp_path null), else under a unique temporary name (the
// caller frees it and unlinks the file). 0 with *fd, or -1 with errno and
// nothing made.
int make_new_file(pager *pg, int *fd, char **temp_path) {
    file_ops *ops = pg->ops;
    *fd = -1;
    *temp_path = nullptr;
    char *dir = directory_of(pg->real);
    if (dir == nullptr) return errno = ENOMEM, -1;
#ifdef O_TMPFILE
    *fd = ops->open(ops, dir, O_RDWR | O_TMPFILE, 0600);
#endif
    std::free(dir);
    if (*fd >= 0) return 0;
    char *name = temp_name_for(pg->real);
    if (name == nullptr) return errno = ENOMEM, -1;
    *fd = ops->mkstemp(ops, name);
    if (*fd < 0) {
        int saved = errno;
        std::free(name);
        return errno = saved, -1;
    }
    *temp_path = name;
    return 0;
}

// A replacement's open, steps 1 and 2. 0 with pg->fd the new file, or -1.
int open_replacement(pager *pg, open_refusal *why) {
    file_ops *ops = pg->ops;
    errno = EAGAIN;
    for (int round = 0; round < MAX_OPEN_ROUNDS && pg->wal_fd < 0; round++) {
        struct stat st;
        bool exists = ops->stat(ops, pg->real, &st) == 0;
        if (!exists && errno != ENOENT) return -1;
        if (exists) {
            if (S_ISDIR(st.st_mode)) return errno = EISDIR, -1;
            if (!S_ISREG(st.st_mode)) return refuse(why, REFUSED_NOT_REGULAR), errno = EINVAL, -1;
            if (pg->exclusive) return errno = EEXIST, -1;
            if (st.st_nlink > 1) return refuse(why, REFUSED_HARD_LINKS), errno = EMLINK, -1;
            if (open_database(pg, O_RDWR, 0, &pg->old_fd, &st, why) != 0) return -1;
        } else {
            // The log of a database still to be made is its maker's.
            st = {};
            st.st_uid = geteuid();
            st.st_gid = getegid();
            st.st_mode = S_IFREG | (pg->final_mode & 07777);
        }
        if (lock_log(pg, st, why) != 0) {
            close_quietly(ops, pg->old_fd);
            pg->old_fd = -1;
            return -1;
        }
        struct stat now;
        int named = exists ? still_named(ops, pg->old_fd, pg->real)
                           : (ops->stat(ops, pg->real, &now) == 0 ? 0
                              : errno == ENOENT                   ? 1
                                                                  : -1);
        if (named == 1) named = still_named(ops, pg->wal_fd, pg->wal_path);
        if (named == 1 && judge_log(pg, st, why) != 0) named = -1;
        if (named == 1 && exists && recover(pg, pg->old_fd, pg->wal_fd) != 0) named = -1;
        if (named == 1 && exists && geteuid() == 0 && st.st_uid != 0) {
            pg->give_owner = true;
            pg->owner = st.st_uid;
            pg->group = st.st_gid;
        }
        if (named != 1) {
            close_quietly(ops, pg->old_fd);
            close_quietly(ops, pg->wal_fd);
            pg->old_fd = pg->wal_fd = -1;
            if (named < 0) return -1;
        }
    }
    if (pg->wal_fd < 0) return -1;
    return make_new_file(pg, &pg->fd, &pg->temp_path);
}

// ---- An update's store: pages through the log ----

int64_t log_store_read(page_store *s, uint32_t first, uint8_t *const *bufs, uint32_t count) {
    auto *pg = reinterpret_cast<pager *>(s);
    if (pg->broken) return errno = EIO, -1;
    uint32_t done = 0;
    while (done < count) {
        if (wal_holds(pg->log, first + done)) {
            if (wal_read(pg->log, first + done, bufs[done]) != 0) break;
            done++;
            continue;
        }
        // The pages from here that the log does not hold come from the file.
        uint32_t n = 1;
        while (done + n < count && !wal_holds(pg->log, first + done + n)) n++;
        int64_t got = pg->file.base.read(&pg->file.base, first + done, bufs + done, n);
        if (got <= 0) {
            if (done == 0) return got;
            break;
        }
        done += static_cast<uint32_t>(got);
        if (got < n) break;
    }
    return done == 0 && count > 0 ? -1 : done;
}

int log_store_write(page_store *s, const uint32_t *page_nos, const uint8_t *const *images,
                    uint32_t count) {
    auto *pg = reinterpret_cast<pager *>(s);
    if (pg->broken) return errno = EIO, -1;
    return wal_write(pg->log, page_nos, images, count);
}

// ---- Ending ----

// Replacement step 5: with `flush`, the pages the cache holds dirty are
// cleaned into the new file; then its permission (and owner) and its pages
// are made durable with one fsync, unless nothing changed since the last
// time. 0, or -1 with errno.
int sync_replacement(pager *pg, bool flush) {
    file_ops *ops = pg->ops;
    int cleaned = flush && pg->pool != nullptr ? mpool_flush(pg->pool) : 0;
    if (cleaned < 0) return -1;
    if (cleaned == 0 && pg->synced) return 0;
    pg->synced = false;
    if (ops->fchmod(ops, pg->fd, pg->final_mode) != 0) return -1;
    if (pg->give_owner && ops->fchown(ops, pg->fd, pg->owner, pg->group) != 0) return -1;
    if (ops->fsync(ops, pg->fd) != 0) return -1;
    pg->synced = true;
    return 0;
}

// Replacement step 7: the new file takes the database's name. 0, or -1
// with errno.
int take_name(pager *pg) {
    file_ops *ops = pg->ops;
    if (pg->temp_path == nullptr) {
        if (pg->old_fd < 0 && ops->link_fd(ops, pg->fd, pg->real) == 0) {
            pg->in_place = true;
        } else {
            // An exclusive create never takes over a name that appeared meanwhile.
            if (pg->old_fd < 0 && (errno != EEXIST || pg->exclusive)) return -1;
            char *name = temp_name_for(pg->real);
            if (name == nullptr) return errno = ENOMEM, -1;
            int rc = -1;
            for (int tries = 0; tries < MAX_OPEN_ROUNDS; tries++) {
                std::memcpy(name + std::strlen(name) - 6, "XXXXXX", 6);
                fill_template(name);
                rc = ops->link_fd(ops, pg->fd, name);
                if (rc == 0 || errno != EEXIST) break;
            }
            if (rc != 0) {
                std::free(name);
                return -1;
            }
            pg->temp_path = name;
        }
    }
    if (!pg->in_place) {
        struct stat st;
        if (pg->exclusive && ops->stat(ops, pg->real, &st) == 0) return errno = EEXIST, -1;
        if (ops->rename(ops, pg->temp_path, pg->real) != 0) return -1;
        std::free(pg->temp_path);
        pg->temp_path = nullptr;
        pg->in_place = true;
    }
    return 0;
}

// Replacement steps 6 to 8. 0, or -1 with errno.
int put_in_place(pager *pg) {
    file_ops *ops = pg->ops;
    // The directory is opened before anything changes: one that cannot be
    // (its owner may write and search it, not read it) fails the run while
    // the old file still has the name.
    int dir_fd = open_parent_dir(ops, pg->real);
    if (dir_fd < 0) return -1;
    // Step 6. A log this open did not make may still hold, on the disk, a
    // run whose cut never became durable: a crash after the rename would
    // bring it back as another file's committed run, keeping writers out.
    int rc = ops->ftruncate(ops, pg->wal_fd, 0);
    if (rc == 0 && !pg->wal_created) rc = ops->fsync(ops, pg->wal_fd);
    if (rc == 0) rc = take_name(pg);
    // Step 8, the directory's stamp taken first for the log's fresh header
    // (none when it cannot be had: the next writer fsyncs the directory).
    dir_stamp stamp{};
    if (rc == 0 && parent_dir_stamp(ops, pg->real, &stamp) != 0) stamp = {};
    if (rc == 0) rc = ops->fsync(ops, dir_fd);
    close_quietly(ops, dir_fd);
    if (rc != 0) return -1;
    // The fresh header only spares the next writer a directory fsync; one
    // that cannot be written costs it that fsync, nothing more.
    if (pg->page_size != 0) wal_reset(ops, pg->wal_fd, pg->fd, pg->page_size, stamp);
    return 0;
}

// Releases everything; replacement step 9 (the old file's descriptor last,
// so whoever waits on it goes on only once the new one is in place).
// 0, or -1 with errno when closing the database's descriptor failed.
int release(pager *pg) {
    file_ops *ops = pg->ops;
    mpool_close(pg->pool);
    wal_free(pg->log);
    if (pg->temp_path != nullptr && !pg->in_place) ops->unlink(ops, pg->temp_path);
    int rc = pg->fd >= 0 && ops->close(ops, pg->fd) != 0 ? -1 : 0;
    int saved = errno;
    close_quietly(ops, pg->wal_fd);
    close_quietly(ops, pg->old_fd);
    std::free(pg->temp_path);
    std::free(pg->wal_path);
    std::free(pg->real);
    std::free(pg);
    errno = saved;
    return rc;
}

// The whole pages of the regular file `fd` into *pages. 0, or -1 with errno
// (fstat's, ESPIPE for no regular file, EFBIG past the last page number).
int whole_pages(file_ops *ops, int fd, uint32_t page_size, uint32_t *pages) {
    struct stat st;
    if (ops->fstat(ops, fd, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) return errno = ESPIPE, -1;
    const uint64_t n = static_cast<uint64_t>(st.st_size) / page_size;
    if (n >= UINT32_MAX) return errno = EFBIG, -1;
    *pages = static_cast<uint32_t>(n);
    return 0;
}

pager *new_pager(file_ops *ops, pager_mode mode) {
    auto *pg = static_cast<pager *>(std::calloc(1, sizeof(pager)));
    if (pg == nullptr) return errno = ENOMEM, nullptr;
    pg->ops = ops;
    pg->mode = mode;
    pg->fd = pg->wal_fd = pg->old_fd = -1;
    pg->store = {log_store_read, log_store_write, true};
    return pg;
}

}  // namespace

pager *pager_open(file_ops *ops, const char *path, pager_mode mode, const pager_options &options,
                  open_refusal *why) {
    refuse(why, REFUSED_NOTHING);
    pager *pg = new_pager(ops, mode);
    if (pg == nullptr) return nullptr;
    const bool now = options.open_without_waiting && options.lock_wait != LOCK_HELD;
    pg->lock_wait = now ? LOCK_WAIT_NONE : options.lock_wait;
    pg->exclusive = options.exclusive;
    pg->final_mode = options.mode;
    pg->waiter = {options.notice, options.notice_arg, path, false, options.stop};
    pg->real = resolve_links(ops, path);
    pg->wal_path = pg->real != nullptr ? path_with_suffix(pg->real, WAL_SUFFIX) : nullptr;
    if (pg->real == nullptr || pg->wal_path == nullptr) {
        int saved = pg->real == nullptr && errno != 0 ? errno : ENOMEM;
        release(pg);
        return errno = saved, nullptr;
    }
    int rc;
    switch (mode) {
        case PAGER_READ: rc = open_reader(pg, why); break;
        case PAGER_UPDATE: rc = open_writer(pg, options, why); break;
        default: rc = open_replacement(pg, why); break;
    }
    if (now) pg->lock_wait = options.lock_wait;  // for the commit's copy
    if (rc != 0) {
        int saved = errno;
        // A log this open made, and still holds locked, goes again, as at a
        // discard: a failed open leaves the directory as it found it.
        if (pg->wal_fd >= 0 && pg->wal_created) ops->unlink(ops, pg->wal_path);
        release(pg);
        errno = saved;
        return nullptr;
    }
    return pg;
}

pager *pager_open_temp(file_ops *ops, int fd) {
    pager *pg = new_pager(ops, PAGER_REPLACE);
    if (pg == nullptr) {
        close_quietly(ops, fd);
        return nullptr;
    }
    pg->temporary = true;
    pg->fd = fd;
    return pg;
}

int pager_fd(const pager *pg) { return pg->fd; }

bool pager_replaces_existing(const pager *pg) {
    return pg->mode == PAGER_REPLACE && !pg->temporary && pg->old_fd >= 0;
}

mpool *pager_start_cache(pager *pg, uint32_t page_size, uint32_t max_buffers) {
    file_ops *ops = pg->ops;
    uint32_t pages = 0;
    if (whole_pages(ops, pg->fd, page_size, &pages) != 0) return nullptr;
    pg->page_size = page_size;
    pg->max_buffers = max_buffers;
    file_store_init(&pg->file, ops, pg->fd, page_size);
    page_store *store = &pg->file.base;
    if (pg->mode == PAGER_UPDATE) {
        pg->log = wal_new(ops, pg->wal_path, pg->wal_fd, pg->fd, page_size, pg->durable_at);
        if (pg->log == nullptr) return nullptr;
        store = &pg->store;
    }
    pg->pool = mpool_open_store(store, pages, page_size, max_buffers);
    return pg->pool;
}

mpool *pager_swap_file(pager *pg, pager_fill_fn fill, void *arg) {
    file_ops *ops = pg->ops;
    if (pg->mode != PAGER_REPLACE || pg->temporary || pg->pool == nullptr || pg->in_place)
        return errno = EINVAL, nullptr;
    // Step 4.
    int fd;
    char *temp_path;
    if (make_new_file(pg, &fd, &temp_path) != 0) return nullptr;
    uint32_t pages = 0;
    mpool *pool = nullptr;
    if (fill(arg, ops, fd) == 0 && whole_pages(ops, fd, pg->page_size, &pages) == 0)
        pool = mpool_open_store(&pg->file.base, pages, pg->page_size, pg->max_buffers);
    // The first file's name goes first: a failure then leaves both files as
    // they were, the second one to vanish.
    if (pool != nullptr && pg->temp_path != nullptr && ops->unlink(ops, pg->temp_path) != 0) {
        mpool_close(pool);
        pool = nullptr;
    }
    if (pool == nullptr) {
        int saved = errno;
        if (temp_path != nullptr) ops->unlink(ops, temp_path);
        std::free(temp_path);
        close_quietly(ops, fd);
        return errno = saved, nullptr;
    }
    // The first file goes with what its cache held; nothing of it was made durable.
    mpool_close(pg->pool);
    std::free(pg->temp_path);
    close_quietly(ops, pg->fd);
    pg->fd = fd;
    pg->temp_path = temp_path;
    pg->synced = false;
    file_store_init(&pg->file, ops, fd, pg->page_size);
    pg->pool = pool;
    return pool;
}

int pager_commit(pager *pg) {
    file_ops *ops = pg->ops;
    if (pg->pool == nullptr || pg->mode == PAGER_READ || pg->temporary) return 0;
    if (pg->broken) return errno = EIO, -1;
    if (pg->mode == PAGER_REPLACE) return sync_replacement(pg, true);
    if (mpool_flush(pg->pool) < 0) return -1;
    // An update's run, steps 2 and 3; a run that changed nothing commits nothing.
    if (wal_frame_count(pg->log) == 0) return 0;
    if (wal_commit(pg->log, mpool_page_count(pg->pool)) != 0) {
        // A failed fsync may have lost on the disk what the cache still
        // shows, so the run is thrown away rather than committed again.
        int saved = errno;
        wal_abandon(pg->log);
        pg->broken = true;
        return errno = saved, -1;
    }
    // Committed; when the copy cannot be made now, the next open copies it,
    // and this handle, which reads through the log no more, takes no new run.
    if (take_lock(ops, pg->fd, LOCK_EX, pg->lock_wait, &pg->waiter) != 0) {
        pg->broken = pg->left_in_log = true;
    } else {
        if (wal_copy(pg->log) != 0) pg->broken = pg->left_in_log = true;
        ops->flock(ops, pg->fd, LOCK_UN);
    }
    return 0;
}

int pager_finish(pager *pg) {
    if (pg->mode == PAGER_REPLACE && !pg->temporary && !pg->in_place) {
        // What the tree did not commit stays out: a replacement never
        // changed goes in as the empty file it is.
        if (sync_replacement(pg, false) != 0 || put_in_place(pg) != 0) return -1;
    }
    release(pg);
    return 0;
}

int pager_discard(pager *pg) {
    int rc = 0;
    if (pg->log != nullptr && wal_abandon(pg->log) != 0) rc = -1;
    // A log this run made and left empty goes again, so a failed run leaves
    // the directory as it found it.
    if (pg->wal_created && !pg->in_place && !pg->left_in_log && rc == 0) {
        if (pg->ops->unlink(pg->ops, pg->wal_path) != 0 && rc == 0) rc = -1;
    }
    int saved = errno;
    release(pg);
    errno = saved;
    return rc;
}
