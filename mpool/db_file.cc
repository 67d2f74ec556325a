// Opening a database file under its lock, recovery of a crashed run at open,
// and the replacement of a file by a new one.
//
// Replacing `path` (a create):
//  1. The old file, if any, is opened read-write and locked exclusively;
//     a crashed run on it is rolled back. It is not changed again.
//  2. The new file is made unnamed in the same directory (O_TMPFILE), or
//     under a unique temporary name there, and locked.
//  3. The tree is built in it; the pool writes and fsyncs it (the commit of
//     the tree).
//  4. It gets its final mode and is fsynced (the mode is usually given just
//     before step 3's fsync, which then serves both).
//  5. It is linked at `path` when nothing is there, else linked at a
//     temporary name (or already has one) and renamed over `path`.
//  6. The directory is fsynced; the replacement is durable.
//  7. The old file's descriptor is closed, releasing whoever waits on it;
//     they find that `path` names another file and open that.
// A failure before step 5 leaves the old file as it was; the unnamed file
// vanishes with its descriptor and a named one is unlinked.
#include "mpool/db_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mpool/journal.h"

namespace {

// Opens that do not settle (the file replaced again and again while we
// wait) give up after this many rounds.
constexpr int MAX_OPEN_ROUNDS = 100;

// Closes a descriptor keeping errno.
void close_quietly(file_ops *ops, int fd) {
    if (fd < 0) return;
    int saved = errno;
    ops->close(ops, fd);
    errno = saved;
}

double now_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Takes the whole-file lock on `fd`: waits as `lock_wait` says, polling when
// the wait is bounded (flock has no timeout of its own). 0, or -1 with errno
// (EWOULDBLOCK when the time ran out).
int take_lock(file_ops *ops, int fd, bool exclusive, int lock_wait) {
    if (lock_wait == LOCK_TAKEN_ELSEWHERE) return 0;
    const int op = exclusive ? LOCK_EX : LOCK_SH;
    if (lock_wait == LOCK_WAIT_FOREVER) {
        int rc;
        while ((rc = ops->flock(ops, fd, op)) != 0 && errno == EINTR) {
        }
        return rc;
    }
    const double deadline = now_seconds() + (lock_wait > 0 ? lock_wait : 0);
    long pause_ns = 1000000;  // 1 ms, doubling to 50 ms
    for (;;) {
        if (ops->flock(ops, fd, op | LOCK_NB) == 0) return 0;
        if (errno != EWOULDBLOCK && errno != EINTR) return -1;
        double left = deadline - now_seconds();
        if (left <= 0) return errno = EWOULDBLOCK, -1;
        long ns = pause_ns;
        if (static_cast<double>(ns) > left * 1e9) ns = static_cast<long>(left * 1e9) + 1;
        struct timespec ts = {ns / 1000000000, ns % 1000000000};
        nanosleep(&ts, nullptr);
        if (pause_ns < 50000000) pause_ns *= 2;
    }
}

// 1 when `path` names the file open as `fd`, 0 when it names another file or
// nothing, -1 with errno.
int still_named(file_ops *ops, int fd, const char *path) {
    struct stat by_fd;
    struct stat by_name;
    if (ops->fstat(ops, fd, &by_fd) != 0) return -1;
    if (ops->stat(ops, path, &by_name) != 0) return errno == ENOENT ? 0 : -1;
    return by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino ? 1 : 0;
}

// Opens `path` and locks it; 0 with *fd locked and still named by `path`,
// 1 when the name moved on meanwhile (try again), -1 with errno.
int open_locked(file_ops *ops, const char *path, int flags, mode_t mode, bool exclusive,
                int lock_wait, int *fd) {
    *fd = ops->open(ops, path, flags, mode);
    if (*fd < 0) return -1;
    int named = -1;
    if (take_lock(ops, *fd, exclusive, lock_wait) == 0) named = still_named(ops, *fd, path);
    if (named == 1) return 0;
    close_quietly(ops, *fd);
    *fd = -1;
    return named == 0 ? 1 : -1;
}

// Rolls back a crashed run as a reader may: through a read-write descriptor
// of its own under the exclusive lock. 0 (the caller starts again), or -1.
int recover_for_reader(file_ops *ops, const char *path, int lock_wait) {
    int fd;
    for (int round = 0; round < MAX_OPEN_ROUNDS; round++) {
        int rc = open_locked(ops, path, O_RDWR, 0, true, lock_wait, &fd);
        if (rc < 0) return -1;
        if (rc > 0) continue;
        rc = journal_recover(ops, path, fd);
        close_quietly(ops, fd);
        return rc;
    }
    return errno = EAGAIN, -1;
}

char *copy_string(const char *s) {
    size_t n = std::strlen(s) + 1;
    char *c = static_cast<char *>(std::malloc(n));
    if (c != nullptr) std::memcpy(c, s, n);
    return c;
}

// The directory part of `path`, as a new string ("." for a bare name).
char *directory_of(const char *path) {
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr) return copy_string(".");
    size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
    char *d = static_cast<char *>(std::malloc(n + 1));
    if (d == nullptr) return nullptr;
    std::memcpy(d, path, n);
    d[n] = '\0';
    return d;
}

