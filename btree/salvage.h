// Recovery of the records of a damaged tree file: the engine half of the
// companion's `salvage`, which stores what is handed out here in a new file.
//
// Nothing of the file is trusted. Every page is read through the handle's
// buffer pool, whose check on reading refuses a page that is not sound in
// itself (its own number, header, slots and entries in bounds); such a page
// is unreadable. Two passes:
//  1. The walk: from the root down, depth first and left to right, every link
//     held to the verifier's bounds: a child inside the file (not the meta
//     page, not the root), a leaf or internal page (flags exactly PG_LEAF or
//     PG_INTERNAL), all leaves at one depth, at most 50 internal levels, no
//     page met twice. The records of every leaf reached are handed out, in
//     tree order. The walk is complete when it met none of these faults.
//  2. The scan: first the free list, bounded (each page inside the file, met
//     once, with prev_page 0; the list ends at the first page that breaks a
//     rule or cannot be read); then every other page the walk did not reach
//     is read, and the records of each leaf among them (flags exactly PG_LEAF)
//     are handed out, in page order. Internal pages above such leaves may be
//     lost; leaves on the free list and pages of other kinds are never used,
//     so deleted records do not come back.
// A big item is read from its chain only within bounds: as many pages as its
// size needs, each inside the file, an overflow page, met once in the chain,
// none but the last ending it. A record whose chain breaks a bound, or whose
// entry carries flags other than ENTRY_BIGKEY and ENTRY_BIGDATA, is skipped
// and counted.
//
// Memory: a byte and a 32-bit stamp per page of the file, one page copy per
// level of the walk, and the largest key and data met. Every loop is bounded
// by the number of pages, so no file makes it hang.
#ifndef ZELKOV_BTREE_SALVAGE_H
#define ZELKOV_BTREE_SALVAGE_H

#include <cstdint>

#include "btree/btree.h"

// What a salvage counted; filled as far as it went, also on failure.
struct salvage_stats {
    uint32_t page_count;   // whole pages in the file, meta page included
    uint32_t walk_leaves;  // leaves the walk read
    uint32_t scan_leaves;  // leaves the scan read
    uint32_t unreadable;   // pages refused as damaged, each counted once
    uint64_t records;      // records handed out
    uint64_t skipped;      // records left out for a damaged chain or entry
    bool walk_complete;    // the walk met no fault
};

// Where a salvage reports. Every member may be null.
struct salvage_callbacks {
    // One record, its key and data whole (big items read from their chains),
    // pointing into the salvage's memory and valid during the call only.
    // `from_scan` tells the scan's records from the walk's.
    void (*record)(void *arg, const db_item *key, const db_item *data, bool from_scan);
    // Now and then, and once at the end: pages dealt with so far, of all.
    void (*progress)(void *arg, uint32_t pages_done, uint32_t pages_total);
    void *arg;
};

// How btree_salvage_open took the page size and byte order of a file.
struct salvage_layout {
    bool from_pages;     // the meta record did not check out: the pages told them
    uint32_t page_size;  // with from_pages: the page size and byte order found
    int byte_order;
    uint32_t agreeing;  // with from_pages: pages that carry their own number under them
};

// Opens the file `path` read-only for btree_salvage, with `params` (may be
// null; the open's flags, page size and byte order are decided here). When
// the meta record checks out (the open accepts it, and page 1 carries its
// own number under its page size and byte order, or the pages tell no
// other), this is the usual open. Otherwise the page size and byte order are
// those under which most pages in the first 4 MiB of the file carry their own
// number (more than half of them, and the most such pages), every accepted
// page size and both orders tried, and the tree is
// opened with them (PARAM_LAYOUT_GIVEN): it then has no free list, but the
// tree only ever frees empty leaves, so the scan brings back no deleted
// record. *layout says which it was. The file is read for this before the
// open takes its lock; a tree's page size and byte order never change.
// Returns the handle, or null with errno: EINVAL when neither the record nor
// the pages tell them or `path` is no regular file (EISDIR a directory; a
// FIFO is never waited on), else that of a read or of the open.
db_handle *btree_salvage_open(const char *path, const btree_params *params, salvage_layout *layout);

// Salvages the records of the tree behind `db` (opened read-only will do) as
// described above. Releases the handle's pinned page first; changes nothing
// but the pool's recency order. `cb` and `out` may be null. Returns 0 when
// both passes ran (damage found is no failure: see *out), or -1 with errno
// when the salvage itself failed: out of memory, or a read the system refused
// (anything but EINVAL from the pool).
int btree_salvage(db_handle *db, const salvage_callbacks *cb, salvage_stats *out);

#endif
