// Pages on their own: the soundness check of a page read from the file
// (nothing a reader follows on a sound page leads outside it), and the
// in-place edits of slots and entries that insertion, split and deletion share.
#include "btree/page.h"

#include <algorithm>
#include <cstring>

#include "btree/page_edit.h"

namespace {

bool kind_is_known(uint32_t kind) {
    return kind == PG_INTERNAL || kind == PG_LEAF || kind == PG_OVERFLOW || kind == PG_RINTERNAL ||
           kind == PG_RLEAF;
}

// free_lower and free_upper in order, inside the page, slot array whole.
bool header_is_sound(const uint8_t *pg, uint32_t page_size) {
    uint32_t lower = pg_free_lower(pg);
    uint32_t upper = pg_free_upper(pg);
    return lower >= PAGE_HEADER_SIZE && (lower & 1u) == 0 && lower <= upper && upper <= page_size;
}

// The size of the entry at `off` when its header and the sizes it declares
// stay inside the page and a big item carries an 8-byte reference; else 0.
uint64_t sound_entry_size(const uint8_t *pg, uint32_t page_size, uint32_t off, bool leaf) {
    if (uint64_t{off} + ENT_KEY > page_size) return 0;
    const uint8_t *e = pg + off;
    uint8_t flags = ent_flags(e);
    uint64_t key_size = ent_key_size(e);
    if ((flags & ENTRY_BIGKEY) && key_size != OVERFLOW_REF_SIZE) return 0;
    uint64_t size;
    if (leaf) {
        uint64_t data_size = ent_data_size(e);
        if ((flags & ENTRY_BIGDATA) && data_size != OVERFLOW_REF_SIZE) return 0;
        size = (key_size + data_size + 12) & ~uint64_t{3};
    } else {
        size = (key_size + 12) & ~uint64_t{3};
    }
    return off + size <= page_size ? size : 0;
}

// The layout the bulk loader and in-order inserts leave: slot 0 names the
// entry ending at the page end, each later slot the entry ending where the
// one before it starts, the last slot the entry at free_upper. The slots are
// then the very starts the general walk marks, each named once.
bool slots_tile_in_order(const uint8_t *pg, uint32_t page_size, unsigned n, bool leaf) {
    uint64_t end = page_size;
    for (unsigned i = 0; i < n; i++) {
        uint32_t off = pg_slot(pg, i);
        uint64_t size = sound_entry_size(pg, page_size, off, leaf);
        if (size == 0 || off + size != end) return false;
        end = off;
    }
    return end == pg_free_upper(pg);
}

// Any order: walk the area from free_upper entry by entry, marking where each
// starts; the walk must end exactly at the end of the page, and the slots must
// name each start once. One bit per 4-byte unit counted from the end of the
// page; only the words this page size needs are cleared.
bool slots_tile_in_any_order(const uint8_t *pg, uint32_t page_size, unsigned n, bool leaf) {
    uint32_t off = pg_free_upper(pg);
    if ((page_size - off) % 4 != 0) return false;
    uint64_t starts[MAX_PAGE_SIZE / 4 / 64 + 1];
    std::fill_n(starts, page_size / 4 / 64 + 1, uint64_t{0});
    unsigned met = 0;
    for (; off < page_size; met++) {
        uint64_t size = sound_entry_size(pg, page_size, off, leaf);
        if (met == n || size == 0) return false;
        uint32_t unit = (page_size - off) / 4;
        starts[unit / 64] |= uint64_t{1} << (unit % 64);
        off += static_cast<uint32_t>(size);
    }
    if (off != page_size || met != n) return false;
    for (unsigned i = 0; i < n; i++) {
        uint32_t slot = pg_slot(pg, i);
        if (slot < pg_free_upper(pg) || slot >= page_size || (page_size - slot) % 4 != 0)
            return false;
        uint32_t unit = (page_size - slot) / 4;
        uint64_t bit = uint64_t{1} << (unit % 64);
        if ((starts[unit / 64] & bit) == 0) return false;  // not a start, or named twice
        starts[unit / 64] &= ~bit;
    }
    return true;
}

}  // namespace

