// The table of file-system operations used by the engine (the pool and the open).
//
// Every system call that touches a database file goes through one of these
// slots, so tests can swap in a table that fails the Nth write, reads short or
// fails fsync, and benchmarks can count page reads and writes. State for such a
// variant lives in a record that embeds `file_ops` as its first member; the
// slots receive the table itself and cast back to it. Nothing is global.
#ifndef ZELKOV_MPOOL_FILE_OPS_H
#define ZELKOV_MPOOL_FILE_OPS_H

#include <sys/stat.h>
#include <sys/types.h>

struct file_ops {
    // open(2): descriptor, or -1 with errno.
    int (*open)(file_ops *ops, const char *path, int flags, mode_t mode);
    // close(2): 0, or -1 with errno.
    int (*close)(file_ops *ops, int fd);
    // pread(2)/pwrite(2): bytes transferred, or -1 with errno. A short count is
    // not an error here; the caller decides.
    ssize_t (*pread)(file_ops *ops, int fd, void *buf, size_t count, off_t offset);
    ssize_t (*pwrite)(file_ops *ops, int fd, const void *buf, size_t count, off_t offset);
    // fsync(2) and fstat(2): 0, or -1 with errno.
    int (*fsync)(file_ops *ops, int fd);
    int (*fstat)(file_ops *ops, int fd, struct stat *st);
    // mkstemp(3) on a writable template, and unlink(2).
    int (*mkstemp)(file_ops *ops, char *path_template);
    int (*unlink)(file_ops *ops, const char *path);
};

// The table that calls the operating system directly. Never modified.
file_ops *posix_file_ops();

#endif