// `path` followed by ".XXXXXX", for mkstemp or for a unique link name.
char *temp_name_for(const char *path) {
    size_t n = std::strlen(path);
    char *t = static_cast<char *>(std::malloc(n + 8));
    if (t == nullptr) return nullptr;
    std::memcpy(t, path, n);
    std::memcpy(t + n, ".XXXXXX", 8);
    return t;
}

// Fills the six X of a template with random letters and digits.
void fill_template(char *name) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char r[6];
    if (getentropy(r, sizeof r) != 0) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        unsigned long v =
            static_cast<unsigned long>(ts.tv_nsec) ^ static_cast<unsigned long>(getpid());
        for (unsigned char &c : r) c = static_cast<unsigned char>(v >>= 5);
    }
    char *x = name + std::strlen(name) - 6;
    for (int i = 0; i < 6; i++) x[i] = letters[r[i] % (sizeof letters - 1)];
}

void clear(db_file *f, file_ops *ops) {
    std::memset(f, 0, sizeof *f);
    f->ops = ops;
    f->fd = -1;
    f->old_fd = -1;
}

}  // namespace

int db_file_open(db_file *f, file_ops *ops, const char *path, int flags, mode_t mode,
                 int lock_wait) {
    clear(f, ops);
    f->path = copy_string(path);
    if (f->path == nullptr) return errno = ENOMEM, -1;
    f->writable = (flags & O_ACCMODE) != O_RDONLY;
    const int open_flags = flags & ~O_TRUNC;  // truncate only under the lock
    errno = EAGAIN;                           // what is left when the rounds run out
    for (int round = 0; round < MAX_OPEN_ROUNDS; round++) {
        int fd;
        int rc = open_locked(ops, path, open_flags, mode, f->writable, lock_wait, &fd);
        if (rc < 0) break;
        if (rc > 0) continue;
        // A writer replays a crashed run's journal and also deletes one whose
        // header never became sound; a reader only looks for a sound one.
        int hot = f->writable ? 0 : journal_find(ops, path);
        if (hot < 0) {
            close_quietly(ops, fd);
            break;
        }
        if (hot > 0 && !f->writable) {
            close_quietly(ops, fd);
            if (recover_for_reader(ops, path, lock_wait) != 0) break;
            continue;
        }
        if ((f->writable && journal_recover(ops, path, fd) != 0) ||
            ((flags & O_TRUNC) && ops->ftruncate(ops, fd, 0) != 0)) {
            close_quietly(ops, fd);
            break;
        }
        f->fd = fd;
        return 0;
    }
    int saved = errno;
    std::free(f->path);
    clear(f, ops);
    errno = saved;
    return -1;
}

