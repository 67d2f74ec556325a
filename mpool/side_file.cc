#include "mpool/side_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "mpool/fs_util.h"

namespace {

constexpr int SIDE_FLAGS = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
// What a side file may be: no execution, no writing by group or others.
constexpr mode_t SIDE_MODE_MASK = 0644;

// Judges what `st` describes as a side file of the database `db_st`:
// REFUSED_NOTHING when it is genuine, else the reason.
open_refusal judge(const struct stat &st, const struct stat &db_st) {
    if (!S_ISREG(st.st_mode)) return REFUSED_LOG_NOT_REGULAR;
    if (st.st_uid != db_st.st_uid) return REFUSED_LOG_OWNER;
    if ((st.st_mode & 022) != 0) return REFUSED_LOG_MODE;
    if (st.st_nlink != 1) return REFUSED_LOG_LINKS;
    return REFUSED_NOTHING;
}

// Opens `path`, which lstat found as `named`, with `flags` and checks that
// the descriptor holds that very file. 0 with *fd, or -1 with errno (ESTALE
// when the name moved to another file meanwhile).
int open_named(file_ops *ops, const char *path, int flags, const struct stat &named, int *fd) {
    *fd = ops->open(ops, path, flags | SIDE_FLAGS, 0);
    if (*fd < 0) return -1;
    struct stat st;
    if (ops->fstat(ops, *fd, &st) != 0) {
        close_quietly(ops, *fd);
        return -1;
    }
    if (st.st_dev != named.st_dev || st.st_ino != named.st_ino || !S_ISREG(st.st_mode)) {
        close_quietly(ops, *fd);
        return errno = ESTALE, -1;
    }
    return 0;
}

int errno_of(open_refusal why) {
    switch (why) {
        case REFUSED_LOG_OWNER:
        case REFUSED_LOG_MODE: return EPERM;
        case REFUSED_LOG_LINKS: return EMLINK;
        default: return EINVAL;
    }
}

}  // namespace

int side_open_read(file_ops *ops, const char *path, const struct stat &db_st, int *fd,
                   open_refusal *why) {
    *fd = -1;
    *why = REFUSED_NOTHING;
    struct stat st;
    // A name longer than the file system allows holds nothing either: a
    // database whose name is near that length has no journal, or no log.
    if (ops->lstat(ops, path, &st) != 0) return errno == ENOENT || errno == ENAMETOOLONG ? 0 : -1;
    *why = judge(st, db_st);
    if (*why != REFUSED_NOTHING) return 0;
    if (open_named(ops, path, O_RDONLY, st, fd) != 0) {
        if (errno == ENOENT) return *why = REFUSED_NOTHING, 0;
        // Replaced by something else between the look and the open: what is
        // there now was not judged, so nothing is read.
        if (errno == ESTALE || errno == ELOOP) return *why = REFUSED_LOG_NOT_REGULAR, 0;
        *why = REFUSED_LOG_UNREADABLE;
        return -1;
    }
    return 1;
}

int side_open_write(file_ops *ops, const char *path, const struct stat &db_st, int *fd,
                    bool *created, open_refusal *why) {
    *fd = -1;
    *created = false;
    *why = REFUSED_NOTHING;
    const mode_t mode = db_st.st_mode & SIDE_MODE_MASK;
    for (int tries = 0; tries < 8; tries++) {
        struct stat st;
        if (ops->lstat(ops, path, &st) != 0) {
            if (errno != ENOENT) return -1;
            *fd = ops->open(ops, path, O_RDWR | O_CREAT | O_EXCL | SIDE_FLAGS, mode);
            if (*fd < 0) {
                if (errno == EEXIST) continue;  // made by another run meanwhile
                return -1;
            }
            if (ops->fstat(ops, *fd, &st) != 0) {
                close_quietly(ops, *fd);
                ops->unlink(ops, path);
                return -1;
            }
            // Only the database's owner may own its log; root gives it away.
            if (st.st_uid != db_st.st_uid &&
                (geteuid() != 0 || ops->fchown(ops, *fd, db_st.st_uid, db_st.st_gid) != 0)) {
                close_quietly(ops, *fd);
                ops->unlink(ops, path);
                *fd = -1;
                *why = REFUSED_LOG_OWNER;
                return errno = EPERM, -1;
            }
            // The umask may have taken bits the database's readers need.
            if ((st.st_mode & 07777) != mode && ops->fchmod(ops, *fd, mode) != 0) {
                close_quietly(ops, *fd);
                ops->unlink(ops, path);
                *fd = -1;
                return -1;
            }
            *created = true;
            return 0;
        }
        *why = judge(st, db_st);
        if (*why != REFUSED_NOTHING) return errno = errno_of(*why), -1;
        if (open_named(ops, path, O_RDWR, st, fd) != 0) {
            if (errno == ENOENT || errno == ESTALE) continue;
            return -1;
        }
        // The log takes the database's permission (without write or execute
        // for others): no one reads through it more than the database, and
        // whoever may read the database can tell whether it holds a run.
        if ((st.st_mode & 07777) != mode && ops->fchmod(ops, *fd, mode) != 0) {
            close_quietly(ops, *fd);
            return -1;
        }
        return 0;
    }
    return errno = EAGAIN, -1;
}
