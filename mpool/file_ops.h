// The table of file-system operations used by the engine (the pool, the open,
// the locks, the log and the commit of a replaced file).
//
// Every system call that touches a database file, its log or its
// directory goes through one of these slots, so tests can swap in a table
// that fails the Nth write, reads short, fails fsync, or keeps the files in
// memory and simulates a power cut; benchmarks can count page reads and
// writes. State for such a variant lives in a record that embeds `file_ops`
// as its first member; the slots receive the table itself and cast back to
// it. Nothing is global. A variant usually starts from a copy of
// *posix_file_ops() and replaces the slots it cares about.
#ifndef ZELKOV_MPOOL_FILE_OPS_H
#define ZELKOV_MPOOL_FILE_OPS_H

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

struct file_ops {
    // open(2) (O_TMPFILE included, where the system has it): descriptor, or -1
    // with errno.
    int (*open)(file_ops *ops, const char *path, int flags, mode_t mode);
    // close(2): 0, or -1 with errno.
    int (*close)(file_ops *ops, int fd);
    // pread(2)/pwrite(2): bytes transferred, or -1 with errno. A short count is
    // not an error here; the caller decides.
    ssize_t (*pread)(file_ops *ops, int fd, void *buf, size_t count, off_t offset);
    ssize_t (*pwrite)(file_ops *ops, int fd, const void *buf, size_t count, off_t offset);
    // fsync(2) (of a file or of a directory opened read-only) and fstat(2): 0,
    // or -1 with errno.
    int (*fsync)(file_ops *ops, int fd);
    int (*fstat)(file_ops *ops, int fd, struct stat *st);
    // mkstemp(3) on a writable template, and unlink(2).
    int (*mkstemp)(file_ops *ops, char *path_template);
    int (*unlink)(file_ops *ops, const char *path);
    // stat(2), ftruncate(2), rename(2), fchmod(2): 0, or -1 with errno.
    int (*stat)(file_ops *ops, const char *path, struct stat *st);
    int (*ftruncate)(file_ops *ops, int fd, off_t length);
    int (*rename)(file_ops *ops, const char *from, const char *to);
    int (*fchmod)(file_ops *ops, int fd, mode_t mode);
    // Gives the unnamed file `fd` (opened with O_TMPFILE) the name `path`,
    // which must not exist. 0, or -1 with errno.
    int (*link_fd)(file_ops *ops, int fd, const char *path);
    // flock(2) on the whole file: LOCK_SH, LOCK_EX or LOCK_UN, with LOCK_NB
    // not to wait. 0, or -1 with errno (EWOULDBLOCK when LOCK_NB found the
    // lock held).
    int (*flock)(file_ops *ops, int fd, int operation);
    // preadv(2)/pwritev(2): bytes transferred, or -1 with errno; a short count
    // is the caller's business. Either may be null: the pool then moves one
    // page per pread or pwrite (test tables that count or fail single calls).
    ssize_t (*preadv)(file_ops *ops, int fd, const struct iovec *iov, int count, off_t offset);
    ssize_t (*pwritev)(file_ops *ops, int fd, const struct iovec *iov, int count, off_t offset);
    // lstat(2) and fchown(2): 0, or -1 with errno.
    int (*lstat)(file_ops *ops, const char *path, struct stat *st);
    int (*fchown)(file_ops *ops, int fd, uid_t owner, gid_t group);
    // readlink(2): the length of the link's text (not terminated), or -1
    // with errno (EINVAL for a path that is no symbolic link).
    ssize_t (*readlink)(file_ops *ops, const char *path, char *buf, size_t size);
};

// The table that calls the operating system directly. Never modified.
file_ops *posix_file_ops();

#endif
