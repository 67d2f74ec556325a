// On-disk layout of database pages, and the helpers that read and write it.
//
// A database is one file of fixed-size pages; page N starts at byte
// N * page_size. Page 0 is the meta page, page 1 the root. Pages in the buffer
// pool are always in host byte order; the conversion to and from the file's
// order happens as pages are read and written (byte_order.cc). Every integer
// below is unsigned and is read and written only through load16/load32 and
// store16/store32 (byte copies, no alignment assumed).
//
// Page header, at offset 0 of every page but page 0 (PAGE_HEADER_SIZE = 20):
//
//   Offset  Size  Field        Meaning
//   0       4     page_no      this page's own number
//   4       4     prev_page    left neighbour on the same level; 0 none (always 0
//                              on overflow and free pages)
//   8       4     next_page    right neighbour (leaf, internal); next page of the
//                              chain (overflow); next free page (free); 0 none
//   12      4     flags        kind bits (PG_TYPE_MASK) and PG_PRESERVE
//   16      2     free_lower   end of the slot array: 20 + 2 * entry count
//   18      2     free_upper   start of the entry area; a stored 0 on a leaf or
//                              internal page means 65536 (empty 64 KiB page)
//   20      2*n   slots        offset of entry i, in key order
//
// Entries are packed at the end of the page, from free_upper to page_size - 1,
// with no gaps; their physical order carries no meaning.
//
// Leaf entry (leaf_entry_size = 9 + key_size + data_size, rounded up to 4):
//
//   Offset        Size       Field      Meaning
//   0             4          key_size   key bytes stored here (8 for a big key)
//   4             4          data_size  data bytes stored here (8 for big data)
//   8             1          flags      ENTRY_BIGDATA 0x01, ENTRY_BIGKEY 0x02
//   9             key_size   key        the key, or its overflow_ref
//   9+key_size    data_size  data       the data, or its overflow_ref
//
// Internal entry (internal_entry_size = 9 + key_size, rounded up to 4):
//
//   Offset  Size      Field       Meaning
//   0       4         key_size    key bytes stored (8 for a big key)
//   4       4         child_page  the child; the key is not greater than any key
//                                 below it. Entry 0 of the leftmost page of a
//                                 level sorts below every key.
//   8       1         flags       only ENTRY_BIGKEY
//   9       key_size  key         separator key, or its overflow_ref
//
// Record-number entries (never created, only carried by the split):
//   internal: record_count (4), child_page (4); leaf: data_size (4), flags (1), data.
//
// Overflow reference (OVERFLOW_REF_SIZE = 8), stored in place of a big item:
//
//   Offset  Size  Field       Meaning
//   0       4     first_page  first page of the chain holding the item
//   4       4     total_size  the item's full length
//
// Overflow page: header with prev_page 0, next_page the next chain page (0 on
// the last), flags PG_OVERFLOW (+ PG_PRESERVE on a preserved chain's first page),
// free_lower 0, free_upper 0; payload from offset 20 to the end of the page.
//
// Meta page (page 0), no page header; the rest of the page is zero:
//
//   Offset  Size  Field         Meaning
//   0       4     magic         META_MAGIC 0x053162; its byte order is the file's
//   4       4     version       META_VERSION 3
//   8       4     page_size     even, 512..65536
//   12      4     free_head     first page of the free list; 0 when empty
//   16      4     record_count  0 in trees this program creates
//   20      4     flags         saved tree flags (mask 0xA0)
//
// Free page: keeps its old content and flags; prev_page 0, next_page the next
// free page.
#ifndef ZELKOV_BTREE_PAGE_H
#define ZELKOV_BTREE_PAGE_H

#include <cstdint>
#include <cstring>

// Page numbers.
constexpr uint32_t META_PGNO = 0;
constexpr uint32_t ROOT_PGNO = 1;
constexpr uint32_t INVALID_PGNO = 0;

// Page header offsets and size.
constexpr unsigned PH_PAGE_NO = 0;
constexpr unsigned PH_PREV_PAGE = 4;
constexpr unsigned PH_NEXT_PAGE = 8;
constexpr unsigned PH_FLAGS = 12;
constexpr unsigned PH_FREE_LOWER = 16;
constexpr unsigned PH_FREE_UPPER = 18;
constexpr unsigned PAGE_HEADER_SIZE = 20;