bool page_is_sound(const uint8_t *pg, uint32_t page_size) {
    uint32_t kind = pg_kind(pg);
    if (!kind_is_known(kind)) return false;
    if (kind == PG_OVERFLOW) return true;
    if (!header_is_sound(pg, page_size)) return false;
    // Entries of the record-number kinds are never converted, so only their
    // header can be judged here.
    if (kind == PG_RINTERNAL || kind == PG_RLEAF) return true;
    bool leaf = kind == PG_LEAF;
    unsigned n = pg_entry_count(pg);
    // Entries must tile the entry area: deletion moves the bytes below an
    // entry by its size, which would tear apart overlapping entries. The
    // in-order check settles the common layout without the bitmap; a page it
    // does not settle gets the general walk, which alone decides.
    return slots_tile_in_order(pg, page_size, n, leaf) ||
           slots_tile_in_any_order(pg, page_size, n, leaf);
}

void btree_open_slot(uint8_t *pg, unsigned i) {
    const unsigned n = pg_entry_count(pg);
    uint8_t *slots = pg + PAGE_HEADER_SIZE;
    if (i < n) std::memmove(slots + 2 * (i + 1), slots + 2 * i, 2 * (n - i));
    pg_set_free_lower(pg, pg_free_lower(pg) + 2);
}

uint8_t *btree_place_entry(uint8_t *pg, unsigned slot, uint32_t size) {
    const uint32_t upper = pg_free_upper(pg) - size;
    pg_set_free_upper(pg, upper);
    pg_set_slot(pg, slot, static_cast<uint16_t>(upper));
    return pg + upper;
}

void btree_write_leaf_entry(uint8_t *at, const db_item *key, const db_item *data, uint8_t flags) {
    store32(at + ENT_KEY_SIZE, key->size);
    store32(at + ENT_DATA_SIZE, data->size);
    at[ENT_FLAGS] = flags;
    if (key->size != 0) std::memcpy(at + ENT_KEY, key->data, key->size);
    if (data->size != 0) std::memcpy(at + ENT_KEY + key->size, data->data, data->size);
}

void btree_close_up_entry(uint8_t *pg, uint16_t index, uint32_t size) {
    const uint32_t off = pg_slot(pg, index);
    const uint32_t upper = pg_free_upper(pg);
    std::memmove(pg + upper + size, pg + upper, off - upper);
    pg_set_free_upper(pg, upper + size);

    const uint16_t count = pg_entry_count(pg);
    for (unsigned i = 0; i < index; ++i) {
        const uint16_t s = pg_slot(pg, i);
        if (s < off) pg_set_slot(pg, i, static_cast<uint16_t>(s + size));
    }
    for (unsigned i = index + 1u; i < count; ++i) {
        const uint16_t s = pg_slot(pg, i);
        pg_set_slot(pg, i - 1, s < off ? static_cast<uint16_t>(s + size) : s);
    }
    pg_set_free_lower(pg, pg_free_lower(pg) - 2);
}

entry_plan plan_leaf_entry(uint32_t ovfl_size, uint32_t key_size, uint32_t data_size) {
    entry_plan p{};
    const uint64_t limit = ovfl_size;
    uint64_t ks = key_size;
    uint64_t ds = data_size;
    if (ks + ds > limit) {
        if (ks > limit) {
            p.key_moves = true;
            ks = OVERFLOW_REF_SIZE;
        }
        if (ks + ds > limit) {
            p.data_moves = true;
            ds = OVERFLOW_REF_SIZE;
        }
        if (ks + ds > limit) {
            p.key_moves = true;
            p.data_first = true;
            ks = OVERFLOW_REF_SIZE;
        }
    }
    p.entry_flags =
        static_cast<uint8_t>((p.key_moves ? ENTRY_BIGKEY : 0) | (p.data_moves ? ENTRY_BIGDATA : 0));
    p.key_size = static_cast<uint32_t>(ks);
    p.data_size = static_cast<uint32_t>(ds);
    p.entry_size = leaf_entry_size(p.key_size, p.data_size);
    return p;
}
