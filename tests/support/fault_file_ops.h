// A file-operations table for tests: passes every call to the system, can make
// chosen calls fail or read short, and counts page reads and writes.
//
// Pass `table()` wherever a `file_ops *` is taken. Settings may change between
// calls; counters only grow until reset.
#ifndef ZELKOV_TESTS_SUPPORT_FAULT_FILE_OPS_H
#define ZELKOV_TESTS_SUPPORT_FAULT_FILE_OPS_H

#include <cerrno>
#include <cstdint>

#include "mpool/file_ops.h"

struct fault_file_ops {
    file_ops ops;  // first, so the slots can find the record again

    // pwrite number `fail_pwrite_at` (counting from 1; 0 never) fails with
    // `pwrite_errno`, and so does every later one when `fail_later_pwrites`.
    uint64_t fail_pwrite_at = 0;
    bool fail_later_pwrites = false;
    int pwrite_errno = EIO;
    // pread number `short_pread_at` transfers only half of what was asked.
    uint64_t short_pread_at = 0;
    // pread number `fail_pread_at` fails with `pread_errno`.
    uint64_t fail_pread_at = 0;
    int pread_errno = EIO;
    // Every fsync, open or fstat fails with its error while set.
    bool fail_fsync = false;
    int fsync_errno = EIO;
    bool fail_open = false;
    int open_errno = EACCES;
    bool fail_fstat = false;
    int fstat_errno = EIO;
    // When not negative, fstat reports this file size instead of the real one.
    off_t fake_size = -1;

    // When not negative, the settings and counters of pread, pwrite and fsync
    // above and below concern only this descriptor (the database, say, and
    // not its journal); other descriptors pass straight through.
    int only_fd = -1;

    // Calls seen so far, failed ones included.
    uint64_t preads = 0;
    uint64_t pwrites = 0;
    uint64_t fsyncs = 0;

    fault_file_ops();
    file_ops *table() { return &ops; }
    void reset_counts() { preads = pwrites = fsyncs = 0; }
};

#endif