// Page flags.
constexpr uint32_t PG_INTERNAL = 0x01;
constexpr uint32_t PG_LEAF = 0x02;
constexpr uint32_t PG_OVERFLOW = 0x04;
constexpr uint32_t PG_RINTERNAL = 0x08;
constexpr uint32_t PG_RLEAF = 0x10;
constexpr uint32_t PG_TYPE_MASK = 0x1F;
constexpr uint32_t PG_PRESERVE = 0x20;

// Entry field offsets (leaf and internal share key_size, flags and key).
constexpr unsigned ENT_KEY_SIZE = 0;
constexpr unsigned ENT_DATA_SIZE = 4;   // leaf
constexpr unsigned ENT_CHILD_PAGE = 4;  // internal
constexpr unsigned ENT_FLAGS = 8;
constexpr unsigned ENT_KEY = 9;

// Entry flags.
constexpr uint8_t ENTRY_BIGDATA = 0x01;
constexpr uint8_t ENTRY_BIGKEY = 0x02;

// Overflow reference.
constexpr unsigned OVERFLOW_REF_SIZE = 8;
constexpr unsigned OREF_FIRST_PAGE = 0;
constexpr unsigned OREF_TOTAL_SIZE = 4;

// Meta page.
constexpr uint32_t META_MAGIC = 0x053162;
constexpr uint32_t META_VERSION = 3;
constexpr unsigned META_SIZE = 24;
constexpr unsigned META_MAGIC_OFF = 0;
constexpr unsigned META_VERSION_OFF = 4;
constexpr unsigned META_PAGE_SIZE_OFF = 8;
constexpr unsigned META_FREE_HEAD_OFF = 12;
constexpr unsigned META_RECORD_COUNT_OFF = 16;
constexpr unsigned META_FLAGS_OFF = 20;
constexpr uint32_t META_FLAGS_MASK = 0xA0;

// Page size limits.
constexpr uint32_t MIN_PAGE_SIZE = 512;
constexpr uint32_t MAX_PAGE_SIZE = 65536;

// Bytes of one slot: the 16-bit offset of its entry.
constexpr unsigned SLOT_SIZE = 2;

// ---- Host-order load/store of unaligned integers ----

