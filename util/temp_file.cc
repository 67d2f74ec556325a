/*
 * Picks the directory for a run's temporary files, opens each file so no name is left behind, and
 * ends the process with a message when that or a later write fails. Every failure path goes
 * through stop_if_full first, so a full disk or quota always gets its own message.
 */
#include "util/temp_file.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "mpool/file_ops.h"
#include "util/diagnostics.h"

namespace {

// A full disk (no block, inode or quota left) ends the run with the one
// message that says so.
void stop_if_full(const char *dir, int err) {
    if (err == ENOSPC || err == EDQUOT)
        fatal_error("no space left for temporary files in '%s'.", dir);
}

}  // namespace

char *temp_dir_for(const char *database) {
    const char *tmpdir = std::getenv("TMPDIR");
    const char *from = tmpdir;
    size_t n = tmpdir != nullptr ? std::strlen(tmpdir) : 0;
    if (n == 0) {
        const char *slash = std::strrchr(database, '/');
        from = slash != nullptr ? database : ".";
        // "data/x.db" gives "data" (n 4); "/x.db" gives "/"; "x.db" gives ".".
        n = slash == nullptr ? 1 : slash == database ? 1 : static_cast<size_t>(slash - database);
    }
    auto *dir = static_cast<char *>(std::malloc(n + 1));
    if (dir == nullptr) report_out_of_memory();
    std::memcpy(dir, from, n);
    dir[n] = '\0';
    return dir;
}

int open_temp_file(file_ops *ops, const char *dir) {
    if (ops == nullptr) ops = posix_file_ops();
#ifdef O_TMPFILE
    int fd = ops->open(ops, dir, O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // Any other failure falls through to the named file below.
    stop_if_full(dir, errno);
#else
    int fd = -1;
#endif
    // No unnamed files here: a unique name, gone again before any signal that
    // could end the process is let through.
    static constexpr char pattern[] = "/zelkov-temp.XXXXXX";
    const size_t n = std::strlen(dir);
    // sizeof pattern counts its NUL, so the copy terminates the name.
    auto *name = static_cast<char *>(std::malloc(n + sizeof pattern));
    if (name == nullptr) report_out_of_memory();
    std::memcpy(name, dir, n);
    std::memcpy(name + n, pattern, sizeof pattern);
    sigset_t all, old;
    sigfillset(&all);
    // No signal can end the process between the name's creation and its removal.
    sigprocmask(SIG_SETMASK, &all, &old);
    fd = ops->mkstemp(ops, name);
    // A name that cannot be removed makes this a failed create.
    if (fd >= 0 && ops->unlink(ops, name) != 0) {
        ops->close(ops, fd);
        fd = -1;
    }
    // Taken before sigprocmask and free can change errno.
    const int err = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    std::free(name);
    if (fd < 0) {
        stop_if_full(dir, err);
        fatal_error("cannot create a temporary file in '%s'.", dir);
    }
    return fd;
}

void temp_write_failed(const char *dir, int err) {
    stop_if_full(dir, err);
    fatal_error("cannot write to a temporary file in '%s'.", dir);
}
