// Bottom-up build of an empty tree from records given in key order.
//
// Each record is appended to the current leaf until the next one no longer
// fits; then a new leaf starts and a separator for it is appended to the level
// above, which fills the same way. The top level always lives in page 1: when
// it gains a second page, its content moves to a fresh page and page 1 becomes
// the single page of a new top level, as a root split keeps page 1. Pages come
// from the tree's allocator, so leaves follow each other in the file except
// where an overflow chain or an internal page was needed in between.
//
// Entries, overflow chains, separators (shortened by the tree's prefix
// function where a split shortens them, a big key's separator sharing its
// chain, which gets PG_PRESERVE) follow the insert path's rules, so every
// operation works on a loaded tree as on one built by puts. Only the current
// page of each level stays pinned: memory does not grow with the input.
//
// Nothing is written here beyond the pool: the pages stay dirty in it, and the
// caller's sync or close commits the tree. Between begin and finish (or
// abandon) nothing else may use the handle.
#ifndef ZELKOV_BTREE_BULK_LOAD_H
#define ZELKOV_BTREE_BULK_LOAD_H

#include "btree/btree.h"

struct bulk_loader;

// Starts a load into the tree of `db`, which must be open read-write and never
// have held a record: page 1 an empty leaf, no page beyond it, no free page, no
// record-number tree. Releases the handle's pinned page and unplaces its
// cursor. 0 with the loader in *out (the caller ends it with finish or
// abandon); -1 with errno (EINVAL for a tree that is not such a tree or a
// handle cut off by an earlier failure, ENOMEM), *out untouched.
int bulk_load_begin(db_handle *db, bulk_loader **out);

// Appends one record after those given before; records of equal keys keep the
// order given. 0 stored; 1 refused and nothing changed, because the key sorts
// before the previous one (or equals it in a tree that refuses duplicates):
// the load may go on. -1 with errno: a null item with a non-zero size
// (EINVAL), a page or chain that could not be allocated or written back, or a
// tree deeper than the search can walk (EINVAL); the tree may then be half
// built, the handle is cut off (every operation but close fails), and every
// later add fails the same way: the load can only be ended.
int bulk_load_add(bulk_loader *b, const db_item *key, const db_item *data);

// Ends the load: releases the pages the loader holds (dirty; the tree and its
// meta record count as changed from begin on, so the next sync or close writes
// them) and frees the loader. 0; or -1 with the errno of an earlier failed
// add, after doing what bulk_load_abandon does.
int bulk_load_finish(bulk_loader *b);

// Gives up a load (after a failure, or to discard it): releases the pages the
// loader holds, cuts the handle off as a failed add does, and frees the
// loader. The caller closes the handle and discards the file. Keeps errno.
void bulk_load_abandon(bulk_loader *b);

#endif