inline uint16_t load16(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline uint32_t load32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store16(uint8_t *p, uint16_t v) { std::memcpy(p, &v, sizeof v); }
inline void store32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

// Reverse the bytes of a field in place (file order <-> host order).
inline void swap16_at(uint8_t *p) {
    uint8_t t = p[0];
    p[0] = p[1];
    p[1] = t;
}
inline void swap32_at(uint8_t *p) {
    uint8_t t0 = p[0], t1 = p[1];
    p[0] = p[3];
    p[1] = p[2];
    p[2] = t1;
    p[3] = t0;
}

// ---- Page header ----

inline uint32_t pg_page_no(const uint8_t *pg) { return load32(pg + PH_PAGE_NO); }
inline uint32_t pg_prev(const uint8_t *pg) { return load32(pg + PH_PREV_PAGE); }
inline uint32_t pg_next(const uint8_t *pg) { return load32(pg + PH_NEXT_PAGE); }
inline uint32_t pg_flags(const uint8_t *pg) { return load32(pg + PH_FLAGS); }
inline uint32_t pg_kind(const uint8_t *pg) { return pg_flags(pg) & PG_TYPE_MASK; }
inline bool pg_is_leaf(const uint8_t *pg) { return (pg_flags(pg) & PG_LEAF) != 0; }
inline uint32_t pg_free_lower(const uint8_t *pg) { return load16(pg + PH_FREE_LOWER); }
// A stored 0 reads as 65536: the empty entry area of a 64 KiB page.
inline uint32_t pg_free_upper(const uint8_t *pg) {
    uint32_t v = load16(pg + PH_FREE_UPPER);
    return v == 0 ? 65536u : v;
}
inline uint32_t pg_free_space(const uint8_t *pg) { return pg_free_upper(pg) - pg_free_lower(pg); }
inline uint16_t pg_entry_count(const uint8_t *pg) {
    return static_cast<uint16_t>((pg_free_lower(pg) - PAGE_HEADER_SIZE) / SLOT_SIZE);
}

inline void pg_set_page_no(uint8_t *pg, uint32_t v) { store32(pg + PH_PAGE_NO, v); }
inline void pg_set_prev(uint8_t *pg, uint32_t v) { store32(pg + PH_PREV_PAGE, v); }
inline void pg_set_next(uint8_t *pg, uint32_t v) { store32(pg + PH_NEXT_PAGE, v); }
inline void pg_set_flags(uint8_t *pg, uint32_t v) { store32(pg + PH_FLAGS, v); }
inline void pg_set_free_lower(uint8_t *pg, uint32_t v) {
    store16(pg + PH_FREE_LOWER, static_cast<uint16_t>(v));
}
// 65536 is stored as 0 (see pg_free_upper).
inline void pg_set_free_upper(uint8_t *pg, uint32_t v) {
    store16(pg + PH_FREE_UPPER, static_cast<uint16_t>(v));
}

// Sets up an empty leaf or internal page.
inline void pg_init(uint8_t *pg, uint32_t page_no, uint32_t page_size, uint32_t flags) {
    pg_set_page_no(pg, page_no);
    pg_set_prev(pg, INVALID_PGNO);
    pg_set_next(pg, INVALID_PGNO);
    pg_set_flags(pg, flags);
    pg_set_free_lower(pg, PAGE_HEADER_SIZE);
    pg_set_free_upper(pg, page_size);
}

// ---- Slots and entries ----

inline uint16_t pg_slot(const uint8_t *pg, unsigned i) {
    return load16(pg + PAGE_HEADER_SIZE + SLOT_SIZE * i);
}
inline void pg_set_slot(uint8_t *pg, unsigned i, uint16_t off) {
    store16(pg + PAGE_HEADER_SIZE + SLOT_SIZE * i, off);
}

// The one entry accessor: the entry in slot i. Valid while the page is pinned
// and unchanged.
inline uint8_t *pg_entry(uint8_t *pg, unsigned i) { return pg + pg_slot(pg, i); }
inline const uint8_t *pg_entry(const uint8_t *pg, unsigned i) { return pg + pg_slot(pg, i); }

inline uint32_t ent_key_size(const uint8_t *e) { return load32(e + ENT_KEY_SIZE); }
inline uint32_t ent_data_size(const uint8_t *e) { return load32(e + ENT_DATA_SIZE); }
inline uint32_t ent_child(const uint8_t *e) { return load32(e + ENT_CHILD_PAGE); }
inline uint8_t ent_flags(const uint8_t *e) { return e[ENT_FLAGS]; }
inline uint8_t *ent_key(uint8_t *e) { return e + ENT_KEY; }
inline const uint8_t *ent_key(const uint8_t *e) { return e + ENT_KEY; }
inline uint8_t *ent_data(uint8_t *e) { return e + ENT_KEY + ent_key_size(e); }
inline const uint8_t *ent_data(const uint8_t *e) { return e + ENT_KEY + ent_key_size(e); }
inline void ent_set_child(uint8_t *e, uint32_t v) { store32(e + ENT_CHILD_PAGE, v); }

// Entry sizes are computed wide: a damaged entry may declare any sizes, and
// their sum must not wrap.
constexpr uint64_t leaf_entry_size(uint64_t key_size, uint64_t data_size) {
    return (key_size + data_size + 12) & ~uint64_t{3};
}
constexpr uint64_t internal_entry_size(uint64_t key_size) { return (key_size + 12) & ~uint64_t{3}; }
constexpr uint32_t record_leaf_entry_size(uint32_t data_size) { return (data_size + 8) & ~3u; }
constexpr uint32_t RECORD_INTERNAL_ENTRY_SIZE = 8;

static_assert(leaf_entry_size(1, 1) == 12);
static_assert(leaf_entry_size(4, 1) == 16);
static_assert(leaf_entry_size(2, 4) == 16);
static_assert(internal_entry_size(0) == 12);
static_assert(internal_entry_size(2) == 12);
static_assert(internal_entry_size(6) == 16);
static_assert(leaf_entry_size(0xFFFFFFFFu, 0xFFFFFFFFu) > 0xFFFFFFFFu);

// Size of the entry in slot i of a leaf or internal page.
inline uint32_t pg_entry_size(const uint8_t *pg, unsigned i) {
    const uint8_t *e = pg_entry(pg, i);
    return pg_is_leaf(pg) ? leaf_entry_size(ent_key_size(e), ent_data_size(e))
                          : internal_entry_size(ent_key_size(e));
}

// ---- Overflow references ----

inline uint32_t oref_first_page(const uint8_t *ref) { return load32(ref + OREF_FIRST_PAGE); }
inline uint32_t oref_total_size(const uint8_t *ref) { return load32(ref + OREF_TOTAL_SIZE); }
inline void oref_store(uint8_t *ref, uint32_t first_page, uint32_t total_size) {
    store32(ref + OREF_FIRST_PAGE, first_page);
    store32(ref + OREF_TOTAL_SIZE, total_size);
}

// Largest key plus data kept on a leaf page for a page size and minimum
// number of keys per page (at least 30).
constexpr uint32_t ovfl_size_for(uint32_t page_size, uint32_t min_keys) {
    int64_t v = static_cast<int64_t>((page_size - PAGE_HEADER_SIZE) / min_keys) - 14;
    return v < 30 ? 30u : static_cast<uint32_t>(v);
}
static_assert(ovfl_size_for(512, 2) == 232);
static_assert(ovfl_size_for(4096, 2) == 2024);
static_assert(ovfl_size_for(8192, 2) == 4072);
static_assert(ovfl_size_for(65536, 2) == 32744);

// ---- The page check ----

// What check_page finds wrong with a page: the first fault it meets.
enum class page_fault : uint8_t {
    none,
    unknown_kind,    // the flags name no page kind
    bad_bounds,      // free_lower and free_upper out of order, or outside the page
    off_grid,        // free_upper is off the 4-byte grid of the entry area
    slot_outside,    // the slot points outside the entry area, or off its grid
    slot_repeated,   // the slot names the entry an earlier slot names
    unnamed_entry,   // no slot names the entry at `offset`: the area is not packed
    entry_cut,       // the entry's header runs past the page end
    big_key_size,    // a big key whose size on the page is not OVERFLOW_REF_SIZE
    big_data_size,   // big data whose size on the page is not OVERFLOW_REF_SIZE
    entry_too_long,  // the entry, at the sizes it declares, runs past the page end
    slot_inside,     // the slot points inside another entry
};

// The verdict of check_page and what a description of the fault needs.
struct page_check {
    page_fault fault;
    uint16_t slot;    // the slot at fault (slot faults)
    uint32_t offset;  // the entry at fault, or the offset the slot at fault names
    uint32_t lower;   // free_lower and free_upper as read (pages with slots)
    uint32_t upper;
    uint64_t value;  // the flags (unknown_kind), the size on the page (big_key_size,
                     // big_data_size) or the entry's size (entry_too_long)
};

// How check_page reads a page.
constexpr unsigned CHECK_FILE_ORDER = 1;  // its integers are still in the other byte order
constexpr unsigned CHECK_WALK_ONLY = 2;   // leave out the in-order shortcut

// Checks that a page read from the file cannot lead any reader outside it: a
// known kind; on pages with slots, free_lower and free_upper in order inside
// the page; on leaf and internal pages, every slot naming the start of one
// entry, the entries (at the sizes they declare) tiling the area from
// free_upper to the page end, big items with 8-byte references. Overflow
// pages need no more than their kind, record-number pages their header.
// Pages in the layout in-order inserts leave are settled by a shortcut; any
// other page gets the general walk, which alone decides and names the fault.
// `how` holds CHECK_* bits. Returns the first fault met, or page_fault::none.
page_check check_page(const uint8_t *pg, uint32_t page_size, unsigned how = 0);

// The question the read path asks of check_page: sound or not.
inline bool page_is_sound(const uint8_t *pg, uint32_t page_size) {
    return check_page(pg, page_size).fault == page_fault::none;
}

#endif