int db_file_create(db_file *f, file_ops *ops, const char *path, mode_t final_mode, bool exclusive,
                   int lock_wait) {
    clear(f, ops);
    f->writable = true;
    f->replacing = true;
    f->exclusive = exclusive;
    f->final_mode = final_mode;
    f->path = copy_string(path);
    char *dir = directory_of(path);
    if (f->path == nullptr || dir == nullptr) {
        std::free(dir);
        db_file_close(f);
        return errno = ENOMEM, -1;
    }
    // Step 1: the old file, locked and sound.
    struct stat st;
    if (ops->stat(ops, path, &st) == 0) {
        if (S_ISDIR(st.st_mode) || exclusive) {
            std::free(dir);
            db_file_close(f);
            return errno = S_ISDIR(st.st_mode) ? EISDIR : EEXIST, -1;
        }
        db_file old;
        if (db_file_open(&old, ops, path, O_RDWR, 0, lock_wait) != 0) {
            int saved = errno;
            std::free(dir);
            db_file_close(f);
            return errno = saved, -1;
        }
        f->old_fd = old.fd;
        std::free(old.path);
    } else if (errno != ENOENT) {
        int saved = errno;
        std::free(dir);
        db_file_close(f);
        return errno = saved, -1;
    }
    // Step 2: the new file.
#ifdef O_TMPFILE
    f->fd = ops->open(ops, dir, O_RDWR | O_TMPFILE, 0600);
#endif
    std::free(dir);
    if (f->fd < 0) {
        f->temp_path = temp_name_for(path);
        if (f->temp_path == nullptr) {
            db_file_close(f);
            return errno = ENOMEM, -1;
        }
        f->fd = ops->mkstemp(ops, f->temp_path);
        if (f->fd < 0) {
            int saved = errno;
            std::free(f->temp_path);
            f->temp_path = nullptr;
            db_file_close(f);
            return errno = saved, -1;
        }
    }
    if (ops->flock(ops, f->fd, LOCK_EX | LOCK_NB) != 0) {
        int saved = errno;
        db_file_close(f);
        return errno = saved, -1;
    }
    return 0;
}

int db_file_give_mode(db_file *f) {
    if (!f->replacing || f->mode_given) return 0;
    if (f->ops->fchmod(f->ops, f->fd, f->final_mode) != 0) return -1;
    f->mode_given = true;
    return 0;
}

int db_file_commit(db_file *f, bool synced) {
    file_ops *ops = f->ops;
    // A writer's journal made at its open is still there when the run wrote
    // nothing (a sync of changes commits it otherwise).
    if (!f->replacing) return f->jrnl != nullptr ? journal_commit(f->jrnl) : 0;
    if (f->committed) return 0;
    // Step 4 (usually done with step 3: the mode given before its fsync).
    if (!synced || !f->mode_given) {
        if (db_file_give_mode(f) != 0 || ops->fsync(ops, f->fd) != 0) return -1;
    }
    // Step 5.
    if (f->temp_path == nullptr) {
        if (f->old_fd < 0 && ops->link_fd(ops, f->fd, f->path) == 0) {
            f->committed = true;
            return fsync_parent_dir(ops, f->path);
        }
        // An exclusive create never takes over a name that appeared meanwhile.
        if (f->old_fd < 0 && (errno != EEXIST || f->exclusive)) return -1;
        char *name = temp_name_for(f->path);
        if (name == nullptr) return errno = ENOMEM, -1;
        int rc = -1;
        for (int tries = 0; tries < MAX_OPEN_ROUNDS; tries++) {
            std::memcpy(name + std::strlen(name) - 6, "XXXXXX", 6);
            fill_template(name);
            rc = ops->link_fd(ops, f->fd, name);
            if (rc == 0 || errno != EEXIST) break;
        }
        if (rc != 0) {
            std::free(name);
            return -1;
        }
        f->temp_path = name;
    }
    struct stat st;
    if (f->exclusive && ops->stat(ops, f->path, &st) == 0) return errno = EEXIST, -1;
    if (ops->rename(ops, f->temp_path, f->path) != 0) return -1;
    std::free(f->temp_path);
    f->temp_path = nullptr;
    f->committed = true;
    // Step 6.
    return fsync_parent_dir(ops, f->path);
}

int db_file_discard(db_file *f) {
    if (f->replacing) {
        if (f->temp_path != nullptr && !f->committed) {
            f->ops->unlink(f->ops, f->temp_path);
            std::free(f->temp_path);
            f->temp_path = nullptr;
        }
        return 0;
    }
    return f->jrnl != nullptr ? journal_rollback(f->jrnl) : 0;
}

int db_file_close(db_file *f) {
    file_ops *ops = f->ops;
    if (f->temp_path != nullptr && !f->committed) ops->unlink(ops, f->temp_path);
    journal_free(f->jrnl);
    // Step 7: waiters on the old file go on only once the new one is in place.
    int rc = 0;
    if (f->fd >= 0 && ops->close(ops, f->fd) != 0) rc = -1;
    close_quietly(ops, f->old_fd);
    std::free(f->temp_path);
    std::free(f->path);
    int saved = errno;
    clear(f, ops);
    errno = saved;
    return rc;
}
