// The file-operations table that calls the operating system directly.
#include "mpool/file_ops.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

int posix_open(file_ops *, const char *path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}

int posix_close(file_ops *, int fd) { return ::close(fd); }

ssize_t posix_pread(file_ops *, int fd, void *buf, size_t count, off_t offset) {
    return ::pread(fd, buf, count, offset);
}

ssize_t posix_pwrite(file_ops *, int fd, const void *buf, size_t count, off_t offset) {
    return ::pwrite(fd, buf, count, offset);
}

int posix_fsync(file_ops *, int fd) { return ::fsync(fd); }

int posix_fstat(file_ops *, int fd, struct stat *st) { return ::fstat(fd, st); }

int posix_mkstemp(file_ops *, char *path_template) { return ::mkstemp(path_template); }

int posix_unlink(file_ops *, const char *path) { return ::unlink(path); }

file_ops posix_table = {posix_open,  posix_close, posix_pread,   posix_pwrite,
                        posix_fsync, posix_fstat, posix_mkstemp, posix_unlink};

}  // namespace

file_ops *posix_file_ops() { return &posix_table; }
