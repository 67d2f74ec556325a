/*
 * Whole-buffer reads and writes loop over the table's pread and pwrite, moving the buffer and
 * offset on by each short count. The path helpers return strings from malloc that the caller
 * frees. The directory helpers find the parent with directory_of, then open, fsync or stat it
 * through the table. random32 falls back to the clock and process id when getentropy fails.
 */
#include "mpool/fs_util.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

int write_all(file_ops *ops, int fd, const void *p, size_t n, off_t off) {
    const auto *b = static_cast<const uint8_t *>(p);
    while (n > 0) {
        ssize_t w = ops->pwrite(ops, fd, b, n, off);
        if (w < 0) return -1;
        // A write that takes no bytes would repeat forever, so it ends the loop as EIO.
        if (w == 0) return errno = EIO, -1;
        b += w;
        n -= static_cast<size_t>(w);
        off += w;
    }
    return 0;
}

int read_all(file_ops *ops, int fd, void *p, size_t n, off_t off) {
    auto *b = static_cast<uint8_t *>(p);
    while (n > 0) {
        ssize_t r = ops->pread(ops, fd, b, n, off);
        if (r < 0) return -1;
        // A read of zero bytes is end of file: what was read stays in the buffer and the rest is
        // left as it was.
        if (r == 0) return 0;
        b += r;
        n -= static_cast<size_t>(r);
        off += r;
    }
    return 1;
}

void close_quietly(file_ops *ops, int fd) {
    if (fd < 0) return;
    // Saved so that a failing close cannot overwrite the error the caller is about to report.
    int saved = errno;
    ops->close(ops, fd);
    errno = saved;
}

char *path_with_suffix(const char *path, const char *suffix) {
    size_t n = std::strlen(path);
    size_t m = std::strlen(suffix);
    char *s = static_cast<char *>(std::malloc(n + m + 1));
    if (s == nullptr) return nullptr;
    std::memcpy(s, path, n);
    // Copying m + 1 bytes brings the suffix's terminating NUL along.
    std::memcpy(s + n, suffix, m + 1);
    return s;
}

char *directory_of(const char *path) {
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr) return strdup(".");
    // "a/b/db" gives "a/b"; "/db" has its slash at the start and gives "/"; "dir/" gives "dir".
    size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
    return strndup(path, n);
}

int open_parent_dir(file_ops *ops, const char *path) {
    // The unique_ptr frees the directory name on each return, the failed open included.
    std::unique_ptr<char, decltype(&std::free)> dir(directory_of(path), &std::free);
    if (!dir) return errno = ENOMEM, -1;
    // O_DIRECTORY makes the open fail when the name is not a directory.
    return ops->open(ops, dir.get(), O_RDONLY | O_DIRECTORY, 0);
}

int fsync_parent_dir(file_ops *ops, const char *path) {
    int fd = open_parent_dir(ops, path);
    if (fd < 0) return -1;
    int rc = ops->fsync(ops, fd);
    close_quietly(ops, fd);
    return rc;
}

int parent_dir_stamp(file_ops *ops, const char *path, dir_stamp *out) {
    std::unique_ptr<char, decltype(&std::free)> dir(directory_of(path), &std::free);
    if (!dir) return errno = ENOMEM, -1;
    struct stat st;
    if (ops->stat(ops, dir.get(), &st) != 0) return -1;
#ifdef __APPLE__
    *out = {st.st_ctimespec.tv_sec, st.st_ctimespec.tv_nsec};
#else
    *out = {st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
#endif
    return 0;
}

uint32_t random32() {
    uint32_t r = 0;
    if (getentropy(&r, sizeof r) != 0) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        // Used only when getentropy fails; these bits change with the time and the process, but
        // they are not random.
        r = static_cast<uint32_t>(ts.tv_nsec) ^ static_cast<uint32_t>(getpid()) * 2654435761u;
    }
    return r;
}
