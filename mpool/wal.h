// Redo log: the pages a writing run changes go to NAME-wal, never to the
// database, until the run commits; then they are copied into the database.
// A run cut off before its commit record is durable leaves the database as it
// was; one cut off after it is copied again by the next open. The protocol is
// listed atop wal.cc.
//
// The log is one file beside the database that stays there between runs (its
// name then needs no new directory fsync while the directory does not
// change), holding the header of the last run and no commit record; after a
// small run, also its frames, of no more use (see wal.cc, run step 5). All
// integers are little-endian, whatever the host or the database's byte order.
//
// Header (sector 0, WAL_HEADER_SIZE bytes, the rest zero):
//
//   Offset  Size  Field       Meaning
//   0       8     magic       "zelkov-w"
//   8       4     version     1
//   12      4     page_size   the database's page size (512..65536, even)
//   16      4     salt        random per run; seeds every checksum of the run
//   20      4     flags       0 (an earlier build set 1 here; nothing reads it)
//   24      8     db_dev      device of the database file the run changes
//   32      8     db_ino      inode of that file
//   40      8     base_size   the database's size in bytes when the run began
//   48      16    base_head   wal_hash (seed 0) of each of its first two pages,
//                             the meta page and the root, when the run began
//                             (of the bytes there were of one cut short)
//   64      4     checksum    of bytes 0..63
//   68      8     dir_sec     the stamp (change time) of the log's directory
//   76      8     dir_nsec      just before a writer's fsync of it made the
//                               log's name durable; 0, 0: not known. While
//                               the directory keeps it, a run needs no fsync
//                               of it; a log copied back (from a backup) lies
//                               in a directory whose stamp has moved on
//   84      4     dir_check   of bytes 68..83 (an older build left zeros)
//
// Commit record (sector 1, at WAL_HEADER_SIZE, WAL_COMMIT_SIZE bytes):
//
//   Offset  Size  Field        Meaning
//   0       8     magic        "zelkov-c"
//   8       4     salt         the header's
//   12      4     frame_count  frames of the run, from WAL_FRAMES_OFFSET on
//   16      4     page_count   pages of the database after the run
//   20      4     checksum     of bytes 0..19, seeded with the salt
//
// Frame (WAL_FRAME_HEADER + page_size bytes), frame i at WAL_FRAMES_OFFSET +
// i * (WAL_FRAME_HEADER + page_size):
//
//   Offset  Size       Field     Meaning
//   0       4          page_no   the database page the image is for
//   4       4          checksum  of the page number and image, seeded with the salt
//   8       page_size  image     the page as the database is to hold it
//
// A checksum is the low 32 bits of wal_hash(salt << 32 | tag, bytes), the tag
// a frame's page number, 0 for the header and the commit record.
//
// Every frame is checked on its own: a frame left by another run, or torn,
// fails its checksum, since the salt is new with every run and the commit
// fsync makes every frame of the run durable with the record.
//
// A log is copied only when its header, its commit record and every frame
// check out, it names the database by device and inode, each of the
// database's first two pages is as it was when the run began (base_head over
// the bytes it had then; past that old end of the file, zeros or its frame's
// bytes) or as the run leaves it (the page's frame), but for at most one that
// has a frame and holds one of the file's 512-byte sectors as the frame has
// it, not all zeros (a copy cut short may have torn it), no frame names a
// page twice or a page at or past page_count, page_count is no more than the
// larger of the database's pages when the run began and the highest frame's
// page + 1 (nothing for a run without frames), no frame's page lies
// frame_count or more pages past those old pages (each new page of a run has
// a frame), and the database is at least base_size bytes long.
#ifndef ZELKOV_MPOOL_WAL_H
#define ZELKOV_MPOOL_WAL_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "mpool/file_ops.h"
#include "mpool/fs_util.h"

constexpr unsigned WAL_HEADER_SIZE = 512;
constexpr unsigned WAL_COMMIT_SIZE = 512;
constexpr unsigned WAL_FRAMES_OFFSET = WAL_HEADER_SIZE + WAL_COMMIT_SIZE;
constexpr unsigned WAL_FRAME_HEADER = 8;
constexpr char WAL_SUFFIX[] = "-wal";

