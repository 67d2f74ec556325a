// Structural verification of a tree file: the one checker behind the admin
// program's `check` and `stat` and the test suite's tree_check.
//
// Two parts. btree_verify_meta judges the raw meta record and the file's size
// before any open, so a caller can say why a file does not open. btree_verify
// walks everything behind an open handle without trusting a byte of it; the
// meta values it uses (page size, free list head, flags) are the handle's,
// which the open took from the record. A whole check of a file: read its
// first 24 bytes and size, btree_verify_meta, then (unless REFUSED) open it
// read-only and btree_verify.
//
// btree_verify reads every page through the handle's buffer pool (so a tree
// with unsynced pages is checked as the handle sees it), copies what it needs
// and releases each page at once: a pool of any budget will do, and nothing
// but the pool's recency order changes. It first releases the handle's pinned
// page, so items handed out by the last get or sequence become invalid.
//
// What it checks:
//  - every leaf and internal page: its own number, flags exactly PG_LEAF or
//    PG_INTERNAL, slot array and entry area in bounds, entries tiling the area
//    from free_upper to the page end, each slot naming one entry, entry flags
//    and sizes (8-byte references for big items), no pair on a leaf over the
//    tree's ovfl_size (as the open computed it) and no item on a chain that
//    would have fitted; no page of a record-number tree (nor its meta flag);
//  - keys in the tree's order within each page and from leaf to leaf (strictly
//    when duplicates are refused); every separator but entry 0 of an internal
//    page within the bounds its parents set, separators in order; each key
//    below a child not below that child's separator and not above the next
//    one (entry 0 bounds nothing: a key below entry 1 goes to child 0);
//  - all leaves at one depth, no internal page at or below it, at most 50
//    internal levels; no empty page but an empty root leaf;
//  - prev_page and next_page on every level agree with the order of the tree,
//    0 at both ends;
//  - every overflow chain: as many PG_OVERFLOW pages as its total size needs,
//    each with its own number, prev_page and free fields 0, the last ending
//    the chain; PG_PRESERVE only on a first page, always on a chain that a
//    separator shares, never on a data chain; at most one leaf entry per
//    chain, every reference to a chain naming the same size;
//  - the free list: pages in range, with their own number and prev_page 0, no
//    cycle, no page also in another structure;
//  - no page in two structures. Pages of whole chains headed by PG_PRESERVE
//    that nothing refers to are legitimate (such a chain is never freed, so its
//    pages stay once the separator sharing it is gone): they are counted as
//    orphan pages, not reported. Any other page in no structure is leaked:
//    reported through `leaked`, counted, but not a problem.
//
// Every walk is bounded: each page is claimed once in a byte-per-page map, so
// no link is followed twice, and descents stop at 51 levels. The verifier
// holds the map, one page copy per level and the keys it is comparing; never
// all keys. A damaged page is named with the first fault the page check
// (check_page) finds on it.
#ifndef ZELKOV_BTREE_VERIFY_H
#define ZELKOV_BTREE_VERIFY_H

#include <cstddef>
#include <cstdint>

#include "btree/btree.h"

// What the verifier counted. After problems the counts cover what it could read.
struct verify_stats {
    uint32_t page_size;
    int byte_order;       // of the file: 1234 or 4321
    uint64_t file_bytes;  // size of the file as fstat gives it
    uint32_t page_count;  // pages as the pool sees them (unsynced ones included)
    uint32_t depth;       // levels of the tree, 1 for a root leaf; 0 when no leaf was reached
    uint32_t leaf_pages;
    uint32_t internal_pages;
    uint32_t overflow_pages;    // pages of chains that entries refer to
    uint32_t free_pages;        // length of the free list
    uint32_t orphan_pages;      // pages of whole preserved chains nothing refers to
    uint32_t orphan_chains;     // such chains
    uint32_t leaked_pages;      // pages in no structure
    uint32_t preserved_chains;  // chains that entries refer to, marked PG_PRESERVE
    uint64_t records;           // leaf entries
    uint64_t key_bytes;         // full lengths of all records' keys
    uint64_t data_bytes;        // full lengths of all records' data
    uint64_t big_keys;          // leaf entries whose key is on a chain
    uint64_t big_data;          // leaf entries whose data is on a chain
    // Fill: bytes of slots and entries, against page_size - 20 per page.
    uint64_t leaf_used;
    uint64_t leaf_capacity;
    uint64_t internal_used;
    uint64_t internal_capacity;
    uint64_t problems;  // problems found, each reported once
};

// Where the verifier reports. Every member may be null.
struct verify_callbacks {
    // One problem: the page it is about (0 for the meta record, the free list
    // head or the file as a whole) and what is wrong, one line without the
    // page number, e.g. "next_page 19 but page 19 has prev_page 12".
    void (*problem)(void *arg, uint32_t page_no, const char *text);
    // A page in no structure, in page order, with what it looks like.
    void (*leaked)(void *arg, uint32_t page_no, const char *text);
    // Every record whose key and data can be read, leaf by leaf in tree order
    // (cursor order in a sound tree), big items read whole. The items point
    // into the verifier's memory and are valid during the call only.
    void (*record)(void *arg, const db_item *key, const db_item *data);
    // Now and then, and once at the end: pages accounted for so far, of all.
    void (*progress)(void *arg, uint32_t pages_done, uint32_t pages_total);
    void *arg;
};

// Verifies the tree behind `db` (see above). `cb` and `out` may be null;
// *out is filled as far as the walk went, also on problems and failure. A page
// that the pool refuses with EINVAL (the page check on reading fails, or the
// file ends inside it) is damage: reported with what is wrong with its raw
// bytes, and the walk goes round it. Returns 0 when the tree is sound (leaked
// pages allowed), 1 when problems were found, -1 with errno when the verifier
// itself failed: out of memory, or a read or write the system refused (the
// pool may write a dirty page back to make room).
int btree_verify(db_handle *db, const verify_callbacks *cb, verify_stats *out);

// Results of btree_verify_meta.
constexpr int VERIFY_META_SOUND = 0;
constexpr int VERIFY_META_REFUSED = 1;  // the open refuses the file
constexpr int VERIFY_META_DAMAGED = 2;  // the open accepts it, but the file is damaged

// Judges a file's meta record, `record` holding its first 24 bytes (only the
// first `file_size` of them when the file is shorter), and the file's size.
// SOUND takes in every file the open makes an empty tree of: an empty file,
// and a sound record without a whole page behind it. REFUSED: shorter than
// the record, a magic number of neither byte order, a version other than 3,
// a page size that is not an even number from 512 to 65536, flags outside
// 0xA0. DAMAGED: one whole page but not two (meta and root), or bytes after
// the last whole page (an interrupted extension; the pool ignores them).
// Anything but SOUND leaves one line in `why` (cut to `why_size`; SOUND
// leaves it empty). On SOUND or DAMAGED, *byte_order (unless null) is the
// file's (the host's for an empty file).
int btree_verify_meta(const uint8_t *record, uint64_t file_size, char *why, size_t why_size,
                      int *byte_order);

#endif
