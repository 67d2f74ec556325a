// Small file-system helpers of the engine, every call through the table:
// whole-buffer positioned I/O, names beside a file, directory fsyncs, and
// little-endian fields of the engine's own side files (log, old journal).
#ifndef ZELKOV_MPOOL_FS_UTIL_H
#define ZELKOV_MPOOL_FS_UTIL_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "mpool/file_ops.h"

// Writes all `n` bytes at `off`. 0, or -1 with errno (EIO when the file stops
// taking bytes).
int write_all(file_ops *ops, int fd, const void *p, size_t n, off_t off);

// Reads `n` bytes at `off`: 1 when all were read, 0 when the file ended before
// them (the bytes read stay in the buffer), -1 with errno.
int read_all(file_ops *ops, int fd, void *p, size_t n, off_t off);

// Closes `fd` (when not negative) keeping errno.
void close_quietly(file_ops *ops, int fd);

// A new string: `path` followed by `suffix`. Null when out of memory.
char *path_with_suffix(const char *path, const char *suffix);

// A new string: the directory part of `path` ("." for a bare name, "/" for a
// name in the root). Null when out of memory.
char *directory_of(const char *path);

// Opens the directory that holds `path` for an fsync (which needs read
// permission on it). A descriptor the caller closes, or -1 with errno.
int open_parent_dir(file_ops *ops, const char *path);

// Fsyncs the directory that holds `path`, so a create, rename or unlink in
// it is durable. 0, or -1 with errno.
int fsync_parent_dir(file_ops *ops, const char *path);

// A directory's change time: every name made, removed or renamed in it moves
// it, and no program can set it back, so a directory whose stamp is as it
// was just before an fsync of it holds the names it held then, durably.
// {0, 0}: not known.
struct dir_stamp {
    int64_t sec;
    int64_t nsec;
    bool operator==(const dir_stamp &) const = default;
};

// True for a stamp some directory had (not {0, 0}).
inline bool stamp_known(const dir_stamp &s) { return s.sec != 0 || s.nsec != 0; }

// The stamp of the directory that holds `path` into *out. 0, or -1 with errno.
int parent_dir_stamp(file_ops *ops, const char *path, dir_stamp *out);

// 32 random bits (the system's entropy, else the clock and process id).
uint32_t random32();

inline void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_le64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t get_le32(const uint8_t *p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}
inline uint64_t get_le64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

#endif
