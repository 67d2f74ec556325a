// Rollback journal: keeps the original image of every page a run overwrites,
// so that a run that does not reach its commit leaves no trace in the file.
//
// The journal is the file NAME-journal beside the database NAME. It exists
// only while a writer's run is open (empty until its first write) and not yet
// committed or rolled back; the protocol is listed atop journal.cc. All of its integers are
// little-endian, whatever the host or the database's byte order, so a journal left by a crash can
// be replayed on any host.
//
// Header (JOURNAL_HEADER_SIZE = 512 bytes, the rest zero):
//
//   Offset  Size  Field        Meaning
//   0       8     magic        "zelkov-j"
//   8       4     version      1
//   12      4     page_size    the database's page size
//   16      4     orig_pages   pages of the database when the run began
//   20      4     salt         random per journal; seeds every checksum in it
//   24      8     orig_size    the database's size in bytes when the run began
//   32      4     checksum     of bytes 0..31, seeded with the salt
//
// Record (8 + page_size bytes), one per page, from offset 512 on:
//
//   Offset  Size       Field     Meaning
//   0       4          page_no   the database page the image belongs to
//   4       4          checksum  of page_no and the image, seeded with the salt
//   8       page_size  image     the page's bytes as the file held them
//
// A record whose checksum does not hold (torn by a crash, or left over from
// another journal) is never copied back.
#ifndef ZELKOV_MPOOL_JOURNAL_H
#define ZELKOV_MPOOL_JOURNAL_H

#include <cstddef>
#include <cstdint>

#include "mpool/file_ops.h"

constexpr unsigned JOURNAL_HEADER_SIZE = 512;
constexpr unsigned JOURNAL_RECORD_HEADER = 8;
constexpr char JOURNAL_SUFFIX[] = "-journal";

struct journal;

// Prepares the journal of a run on the database `db_path`, open read-write as
// `db_fd` (both stay the caller's) with pages of `page_size` bytes. Nothing is
// created until journal_begin or the first journal_protect. Returns the
// journal, or null with errno (ENOMEM).
journal *journal_new(file_ops *ops, const char *db_path, int db_fd, uint32_t page_size);

// Creates the run's journal file now, empty (the first journal_protect
// writes it), so that a writer that cannot keep a journal (a directory it may
// not write to) is refused at its open rather than at its first write. 0
// (also when the file is there already), or -1 with errno and nothing left.
int journal_begin(journal *j);

// Call before writing anything to the database file. Creates the journal if
// the run has none yet and makes its header and directory entry durable, then
// saves the original image of each of the `n` pages that existed when the run
// began and is not saved yet, and makes them durable with one fsync. After 0,
// the pages may be overwritten in the database. -1 with errno (EIO after a
// failed commit); the database must then not be written.
int journal_protect(journal *j, const uint32_t *pages, size_t n);

// True when page `page_no` still needs saving before it may be overwritten.
bool journal_needs(const journal *j, uint32_t page_no);

// The commit: call after the database's pages are written and fsynced.
// Deletes the journal and makes that durable; the next write starts a new run
// on the file as it now stands. 0 (also when the run wrote nothing), or -1
// with errno: the run is not committed, and may be committed again or rolled
// back (journal_protect refuses until then); a crash now rolls it back or
// finds it committed.
int journal_commit(journal *j);

// Undoes the run: copies every saved image back, cuts the file to its size at
// the start of the run, fsyncs it and deletes the journal. The pool's dirty
// pages must be thrown away, not written. 0, or -1 with errno (the journal is
// then left for the next open to replay).
int journal_rollback(journal *j);

// Frees the journal record; the file, if any, stays as it is.
void journal_free(journal *j);

// Looks for a journal beside `db_path` left by a run that did not finish. The
// caller holds the database's lock, so no live run owns it. 1 when a journal
// with a sound header is there, 0 when there is none or its header is not
// sound (the database was never written under it), -1 with errno when it
// cannot be read.
int journal_find(file_ops *ops, const char *db_path);

// Replays the journal beside `db_path`, if there is one, onto the database open
// read-write as `db_fd`, under its exclusive lock: every record whose
// checksum holds is copied back, the file is cut to its original size and
// fsynced, and the journal is deleted (durably). A journal whose header is not
// sound is deleted only. 0, or -1 with errno (the journal then stays).
int journal_recover(file_ops *ops, const char *db_path, int db_fd);

// The directory that holds `path` ("." for a bare name), fsynced through the
// table so a create, rename or unlink in it is durable. 0, or -1 with errno.
int fsync_parent_dir(file_ops *ops, const char *path);

#endif
