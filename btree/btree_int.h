// Private state of an open tree and the routines the tree's files share.
//
// Only btree/*.cc and the tests include this header. Pages are `uint8_t *`
// pointing at the bytes the pool handed out (host byte order); every page
// fetched is released before the operation returns, except the leaf kept as
// `pinned_page` by a successful get or sequence.
#ifndef ZELKOV_BTREE_BTREE_INT_H
#define ZELKOV_BTREE_BTREE_INT_H

#include <sys/types.h>
#include <cstdint>

#include "btree/btree.h"
#include "btree/page.h"
#include "mpool/mpool.h"
#include "mpool/pager.h"

// Tree flags (btree_state.flags).
constexpr uint32_t TREE_INMEM = 0x01;      // unlinked temporary file; never synced
constexpr uint32_t TREE_METADIRTY = 0x02;  // rewrite the meta record at the next sync
constexpr uint32_t TREE_MODIFIED = 0x04;   // changes not yet synced
constexpr uint32_t TREE_NEEDSWAP = 0x08;   // file byte order differs from the host's
constexpr uint32_t TREE_RDONLY = 0x10;     // put and remove fail with EPERM
constexpr uint32_t TREE_NODUPS = 0x20;     // duplicate keys refused (saved in meta)
constexpr uint32_t TREE_RECNO = 0x80;      // record-number tree (saved in meta)
constexpr uint32_t TREE_NOPIN = 0x4000;    // always copy returned items
// Cut off by btree_disable after a failure that left the tree half changed:
// every slot but close fails.
constexpr uint32_t TREE_DISABLED = 0x8000;
// Built by inserts into a replacement: copied in key order at the close
// (relayout.h). A bulk load clears it; its pages are in order already.
constexpr uint32_t TREE_RELAYOUT = 0x10000;

// Cursor flags (btree_cursor.flags).
constexpr uint8_t CURSOR_ACQUIRE = 0x01;  // record deleted; saved_key holds its key
constexpr uint8_t CURSOR_AFTER = 0x02;    // moved onto the next equal record, not yet returned
constexpr uint8_t CURSOR_BEFORE = 0x04;   // moved onto the previous equal record
constexpr uint8_t CURSOR_INIT = 0x08;     // placed at least once
// Every cursor flag: (flags & CURSOR_STATE) == CURSOR_INIT when the cursor
// stands on a live record, with no deletion mark pending.
constexpr uint8_t CURSOR_STATE = CURSOR_ACQUIRE | CURSOR_AFTER | CURSOR_BEFORE | CURSOR_INIT;

// Remembered direction of in-order insertion.
constexpr int ORDER_NONE = 0;
constexpr int ORDER_BACKWARD = 1;
constexpr int ORDER_FORWARD = 2;

constexpr int PARENT_STACK_SIZE = 50;

// A pinned page and a slot index on it.
struct page_pos {
    uint8_t *page;
    uint16_t index;
};

// One internal page passed on the way down, and the slot whose child was followed.
struct stack_entry {
    uint32_t page_no;
    uint16_t index;
};

struct btree_cursor {
    uint32_t page_no;
    uint16_t index;
    db_item saved_key;  // owned copy of a deleted record's key (CURSOR_ACQUIRE)
    uint8_t flags;
    // Leaves stepped onto in one direction since the cursor was last placed by
    // a seek or turned round: a walk of a sound level meets each leaf once,
    // so more steps than the file has pages can only be a cycle of links.
    uint32_t leaf_steps;
    int8_t step_dir;
};

// One strict bound of the key range that the remembered descent covers: the
// key bytes copied from an internal page (size = bytes held, capacity =
// allocated).
struct memo_bound {
    bool set;
    uint8_t *bytes;
    uint32_t size;
    uint32_t capacity;
};

// The path of the last full descent (search_memo.cc). Every key strictly
// between `lower` and `upper` (an unset bound is open) takes the same path
// through the unchanged internal pages, so a search for it can start at the
// leaf. Valid until the tree's shape changes.
struct search_memo {
    bool valid;
    bool spoiled;     // the descent being recorded met a bound it cannot keep
    unsigned misses;  // lookups missed since the last hit
    uint32_t leaf;
    unsigned depth;
    stack_entry path[PARENT_STACK_SIZE];
    memo_bound lower;
    memo_bound upper;
};

