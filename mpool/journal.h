// Rollback journal of earlier builds: NAME-journal kept the original image of
// every page a run overwrote. Nothing writes one any more; one left by a run
// of an earlier build that crashed is rolled back once, at the next open
// (the pager decides when, under its locks, and removes it afterwards).
//
// All of its integers are little-endian, whatever the host or the
// database's byte order.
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

#include <sys/types.h>

#include "mpool/file_ops.h"

constexpr unsigned JOURNAL_HEADER_SIZE = 512;
constexpr unsigned JOURNAL_RECORD_HEADER = 8;
constexpr char JOURNAL_SUFFIX[] = "-journal";

// 1 when the journal open as `jfd` has a sound header that fits a database
// of `db_size` bytes (which a crashed run may have grown, never shrunk): the
// run may have written the database, which must be rolled back. 0 when not
// (a header never made whole: the database was not written under it), -1
// with errno when the journal cannot be read.
int journal_hot(file_ops *ops, int jfd, off_t db_size);

// Rolls the database open read-write as `db_fd` back from the hot journal
// `jfd`: every record whose checksum holds is copied back, the file is cut to
// its original size and fsynced. The caller holds the exclusive locks and
// removes the journal afterwards. 0, or -1 with errno (nothing to undo: the
// rollback can be repeated).
int journal_roll_back(file_ops *ops, int jfd, int db_fd);

#endif
