// The fault-injecting file table: each slot checks its setting, then calls the
// plain table.
#include "tests/support/fault_file_ops.h"

#include <cstddef>
#include <type_traits>

namespace {

static_assert(std::is_standard_layout_v<fault_file_ops>);
static_assert(offsetof(fault_file_ops, ops) == 0);

fault_file_ops *state_of(file_ops *ops) { return reinterpret_cast<fault_file_ops *>(ops); }

file_ops *sys() { return posix_file_ops(); }

int fault_open(file_ops *ops, const char *path, int flags, mode_t mode) {
    fault_file_ops *f = state_of(ops);
    if (f->fail_open) {
        errno = f->open_errno;
        return -1;
    }
    return sys()->open(sys(), path, flags, mode);
}

// True when the settings apply to calls on `fd`.
bool watched(const fault_file_ops *f, int fd) { return f->only_fd < 0 || f->only_fd == fd; }

ssize_t fault_pread(file_ops *ops, int fd, void *buf, size_t count, off_t offset) {
    fault_file_ops *f = state_of(ops);
    if (!watched(f, fd)) return sys()->pread(sys(), fd, buf, count, offset);
    uint64_t n = ++f->preads;
    if (n == f->fail_pread_at) {
        errno = f->pread_errno;
        return -1;
    }
    if (n == f->short_pread_at) count /= 2;
    return sys()->pread(sys(), fd, buf, count, offset);
}

ssize_t fault_pwrite(file_ops *ops, int fd, const void *buf, size_t count, off_t offset) {
    fault_file_ops *f = state_of(ops);
    if (!watched(f, fd)) return sys()->pwrite(sys(), fd, buf, count, offset);
    uint64_t n = ++f->pwrites;
    if (f->fail_pwrite_at != 0 &&
        (n == f->fail_pwrite_at || (f->fail_later_pwrites && n > f->fail_pwrite_at))) {
        errno = f->pwrite_errno;
        return -1;
    }
    return sys()->pwrite(sys(), fd, buf, count, offset);
}

int fault_fsync(file_ops *ops, int fd) {
    fault_file_ops *f = state_of(ops);
    if (!watched(f, fd)) return sys()->fsync(sys(), fd);
    ++f->fsyncs;
    if (f->fail_fsync) {
        errno = f->fsync_errno;
        return -1;
    }
    return sys()->fsync(sys(), fd);
}

int fault_fstat(file_ops *ops, int fd, struct stat *st) {
    fault_file_ops *f = state_of(ops);
    if (f->fail_fstat) {
        errno = f->fstat_errno;
        return -1;
    }
    int rc = sys()->fstat(sys(), fd, st);
    if (rc == 0 && f->fake_size >= 0) st->st_size = f->fake_size;
    return rc;
}

}  // namespace

fault_file_ops::fault_file_ops() : ops(*posix_file_ops()) {
    // The calls not replaced here go straight to the system.
    ops.open = fault_open;
    ops.pread = fault_pread;
    ops.pwrite = fault_pwrite;
    ops.fsync = fault_fsync;
    ops.fstat = fault_fstat;
    // Single calls only, so the Nth pread or pwrite is the Nth page moved.
    ops.preadv = nullptr;
    ops.pwritev = nullptr;
}