struct btree_state {
    mpool *pool;
    db_handle *handle;
    page_pos current;      // answer of the last search; its page is pinned
    uint8_t *pinned_page;  // leaf kept pinned between calls, or null
    btree_cursor cursor;
    stack_entry parent_stack[PARENT_STACK_SIZE];
    stack_entry *stack_top;  // next free entry
    db_item return_key;      // growable buffers owned by the tree (size = allocated)
    db_item return_data;
    int fd;     // the file the tree's meta record is read from (the pager's)
    pager *pg;  // the files, locks, log and commit; owns the pool
    uint32_t free_head;
    uint32_t page_size;
    uint16_t ovfl_size;
    int byte_order;
    int insert_order;
    stack_entry last_insert;
    btree_compare_fn compare;
    btree_prefix_fn prefix;
    uint32_t record_count;
    uint32_t flags;
    file_ops *fops;
    search_memo memo;
    // Pages this handle took with page_alloc and has not freed since, one bit
    // each (grown on demand): a free list that names one of them again has a
    // cycle or a page freed twice, and handing it out would give it two roles.
    uint8_t *taken;
    uint32_t taken_bytes;
};

inline btree_state *tree_of(db_handle *db) { return static_cast<btree_state *>(db->internal); }

// True when the bytes of `item` lie inside the block of the growable buffer
// `buf`: an item the tree handed out earlier, which the next read into that
// buffer would overwrite.
inline bool item_in_buffer(const db_item *item, const db_item *buf) {
    if (item->data == nullptr || buf->data == nullptr || item->size == 0) return false;
    const auto i = reinterpret_cast<uintptr_t>(item->data);
    const auto b = reinterpret_cast<uintptr_t>(buf->data);
    return i + item->size > b && i < b + buf->size;
}

// ---- Parent stack (search.cc) ----

// Empties the parent stack.
inline void stack_clear(btree_state *t) { t->stack_top = t->parent_stack; }
// Pushes an entry; returns -1 with EINVAL when the stack is full (a tree that
// deep can only come from a damaged file).
int stack_push(btree_state *t, uint32_t page_no, uint16_t index);
// Pops the top entry into *out; returns false when the stack is empty.
bool stack_pop(btree_state *t, stack_entry *out);
// Moves the stack from the path of a leaf to the path of its neighbour
// `target` (to the right, or to the left): climbs to the first ancestor whose
// index can step that way, steps it, and descends along the near edge. 0, or
// -1 with errno (EINVAL when parents and sibling links disagree); no page
// stays pinned.
int stack_step(btree_state *t, bool right, uint32_t target);

// ---- Pins (fetch.cc) ----

// Releases `pinned_page` clean, if any, and clears it. Every handle operation
// starts with this.
void btree_release_pinned(btree_state *t);

// ---- Checked fetches (fetch.cc) ----

// True when a page may stand where a link expects one of `kinds` (PG_* kind
// bits): its kind is among them, and an internal page holds entries. A leaf
// may be empty (the root of an empty tree); readers that land on an entry of
// a leaf check its count.
bool page_fits_link(const uint8_t *pg, uint32_t kinds);
// Fetches page `pgno` and checks it with page_fits_link; the meta page is
// never one. Returns the page pinned (the caller releases it), or null with
// errno (EINVAL for a page of the wrong kind).
uint8_t *page_fetch(btree_state *t, uint32_t pgno, uint32_t kinds);
// page_fetch for a page that a child, sibling or chain link names, which is
// never the root either.
uint8_t *page_fetch_linked(btree_state *t, uint32_t pgno, uint32_t kinds);

// ---- Open, close, byte order (open.cc, close.cc, byte_order.cc) ----

// 1234 on a little-endian host, 4321 on a big-endian one.
int host_byte_order();
// The close, discard and sync slots of the handle (close.cc); contracts as in
// btree.h.
int btree_close(db_handle *db);
int btree_discard(db_handle *db);
int btree_sync(db_handle *db, int flags);
// Creates and unlinks a temporary file under TMPDIR (or /tmp) with all signals
// blocked. Descriptor, or -1.
int btree_temp_file(file_ops *ops);
// Cuts the handle off: every slot but close returns -1 from now on, and the
// tree carries TREE_DISABLED.
void btree_disable(db_handle *db);
// Pool hooks: file order <-> host order. btree_page_in also checks the page
// (page_is_sound), unless the pool wrote it in this run, and returns -1 for a
// damaged one.
int btree_page_in(void *state, uint32_t page_no, uint8_t *page);
int btree_page_out(void *state, uint32_t page_no, uint8_t *page);
// Reverses the six 32-bit words of a 24-byte meta record in place.
void swap_meta(uint8_t *meta);
// Writes the tree's meta record, with the free list starting at `free_head`,
// into the first META_SIZE bytes of `meta` in host order (close.cc).
void btree_fill_meta(const btree_state *t, uint8_t *meta, uint32_t free_head);

