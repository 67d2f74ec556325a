// An in-memory file system behind the file-operations table, for crash tests.
//
// It keeps, for every file, the bytes a reader sees now and the bytes a disk
// is sure to hold (what the last fsync wrote), with the writes and truncates
// in between kept in order; for every directory, the entries made durable by
// its last fsync and the entry changes since. A test runs a workload through
// `table()`, may stop the machine at any numbered call, and then asks for
// `crash_image()`: a new file system holding what a disk could hold after a
// power cut at that moment, which the engine can reopen.
//
// Paths are plain text: a file's directory is the text before its last '/'
// ("." when there is none, "/" for "/name"); no "..", "." or "//" is resolved
// and there are no symbolic links. Directories exist only when the test
// declares them (`add_dir`); they cannot be created, renamed or removed
// through the table. Permission checks look at the owner bits only, as for an
// ordinary user: a write open needs the owner-write bit of the file, a read
// open the owner-read bit, and a change of names the owner-write bit of the
// directory. No umask is applied. Descriptors are numbers from 100 up, the
// lowest free one first, so they never name a real open file.
//
// One thread at a time: a blocking lock request that conflicts cannot wait
// for anyone, so it fails with EDEADLK.
#ifndef ZELKOV_TESTS_SUPPORT_MEM_FS_H
#define ZELKOV_TESTS_SUPPORT_MEM_FS_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mpool/file_ops.h"

// The slots of the table, for counting calls and injecting faults.
enum class mem_fs_call {
    open,
    close,
    pread,
    pwrite,
    fsync,
    fstat,
    mkstemp,
    unlink,
    stat,
    ftruncate,
    rename,
    fchmod,
    link_fd,
    flock,
    lstat,
    fchown,
    readlink,
};
constexpr int MEM_FS_CALL_KINDS = 17;

// What `crash_image` keeps of the changes not yet made durable.
enum class mem_fs_crash {
    drop_all_pending,  // nothing: only what fsync made durable
    keep_all_pending,  // everything, as if the system had written it all back
    random,            // a choice per change, drawn from the seed
};

// One call through the table, as the log keeps it.
struct mem_fs_call_record {
    uint64_t index;  // the call's number, counting from 1
    mem_fs_call kind;
    int fd;            // the descriptor given, or -1
    std::string path;  // the path given (the first one of a rename), or ""
    int64_t result;    // what the call returned
    int error;         // errno when the result is -1, else 0
};

struct mem_fs_state;

struct mem_fs {
    file_ops ops;  // first, so the slots can find the record again
    mem_fs_state *state;

    // An empty file system: no directories, no files, nothing pending.
    mem_fs();
    ~mem_fs();
    mem_fs(const mem_fs &) = delete;
    mem_fs &operator=(const mem_fs &) = delete;

    // The table to pass wherever a `file_ops *` is taken; valid while this
    // record lives.
    file_ops *table() { return &ops; }

    // --- Setting up and looking from outside the table (never counted,
    // never failed, never stopped) ---

    // Declares the empty directory `path`, durable at once. Its parent need
    // not exist. 0, or -1 with EEXIST when the path names a directory or file.
    int add_dir(const std::string &path, mode_t mode = 0755);
    // Makes `path` a file holding `bytes`, durable at once with its name (an
    // existing file keeps its inode and mode and loses its pending changes;
    // the directory's pending changes become durable with the name). 0, or -1
    // with errno: ENOENT/ENOTDIR when the directory is missing,
    // EISDIR when the path is a directory.
    int put_file(const std::string &path, const std::string &bytes, mode_t mode = 0644);
    // The current bytes of the file named `path`; nothing when no file has
    // that name now.
    std::optional<std::string> contents(const std::string &path) const;
    // The bytes the disk is sure to hold for the file named `path` (as of
    // its last fsync); nothing when no file has that name now.
    std::optional<std::string> durable_contents(const std::string &path) const;
    // The names (without the directory) in directory `dir` now, sorted;
    // empty when the directory is not declared.
    std::vector<std::string> list(const std::string &dir) const;
    // Whether `path` names a file or a declared directory now.
    bool exists(const std::string &path) const;
    // Descriptors open now (a workload that closed everything leaves 0).
    size_t open_descriptors() const;
    // The st_blksize that stat and fstat report (4096 until set).
    void set_block_size(blksize_t size);

    // --- Power cut and crash images ---

