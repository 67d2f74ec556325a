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

// The integers of a page as check_page reads them: in host order, or
// (Swapped) reversed, for a page still in the file's other byte order.
template <bool Swapped>
struct page_fields {
    const uint8_t *pg;
    uint32_t size;

    uint32_t u32(uint32_t off) const {
        const uint32_t v = load32(pg + off);
        return Swapped ? __builtin_bswap32(v) : v;
    }
    uint32_t u16(uint32_t off) const {
        const uint16_t v = load16(pg + off);
        return Swapped ? __builtin_bswap16(v) : v;
    }
    uint32_t free_lower() const { return u16(PH_FREE_LOWER); }
    // A stored 0 reads as 65536, as pg_free_upper has it.
    uint32_t free_upper() const {
        const uint32_t v = u16(PH_FREE_UPPER);
        return v == 0 ? 65536u : v;
    }
    uint32_t slot(unsigned i) const { return u16(PAGE_HEADER_SIZE + SLOT_SIZE * i); }
};

page_check fault_at(page_check c, page_fault f, uint32_t offset, uint64_t value = 0) {
    c.fault = f;
    c.offset = offset;
    c.value = value;
    return c;
}

// Sizes the entry at `off`: its header and the sizes it declares must stay
// inside the page, a big item must carry an 8-byte reference. The entry's
// size in *size, or the fault.
template <bool S>
page_fault entry_extent(const page_fields<S> &f, uint32_t off, bool leaf, uint64_t *size,
                        uint64_t *value) {
    if (uint64_t{off} + ENT_KEY > f.size) return page_fault::entry_cut;
    const uint8_t flags = f.pg[off + ENT_FLAGS];
    const uint64_t key_size = f.u32(off + ENT_KEY_SIZE);
    if ((flags & ENTRY_BIGKEY) && key_size != OVERFLOW_REF_SIZE) {
        *value = key_size;
        return page_fault::big_key_size;
    }
    if (leaf) {
        const uint64_t data_size = f.u32(off + ENT_DATA_SIZE);
        if ((flags & ENTRY_BIGDATA) && data_size != OVERFLOW_REF_SIZE) {
            *value = data_size;
            return page_fault::big_data_size;
        }
        *size = leaf_entry_size(key_size, data_size);
    } else {
        *size = internal_entry_size(key_size);
    }
    if (off + *size > f.size) {
        *value = *size;
        return page_fault::entry_too_long;
    }
    return page_fault::none;
}

// The layout the bulk loader and in-order inserts leave: slot 0 names the
// entry ending at the page end, each later slot the entry ending where the
// one before it starts, the last slot the entry at free_upper. The slots are
// then the very starts the general walk finds, each named once.
template <bool S>
bool slots_tile_in_order(const page_fields<S> &f, unsigned n, bool leaf) {
    uint64_t end = f.size;
    for (unsigned i = 0; i < n; i++) {
        const uint32_t off = f.slot(i);
        uint64_t size = 0, value = 0;
        if (entry_extent(f, off, leaf, &size, &value) != page_fault::none || off + size != end)
            return false;
        end = off;
    }
    return end == f.free_upper();
}