// ---- Key order (compare.cc) ----

// Bytes as unsigned values, the shorter key first when one is a prefix of the
// other: the first byte difference, else a->size - b->size as a signed int.
int btree_default_compare(const db_item *a, const db_item *b);
// How many leading bytes of `b` sort it after `a` (a <= b): the first
// differing position plus one, else a->size + 1 when `a` is shorter, else
// a->size.
uint32_t btree_default_prefix(const db_item *a, const db_item *b);

// ---- Overflow chains (overflow.cc) and the free list (freelist.cc) ----

// Writes `item` to a new chain; its first page number goes to *first_page.
// 0, or -1 (pages already written stay allocated and unreferenced).
int chain_write(btree_state *t, const db_item *item, uint32_t *first_page);
// Reads the chain named by the 8 reference bytes into the growable buffer
// (*buf, *buf_size), growing it to exactly the item's size when smaller; the
// item's length goes to *item_size. 0, or -1 (EINVAL for a reference no chain
// of this file can match, or a chain page that is not an overflow page; after
// a failed read the buffer holds a partial copy). The buffer never shrinks.
int chain_read(btree_state *t, const uint8_t *ref, uint32_t *item_size, void **buf,
               uint32_t *buf_size);
// Frees a chain unless its first page carries PG_PRESERVE. The chain is
// checked whole first (as many overflow pages as its size needs, the last
// ending it), so a damaged one frees nothing and no page is freed twice. 0, or
// -1 with errno (EINVAL for damage; pages freed before a fetch that failed in
// the pool stay on the free list).
int chain_delete(btree_state *t, const uint8_t *ref);
// Marks the chain starting at `first_page` as shared with a separator
// (PG_PRESERVE on its first page), so deleting the leaf entry that owns it
// leaves it in place. 0, or -1 with errno.
int chain_preserve(btree_state *t, uint32_t first_page);
// Pushes a pinned page on the free list and releases it dirty. Returns 0.
// Also forgets the remembered in-order insertion position (insert_order =
// ORDER_NONE) and the search memo, so neither leads to a page that left the
// tree.
int page_free(btree_state *t, uint8_t *page);
// Takes the head of the free list, or a new page at the end of the file.
// Returns the page pinned (content as it was) with its number in *page_no, or
// null with errno (EINVAL when the list names a page the caller holds pinned,
// one this handle took and has not freed since, or one freeing never leaves: a
// prev_page, a leaf with records, an internal page with more than one entry;
// a damaged file).
uint8_t *page_alloc(btree_state *t, uint32_t *page_no);

// ---- Search (search.cc) ----

// Compares `key` with the key of the entry at `pos` (page pinned): -1, 0 or 1
// (the comparison function's sign); entry 0 of the leftmost internal page of a
// level counts as smaller than any key (1). A big key that cannot be read
// gives ERROR_COMPARE with errno set, which every caller treats as a failure
// of its operation.
constexpr int ERROR_COMPARE = INT32_MIN;
int btree_compare_entry(btree_state *t, const db_item *key, const page_pos *pos);
// Descends from the root to the leaf for `key`. Returns &t->current with its
// leaf pinned (the caller releases it), *exact 1 when current names an equal
// entry, else current.index is the insertion position; the parent stack leads
// to current.page. Returns null with errno on failure, nothing pinned.
page_pos *btree_search(btree_state *t, const db_item *key, int *exact);

// ---- Search memo (search_memo.cc) ----

