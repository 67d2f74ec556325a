// Public interface of the B-tree access method: an ordered key/data store with
// duplicate keys in one file of fixed-size pages.
//
// Reached only through `access_open` and the operation slots of `db_handle`.
// Every operation returns 0 (success), 1 (key not found, end of scan, or key
// already present under OP_NOOVERWRITE) or -1 with errno set.
#ifndef ZELKOV_BTREE_BTREE_H
#define ZELKOV_BTREE_BTREE_H

#include <sys/types.h>
#include <cstdint>

#include "mpool/open_params.h"

struct file_ops;

// A key or data item. Items handed out by the tree point into a pinned page or
// into the tree's own buffers and stay valid only until the next call on the
// same handle.
struct db_item {
    void *data;
    uint32_t size;
};

// Operation flags.
constexpr int OP_CURSOR = 1;
constexpr int OP_FIRST = 3;
constexpr int OP_LAST = 6;
constexpr int OP_NEXT = 7;
constexpr int OP_NOOVERWRITE = 8;
constexpr int OP_PREV = 9;
constexpr int OP_SETCURSOR = 10;

// Access-method type.
constexpr int ACCESS_BTREE = 0;

// Extra open flags besides the standard access mode, O_CREAT, O_EXCL, O_TRUNC
// and O_NONBLOCK. The two high bits are accepted and ignored.
constexpr int OPEN_NOPIN = 0x20000000;

// btree_params.flags
constexpr uint32_t PARAM_ALLOW_DUPS = 0x01;
// Build a new tree in a file beside `path` and put it in place of whatever
// `path` names when the tree is closed; until then that file stays as it was.
// Needs read-write access and O_CREAT; the open's `mode` is given to the new
// file at that commit. With O_EXCL, `path` must name nothing, at the open and
// at the commit (EEXIST).
constexpr uint32_t PARAM_REPLACE = 0x02;
// Read a file whose meta record cannot be trusted (a salvage): its page size
// and byte order are `page_size` and `byte_order` here, and it is taken to
// have no free list and no meta flags. Needs read-only access and a page size.
constexpr uint32_t PARAM_LAYOUT_GIVEN = 0x04;
// With PARAM_REPLACE: a tree built by puts is copied, before its commit at
// the close, into a file where its pages lie in key order (the same pages,
// placed leaf after leaf), so a later full read moves through the file in
// order. A tree filled by a bulk load is not copied.
constexpr uint32_t PARAM_RELAYOUT = 0x08;
// The open fails with EWOULDBLOCK rather than wait for a lock; later waits
// (a commit's copy) wait as lock_wait says.
constexpr uint32_t PARAM_OPEN_WITHOUT_WAITING = 0x10;

// Byte-order codes.
constexpr int BYTE_ORDER_LITTLE = 1234;
constexpr int BYTE_ORDER_BIG = 4321;

using btree_compare_fn = int (*)(const db_item *a, const db_item *b);
using btree_prefix_fn = uint32_t (*)(const db_item *a, const db_item *b);

// Optional open parameters, read once by the open. All zeros selects the defaults.
struct btree_params {
    uint32_t flags;              // PARAM_ALLOW_DUPS: a new tree allows duplicate keys
    uint32_t cache_size;         // pool budget in bytes; 0 gives 5 pages
    int32_t max_keys_per_page;   // accepted and ignored
    int32_t min_keys_per_page;   // 0 gives 2; below 2 is refused
    uint32_t page_size;          // page size of a new tree; 0 takes the file system's
    btree_compare_fn compare;    // null: bytes as unsigned values, shorter first
    btree_prefix_fn prefix;      // null: default, only when compare is defaulted too
    int32_t byte_order;          // 1234, 4321, or 0 for the host's
    struct file_ops *fops;       // null: the plain system calls
    int32_t lock_wait;           // LOCK_WAIT_*, LOCK_HELD (mpool/open_params.h) or seconds
    lock_notice_fn lock_notice;  // told when a wait for a lock passes a second; may be null
    void *lock_notice_arg;
    // Set by a caught signal: ends a wait for a lock; may be null.
    const volatile std::sig_atomic_t *lock_stop;
    open_refusal *refusal;  // where a refused open says why errno cannot; may be null
};

// The handle of an open tree and its table of operations.
struct db_handle {
    int type;  // always ACCESS_BTREE
    // Syncs and releases everything. 0, and the handle is gone; or -1 when the
    // sync failed (nothing is released: the caller may retry or discard). A
    // descriptor that fails to close once the changes are durable is not an
    // error: a -1 would leave the caller a handle that no longer exists.
    int (*close)(db_handle *db);
    // Deletes every record with `key` (flags 0) or the record under the cursor
    // (OP_CURSOR). 0 deleted, 1 nothing to delete, -1 error.
    int (*remove)(db_handle *db, const db_item *key, int flags);
    // Exact-key fetch (flags 0): fills *data. 0 found, 1 absent, -1 error.
    int (*get)(db_handle *db, const db_item *key, db_item *data, int flags);
    // Stores a pair (flags 0, OP_CURSOR, OP_NOOVERWRITE). 0 stored, 1 present
    // under OP_NOOVERWRITE, -1 error.
    int (*put)(db_handle *db, const db_item *key, const db_item *data, int flags);
    // Positions or steps the cursor (OP_CURSOR, OP_FIRST, OP_LAST, OP_NEXT,
    // OP_PREV) and fills *key and *data. 0 found, 1 none, -1 error.
    int (*sequence)(db_handle *db, db_item *key, db_item *data, int flags);
    // Writes every change to the file (flags 0). 0, or -1.
    int (*sync)(db_handle *db, int flags);
    void *internal;  // the btree_state
    // The file descriptor, or -1 with ENOENT for a temporary tree.
    int (*get_fd)(db_handle *db);
    // Closes the tree without its changes: the file is left as the last commit
    // (sync or close) made it (the running run's log is thrown away), or for
    // a replacement the old file stays. Releases everything, also on failure.
    // 0, or -1 with errno when cleaning up failed (the next open finishes it).
    int (*discard)(db_handle *db);
};

// True when `db` was opened with PARAM_REPLACE and `path` named a file then:
// that file stays as it was unless close puts the new tree in its place.
bool btree_replaces_existing(db_handle *db);

// Opens or creates the tree in file `path` (null: an unlinked temporary file,
// read-write only). `flags` are open(2) flags plus OPEN_NOPIN; `mode` is the
// permission of a created file; `type` must be ACCESS_BTREE; `params` may be
// null. A named file is opened under its locks for the life of the handle
// (see mpool/pager.cc), and what a crashed run left is finished first; every
// change of a read-write handle goes to the file's log until the handle
// commits (sync or close), so a run that ends without its commit leaves no
// trace. Returns the handle, or null with errno (EINVAL for bad flags or
// parameters or a file that is not a database of this format; EWOULDBLOCK
// when a lock did not come within lock_wait; and the pager's errors, with
// the reason in *params->refusal where errno does not say it).
db_handle *access_open(const char *path, int flags, mode_t mode, int type,
                       const btree_params *params);

#endif