// Any order: every slot must name a distinct 4-byte unit of the entry area
// (one bit per unit, counted from the page end; only the words this page size
// needs are cleared); then the walk from free_upper, entry by entry, must
// find each start named and end exactly at the page end. A slot whose mark
// the walk never took points inside an entry.
template <bool S>
page_check slots_tile_in_any_order(const page_fields<S> &f, page_check c, unsigned n, bool leaf) {
    const uint32_t size = f.size, upper = c.upper;
    if ((size - upper) % 4 != 0) return fault_at(c, page_fault::off_grid, upper);
    uint64_t starts[MAX_PAGE_SIZE / 4 / 64 + 1];
    std::fill_n(starts, size / 4 / 64 + 1, uint64_t{0});
    for (unsigned i = 0; i < n; i++) {
        const uint32_t off = f.slot(i);
        c.slot = static_cast<uint16_t>(i);
        if (off < upper || off >= size || (size - off) % 4 != 0)
            return fault_at(c, page_fault::slot_outside, off);
        const uint32_t unit = (size - off) / 4;
        const uint64_t bit = uint64_t{1} << (unit % 64);
        if (starts[unit / 64] & bit) return fault_at(c, page_fault::slot_repeated, off);
        starts[unit / 64] |= bit;
    }
    c.slot = 0;
    unsigned met = 0;
    for (uint32_t off = upper; off < size; met++) {
        const uint32_t unit = (size - off) / 4;
        const uint64_t bit = uint64_t{1} << (unit % 64);
        if ((starts[unit / 64] & bit) == 0) return fault_at(c, page_fault::unnamed_entry, off);
        starts[unit / 64] &= ~bit;
        uint64_t entry_size = 0, value = 0;
        const page_fault fault = entry_extent(f, off, leaf, &entry_size, &value);
        if (fault != page_fault::none) return fault_at(c, fault, off, value);
        off += static_cast<uint32_t>(entry_size);
    }
    // Each entry met took one slot's mark: all slots are starts when as many
    // entries as slots were met.
    for (unsigned i = 0; met != n && i < n; i++) {
        const uint32_t unit = (size - f.slot(i)) / 4;
        if (starts[unit / 64] & (uint64_t{1} << (unit % 64))) {
            c.slot = static_cast<uint16_t>(i);
            return fault_at(c, page_fault::slot_inside, f.slot(i));
        }
    }
    return c;
}

template <bool S>
page_check check_fields(const page_fields<S> &f, bool shortcut) {
    page_check c{};
    const uint32_t flags = f.u32(PH_FLAGS), kind = flags & PG_TYPE_MASK;
    if (!kind_is_known(kind)) return fault_at(c, page_fault::unknown_kind, 0, flags);
    if (kind == PG_OVERFLOW) return c;
    c.lower = f.free_lower();
    c.upper = f.free_upper();
    if (c.lower < PAGE_HEADER_SIZE || (c.lower & 1u) || c.lower > c.upper || c.upper > f.size)
        return fault_at(c, page_fault::bad_bounds, 0);
    // Entries of the record-number kinds are never converted, so only their
    // header can be judged here.
    if (kind == PG_RINTERNAL || kind == PG_RLEAF) return c;
    const bool leaf = kind == PG_LEAF;
    const unsigned n = (c.lower - PAGE_HEADER_SIZE) / SLOT_SIZE;
    // Entries must tile the entry area: deletion moves the bytes below an
    // entry by its size, which would tear apart overlapping entries.
    if (shortcut && slots_tile_in_order(f, n, leaf)) return c;
    return slots_tile_in_any_order(f, c, n, leaf);
}

}  // namespace

page_check check_page(const uint8_t *pg, uint32_t page_size, unsigned how) {
    const bool shortcut = (how & CHECK_WALK_ONLY) == 0;
    if (how & CHECK_FILE_ORDER) return check_fields(page_fields<true>{pg, page_size}, shortcut);
    return check_fields(page_fields<false>{pg, page_size}, shortcut);
}

void btree_open_slot(uint8_t *pg, unsigned i) {
    const unsigned n = pg_entry_count(pg);
    uint8_t *slots = pg + PAGE_HEADER_SIZE;
    if (i < n)
        std::memmove(slots + SLOT_SIZE * (i + 1), slots + SLOT_SIZE * i, SLOT_SIZE * (n - i));
    pg_set_free_lower(pg, pg_free_lower(pg) + SLOT_SIZE);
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
    pg_set_free_lower(pg, pg_free_lower(pg) - SLOT_SIZE);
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
    p.entry_size = static_cast<uint32_t>(leaf_entry_size(p.key_size, p.data_size));
    return p;
}