// Forgets the remembered descent. Called before anything changes an internal
// page, a leaf's sibling links or the set of pages in the tree (split, page
// removal, freeing a page), and by tools that rewrite pages by hand.
void memo_forget(btree_state *t);
// Starts recording a full descent: the memo is invalid until memo_record.
void memo_begin(btree_state *t);
// Narrows the recorded range by the internal page `pg` (pinned) whose child
// at `idx` the descent follows. A bound that is a big key, or that cannot be
// copied, leaves the memo unusable for this descent.
void memo_narrow(btree_state *t, const uint8_t *pg, uint16_t idx);
// Ends a full descent at leaf `leaf_no` with the parent stack as it stands.
void memo_record(btree_state *t, uint32_t leaf_no);
// True when `key` lies strictly inside the remembered range; the parent stack
// is then set to the remembered path and *leaf_no to its leaf. Otherwise false,
// and *record tells whether the full descent should be recorded: always when
// nothing is remembered, and every 16th time while lookups keep missing, so
// keys in no order pay little for the bookkeeping.
bool memo_lookup(btree_state *t, const db_item *key, uint32_t *leaf_no, bool *record);
// Frees the bound buffers (close).
void memo_free(btree_state *t);

// ---- Get and record return (get.cc) ----

// The get slot: releases pinned_page, then finds one record equal to `key`.
// 0 with *data filled (its leaf kept as pinned_page unless TREE_NOPIN, also
// when handing out fails with -1); 1 when absent (*data untouched, nothing
// pinned); -1 with errno (EINVAL for non-zero flags).
int btree_get(db_handle *db, const db_item *key, db_item *data, int flags);
// Hands out the key and/or data of the leaf entry at `pos`, pointing into the
// page or (copy, TREE_NOPIN, overflow) into the growable buffers. 0 or -1
// (EINVAL for an entry with flags other than ENTRY_BIGKEY and ENTRY_BIGDATA).
int btree_return_pair(btree_state *t, const page_pos *pos, db_item *key_out, db_item *key_buffer,
                      db_item *data_out, db_item *data_buffer, int copy);

// ---- Cursor (cursor.cc) ----

// The sequence slot: releases pinned_page, positions (OP_CURSOR at the first
// record >= *key, OP_FIRST, OP_LAST) or steps (OP_NEXT, OP_PREV; on an
// unplaced cursor they act as OP_FIRST and OP_LAST) the cursor. 0 with the
// cursor placed and *key, *data filled (leaf kept as pinned_page unless
// TREE_NOPIN, also when handing out fails with -1); 1 when there is no such
// record (cursor unchanged); -1 with errno (EINVAL for other flags or an
// empty OP_CURSOR key).
int btree_sequence(db_handle *db, db_item *key, db_item *data, int flags);
// Puts the cursor on (page_no, index): frees saved_key, clears the deletion
// marks and sets CURSOR_INIT.
void btree_cursor_place(btree_state *t, uint32_t page_no, uint16_t index);

// ---- Insertion and split (put.cc, split.cc) ----

// The put slot; contract as in btree.h.
int btree_put(db_handle *db, const db_item *key, const db_item *data, int flags);
// Splits the full pinned `page` and inserts the pending entry of `entry_size`
// bytes (sizes and flags after overflow substitution) at slot `skip`; posts
// separators upward along the parent stack. 0 with every page released and,
// when `placed` is given, the page and slot where the entry went in *placed;
// or -1 (after the first division the handle is disabled).
int btree_split(btree_state *t, uint8_t *page, const db_item *key, const db_item *data,
                uint8_t entry_flags, uint32_t entry_size, uint16_t skip,
                stack_entry *placed = nullptr);

// Fills the empty pages `left` and `right` from the entries of `page` plus one
// open slot of `pending_size` bytes at position *skip, and moves the cursor
// along with its record. Returns left or right, whichever holds the open slot,
// with *skip set to it; or null (EINVAL) when the halves could not hold the
// entries (a damaged page), with nothing written and the cursor unchanged. The
// division step of btree_split, open to its tests.
uint8_t *btree_partition(btree_state *t, const uint8_t *page, uint8_t *left, uint8_t *right,
                         uint16_t *skip, uint32_t pending_size);

// ---- Deletion (delete.cc) ----

// The remove slot; contract as in btree.h.
int btree_remove(db_handle *db, const db_item *key, int flags);
// Removes the entry at `index` of the pinned `leaf` (frees its chains, settles
// the cursor); the caller releases the leaf, dirty on 0. `key` is the entry's
// key when known, or null. 0 or -1 (page unchanged on -1).
int btree_delete_leaf_entry(btree_state *t, const db_item *key, uint8_t *leaf, uint16_t index);
// Rebuilds the parent stack for the cursor's leaf; on 0 *leaf is that leaf,
// pinned. -1 leaves nothing pinned.
int btree_stack_for_cursor(btree_state *t, uint8_t **leaf);

#endif