    // From call number `n` on (counting from 1; 0 never), every call fails
    // with EIO and changes nothing: the machine is gone. Calls keep their
    // numbers and go into the log.
    void stop_at(uint64_t n);
    // Whether a call has met the stop (still true after clear_faults).
    bool stopped() const;
    // A new file system holding what a disk could hold after a power cut now;
    // the caller owns it. Every directory keeps its durable entries plus a
    // prefix of its pending changes; every file with a name there keeps its
    // durable bytes plus, for each pending write in order, nothing, all of it,
    // or a subset of its 512-byte sectors (counted from the start of the
    // file; a file grows to the end of the last sector kept), and each pending
    // truncate or not. `drop_all_pending` keeps no pending change,
    // `keep_all_pending` every one whole; `random` draws from `seed` the
    // prefix length (evenly), for each write dropped, whole or torn (evenly)
    // and each sector of a torn one, and for each truncate kept or not (even
    // chances): the same seed on the same state gives the same image. Files
    // left without a name vanish; the others keep their inode numbers and
    // modes. The image has no open descriptors, nothing pending, no faults,
    // an empty log and this one's block size.
    std::unique_ptr<mem_fs> crash_image(uint64_t seed, mem_fs_crash mode) const;

    // --- Call log, counters and faults ---

    // Calls made so far, in all and of one kind, failed ones included.
    uint64_t calls() const;
    uint64_t calls(mem_fs_call kind) const;
    // Every call made so far, in order.
    const std::vector<mem_fs_call_record> &log() const;
    // The numbers of the fsync calls made so far, in order: stop_at(i) cuts
    // the power just before fsync number i, stop_at(i + 1) just after it.
    std::vector<uint64_t> fsync_calls() const;
    // Call number `nth` (counting from 1) of `kind` fails with `error` and
    // changes nothing; so does every later one of that kind when
    // `later_too`. Several such faults may be set at once.
    void fail_call(mem_fs_call kind, uint64_t nth, int error, bool later_too = false);
    // pwrite number `nth` (counting from 1) writes only the first half of its
    // bytes (rounded down) and returns that count.
    void short_pwrite_at(uint64_t nth);
    // The bytes all files with a name or an open descriptor may hold together;
    // a pwrite that would grow them past it fails with ENOSPC and writes
    // nothing. UINT64_MAX (the start) for no limit.
    void set_capacity(uint64_t bytes);
    // Forgets the faults, the short write, the capacity and the stop set
    // before; counters and log stay.
    void clear_faults();
};

// The number of the first pwrite, after some fsync, to a descriptor opened on
// `path` in the call log `log` (a run's first write into its database after
// its commit), or 0 when there is none.
uint64_t first_write_after_fsync(const std::vector<mem_fs_call_record> &log,
                                 const std::string &path);

// How the slots behave, where the system leaves a choice:
// - open takes O_RDONLY, O_WRONLY, O_RDWR, O_CREAT, O_EXCL, O_TRUNC,
//   O_DIRECTORY and O_TMPFILE (the path names a directory; the file has no
//   name until link_fd, or never with O_EXCL); O_CLOEXEC, O_NONBLOCK,
//   O_NOCTTY, O_NOFOLLOW and O_LARGEFILE change nothing; any other flag
//   fails with EINVAL, as the model has no meaning for it. O_TRUNC empties
//   the file whatever the access mode, as the system does.
// - pwrite and ftruncate change what readers see at once and are pending
//   until an fsync of the file; fsync of a directory descriptor makes the
//   directory's entry changes (create, link_fd, unlink, rename) durable.
//   fsync of a file does not make its name durable. A failed fsync (an
//   injected fault) changes nothing. Files stay below 1 GiB: a write or
//   truncate past that fails with EFBIG.
// - fchmod changes the mode, durable at once (crash images keep it); fchown
//   succeeds when the owner does not change (there is one user), else EPERM.
// - lstat is stat (there are no symbolic links); readlink fails with EINVAL.
// - rename within one directory replaces the target in one step; between two
//   directories it fails with EXDEV, as each directory's changes are made
//   durable on their own here. Renaming or unlinking a directory fails
//   (EBUSY, EISDIR).
// - flock locks belong to a descriptor; closing it drops them. Changing a
//   held lock first drops it, as the system does, so a refused change leaves
//   the descriptor without a lock. A refused request fails with EWOULDBLOCK
//   under LOCK_NB, else with EDEADLK.
// - link_fd adds a name to a file that has one, or to an O_TMPFILE file
//   (opened without O_EXCL) never named yet; ENOENT for any other file
//   without a name, EPERM for a directory.
// - mkstemp creates the file with mode 0600 and names drawn from a counter,
//   so runs repeat; EINVAL when the template does not end in "XXXXXX".

#endif