// A 64-bit hash of `n` bytes seeded with `seed`: every byte and its position
// count. The log's checksums are its low 32 bits.
uint64_t wal_hash(uint64_t seed, const uint8_t *p, size_t n);

// What a look at a log finds (wal_peek).
enum wal_state : int {
    WAL_EMPTY,      // no run in it, or a run that never committed
    WAL_COMMITTED,  // a committed run of this database, to be copied
    WAL_FOREIGN,    // a committed run of another database: never copied
    WAL_UNKNOWN,    // not a log of this format (another build's, or no log at
                    // all): never copied, never overwritten
};

// Reads the header and commit record of the log open as `wal_fd` and judges
// them against the database `db_st` describes; the frames are not read. A
// committed run is one whose header and commit record are whole and agree.
// *durable_at (may be null) gets the directory stamp a sound header records
// ({0, 0} when none). The state, or -1 with errno when the log cannot be read.
int wal_peek(file_ops *ops, int wal_fd, const struct stat &db_st, dir_stamp *durable_at);

// Makes the log open as `wal_fd` hold no run, whatever it held: a fresh
// header for the database open as `db_fd` with pages of `page_size` bytes,
// recording `durable_at` (the directory's stamp taken just before the fsync
// that made the log's name durable, or {0, 0}), and nothing after it. No
// fsync. 0, or -1 with errno.
int wal_reset(file_ops *ops, int wal_fd, int db_fd, uint32_t page_size,
              const dir_stamp &durable_at);

// Copies a committed run of the log open as `wal_fd` into the database open
// read-write as `db_fd`, under the exclusive locks of both, after checking
// everything listed atop this file; then retires the log (a run that does not
// check out is never copied, and retired all the same: it can never be).
// 0, with *copied telling whether anything was copied, or -1 with errno (the
// log then stays for the next open).
int wal_recover(file_ops *ops, int wal_fd, int db_fd, bool *copied);

// The log of a writer: the frames of its running run and their index.
struct wal;

// Prepares the log open read-write as `wal_fd` for the runs of a writer on
// the database open as `db_fd` with pages of `page_size` bytes (descriptors
// stay the caller's; `wal_path` is kept for the directory fsync). The file
// must hold no committed run (wal_peek). `durable_at` is the directory stamp
// its header records ({0, 0} for a log this open made).
// Returns the log, or null with errno (ENOMEM).
wal *wal_new(file_ops *ops, const char *wal_path, int wal_fd, int db_fd, uint32_t page_size,
             const dir_stamp &durable_at);

// Frees the record; the file stays as it is.
void wal_free(wal *w);

// Writes the `n` pages `images[i]` (database order of bytes) for pages
// `page_nos[i]` as frames of the running run: a page already in the log
// overwrites its own frame, a new one takes the next frame. Starts the run
// (its header) with the first frame. 0, or -1 with errno (frames written
// before count; the run can only be abandoned or retried).
int wal_write(wal *w, const uint32_t *page_nos, const uint8_t *const *images, uint32_t n);

// True when page `page_no` has a frame in the running run.
bool wal_holds(const wal *w, uint32_t page_no);

// Reads the image of page `page_no` back from its frame (which must exist)
// into `buf`. 0, or -1 with errno (EIO for a frame cut short).
int wal_read(wal *w, uint32_t page_no, uint8_t *buf);

// Frames in the running run.
uint32_t wal_frame_count(const wal *w);

// The commit: writes the commit record for a database of `page_count` pages
// after the run, fsyncs the log and then its directory, unless the directory
// still has the stamp recorded at an earlier fsync of it. 0: the run is
// committed and the log's name durable; or -1 with errno: it is not, and may
// only be abandoned (wal_abandon).
int wal_commit(wal *w, uint32_t page_count);

// After the commit, under the database's exclusive lock: copies every frame
// into the database in file order (adjacent pages in one call), extends it to
// the run's page count and fsyncs it, then retires the log, which is ready
// for the next run. 0, or -1 with errno: the run stays committed in the log
// and the next open copies it; this writer can neither read frames nor start
// another run.
int wal_copy(wal *w);

// Throws away a run that did not commit: the frames are forgotten and the
// file cut back to its header (and fsynced, when a commit record whose fsync
// failed went to it). A committed run is left as it is: the next open copies
// it. 0, or -1 with errno (the next writer resets the file anyway).
int wal_abandon(wal *w);

#endif
