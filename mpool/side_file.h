// The files that live beside a database (its log, a rollback journal left by
// an earlier build) are read back and applied to it, so they are untrusted:
// anyone who may write the directory could plant one, and a leftover of
// another database may bear the name. These opens are the only way the
// engine reaches them.
//
// A side file is genuine when its name holds a regular file (not a symbolic
// link, FIFO, device or directory) with one name, owned by the database
// file's owner and writable by no one else. Nothing else is ever read as a
// side file, applied or written: a FIFO is never opened (it would block), a
// link never followed.
#ifndef ZELKOV_MPOOL_SIDE_FILE_H
#define ZELKOV_MPOOL_SIDE_FILE_H

#include <sys/stat.h>

#include "mpool/file_ops.h"
#include "mpool/open_params.h"

// Opens the side file `path` of the database described by `db_st` for
// reading. 1 with *fd when a genuine one is there; 0 when nothing genuine is
// (no file, a name too long to hold one, or something that is not genuine:
// *why names it, else REFUSED_NOTHING); -1 with errno when it cannot be told (the name cannot be
// looked up, or the file cannot be read: *why REFUSED_LOG_UNREADABLE).
int side_open_read(file_ops *ops, const char *path, const struct stat &db_st, int *fd,
                   open_refusal *why);

// Opens the side file `path` of the database described by `db_st` (for a
// database not yet there: the owner and mode it will have) read-write,
// creating it when missing as a new regular file (never through a link) with
// the database's owner and the database's permission without write for group
// and others (nor execute); an existing one gets that permission. 0 with *fd, and *created when
// this call made it; -1 with errno, and *why when the name holds something that is not genuine or
// the file could not be given the database's owner.
int side_open_write(file_ops *ops, const char *path, const struct stat &db_st, int *fd,
                    bool *created, open_refusal *why);

#endif
