// Conversion of pages between the file's byte order and the host's, run by the
// pool on every page read and written; reading also checks the page.
#include <algorithm>

#include "btree/btree_int.h"

void swap_meta(uint8_t *meta) {
    for (unsigned i = 0; i < META_SIZE; i += 4) swap32_at(meta + i);
}

namespace {

void swap_header(uint8_t *pg) {
    swap32_at(pg + PH_PAGE_NO);
    swap32_at(pg + PH_PREV_PAGE);
    swap32_at(pg + PH_NEXT_PAGE);
    swap32_at(pg + PH_FLAGS);
    swap16_at(pg + PH_FREE_LOWER);
    swap16_at(pg + PH_FREE_UPPER);
}

// Swaps the integer fields of the entry at `off` of a leaf or internal page.
// `key_size` is the entry's key size in host order (read before or after the
// swap, whichever side is host order). Returns false, having swapped nothing,
// when any field lies outside the page.
bool swap_entry(uint8_t *pg, uint32_t page_size, uint32_t off, uint32_t key_size, bool leaf) {
    uint8_t *e = pg + off;
    uint8_t flags = ent_flags(e);
    uint64_t end = uint64_t{off} + ENT_KEY;
    if (flags & ENTRY_BIGKEY)
        end = std::max<uint64_t>(end, uint64_t{off} + ENT_KEY + OVERFLOW_REF_SIZE);
    bool big_data = leaf && (flags & ENTRY_BIGDATA);
    if (big_data) {
        end = std::max<uint64_t>(end, uint64_t{off} + ENT_KEY + key_size + OVERFLOW_REF_SIZE);
    }
    if (end > page_size) return false;
    swap32_at(e + ENT_KEY_SIZE);
    swap32_at(e + ENT_DATA_SIZE);  // child_page on an internal page
    if (flags & ENTRY_BIGKEY) {
        swap32_at(e + ENT_KEY + OREF_FIRST_PAGE);
        swap32_at(e + ENT_KEY + OREF_TOTAL_SIZE);
    }
    if (big_data) {
        uint8_t *ref = e + ENT_KEY + key_size;
        swap32_at(ref + OREF_FIRST_PAGE);
        swap32_at(ref + OREF_TOTAL_SIZE);
    }
    return true;
}

bool has_entries(uint32_t kind) { return kind == PG_LEAF || kind == PG_INTERNAL; }

// Converts a page from the file's order; false when a field it must follow
// (the slot array, a slot, an entry) lies outside the page, or a slot points
// into the header or the slot array (swapping there would turn those bytes
// into something else than the file holds).
bool page_from_file_order(uint8_t *pg, uint32_t page_size) {
    swap_header(pg);
    uint32_t kind = pg_kind(pg);
    if (!has_entries(kind)) return true;
    uint32_t lower = pg_free_lower(pg);
    if (lower < PAGE_HEADER_SIZE || lower > page_size) return false;
    unsigned n = pg_entry_count(pg);
    for (unsigned i = 0; i < n; i++) {
        swap16_at(pg + PAGE_HEADER_SIZE + SLOT_SIZE * i);
    }
    for (unsigned i = 0; i < n; i++) {
        uint32_t off = pg_slot(pg, i);
        if (off < lower || uint64_t{off} + ENT_KEY > page_size) return false;
        uint32_t key_size = load32(pg + off + ENT_KEY_SIZE);
        swap32_at(reinterpret_cast<uint8_t *>(&key_size));
        if (!swap_entry(pg, page_size, off, key_size, kind == PG_LEAF)) return false;
    }
    return true;
}

// Converts a host-order page to the file's order. Parts of a damaged page that
// lie outside it are skipped.
void page_to_file_order(uint8_t *pg, uint32_t page_size) {
    uint32_t kind = pg_kind(pg);
    uint32_t lower = pg_free_lower(pg);
    if (has_entries(kind) && lower >= PAGE_HEADER_SIZE && lower <= page_size) {
        unsigned n = pg_entry_count(pg);
        for (unsigned i = 0; i < n; i++) {
            uint32_t off = pg_slot(pg, i);
            if (uint64_t{off} + ENT_KEY <= page_size) {
                swap_entry(pg, page_size, off, ent_key_size(pg + off), kind == PG_LEAF);
            }
            swap16_at(pg + PAGE_HEADER_SIZE + 2 * i);
        }
    }
    swap_header(pg);
}

}  // namespace

int btree_page_in(void *state, uint32_t page_no, uint8_t *page) {
    auto *t = static_cast<btree_state *>(state);
    bool swap = (t->flags & TREE_NEEDSWAP) != 0;
    if (page_no == META_PGNO) {
        if (swap) swap_meta(page);
        return 0;
    }
    if (swap && !page_from_file_order(page, t->page_size)) return -1;
    if (pg_page_no(page) != page_no) return -1;
    // A page this run wrote went out as sound as it came in or was made.
    // (Without a pool the page is being converted on its own.)
    if (t->pool != nullptr && mpool_wrote(t->pool, page_no)) return 0;
    return page_is_sound(page, t->page_size) ? 0 : -1;
}

int btree_page_out(void *state, uint32_t page_no, uint8_t *page) {
    auto *t = static_cast<btree_state *>(state);
    if (!(t->flags & TREE_NEEDSWAP)) return 0;
    if (page_no == META_PGNO) {
        swap_meta(page);
    } else {
        page_to_file_order(page, t->page_size);
    }
    return 0;
}
