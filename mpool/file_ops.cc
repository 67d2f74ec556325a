// The file-operations table that calls the operating system directly.
#include "mpool/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Each slot ignores its table argument, because the direct calls keep no state.
int posix_open(file_ops *, const char *path, int flags, mode_t mode) {
    // O_CLOEXEC is added to every open, so no descriptor survives an exec; the caller's other
    // flags pass through unchanged.
    return ::open(path, flags | O_CLOEXEC, mode);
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

int posix_stat(file_ops *, const char *path, struct stat *st) { return ::stat(path, st); }

int posix_ftruncate(file_ops *, int fd, off_t length) { return ::ftruncate(fd, length); }

int posix_rename(file_ops *, const char *from, const char *to) { return ::rename(from, to); }

int posix_fchmod(file_ops *, int fd, mode_t mode) { return ::fchmod(fd, mode); }

// linkat with AT_EMPTY_PATH needs a privilege; the descriptor's entry under
// /proc does not.
int posix_link_fd(file_ops *, int fd, const char *path) {
    // 64 bytes hold "/proc/self/fd/" followed by any int.
    char proc_path[64];
    snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    // AT_SYMLINK_FOLLOW makes linkat follow the /proc link to the open file itself instead of
    // linking the link. This needs /proc mounted.
    return ::linkat(AT_FDCWD, proc_path, AT_FDCWD, path, AT_SYMLINK_FOLLOW);
}

int posix_flock(file_ops *, int fd, int operation) { return ::flock(fd, operation); }

ssize_t posix_preadv(file_ops *, int fd, const struct iovec *iov, int count, off_t offset) {
    return ::preadv(fd, iov, count, offset);
}

ssize_t posix_pwritev(file_ops *, int fd, const struct iovec *iov, int count, off_t offset) {
    return ::pwritev(fd, iov, count, offset);
}

int posix_lstat(file_ops *, const char *path, struct stat *st) { return ::lstat(path, st); }

int posix_fchown(file_ops *, int fd, uid_t owner, gid_t group) {
    return ::fchown(fd, owner, group);
}

ssize_t posix_readlink(file_ops *, const char *path, char *buf, size_t size) {
    return ::readlink(path, buf, size);
}

// The initializers are positional: their order must match the fields of file_ops exactly, and a
// slot added to the struct with no entry here would be left null.
file_ops posix_table = {posix_open,    posix_close,   posix_pread,   posix_pwrite,  posix_fsync,
                        posix_fstat,   posix_mkstemp, posix_unlink,  posix_stat,    posix_ftruncate,
                        posix_rename,  posix_fchmod,  posix_link_fd, posix_flock,   posix_preadv,
                        posix_pwritev, posix_lstat,   posix_fchown,  posix_readlink};

}  // namespace

// Every caller gets the same static table, so a write through this pointer would change it for all
// of them; variants copy it and change the copy.
file_ops *posix_file_ops() { return &posix_table; }
