// Soundness check of a page read from the file: nothing a reader follows on a
// sound page leads outside it.
#include "btree/page.h"

#include <algorithm>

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

// Entry i of a leaf or internal page: its slot inside the entry area and the
// whole entry, with the sizes it declares, inside the page.
bool entry_is_sound(const uint8_t *pg, uint32_t page_size, unsigned i, bool leaf) {
    uint32_t off = pg_slot(pg, i);
    if (off < pg_free_upper(pg) || uint64_t{off} + ENT_KEY > page_size) return false;
    const uint8_t *e = pg + off;
    uint8_t flags = ent_flags(e);
    uint64_t key_size = ent_key_size(e);
    if ((flags & ENTRY_BIGKEY) && key_size != OVERFLOW_REF_SIZE) return false;
    uint64_t size;
    if (leaf) {
        uint64_t data_size = ent_data_size(e);
        if ((flags & ENTRY_BIGDATA) && data_size != OVERFLOW_REF_SIZE) return false;
        size = (key_size + data_size + 12) & ~uint64_t{3};
    } else {
        size = (key_size + 12) & ~uint64_t{3};
    }
    return off + size <= page_size;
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
    // entry by its size, which would tear apart overlapping entries. Mark where
    // each entry starts, then walk the area from free_upper entry by entry; the
    // walk must meet every entry once and end exactly at the end of the page.
    // One bit per 4-byte unit counted from the end of the page; only the
    // words this page size needs are cleared.
    uint64_t starts[MAX_PAGE_SIZE / 4 / 64 + 1];
    std::fill_n(starts, page_size / 4 / 64 + 1, uint64_t{0});
    auto is_start = [&starts](uint32_t unit) { return (starts[unit / 64] >> (unit % 64)) & 1u; };
    for (unsigned i = 0; i < n; i++) {
        if (!entry_is_sound(pg, page_size, i, leaf)) return false;
        uint32_t from_end = page_size - pg_slot(pg, i);
        if (from_end % 4 != 0 || is_start(from_end / 4)) return false;
        starts[from_end / 4 / 64] |= uint64_t{1} << (from_end / 4 % 64);
    }
    uint32_t off = pg_free_upper(pg);
    unsigned met = 0;
    for (; off < page_size; met++) {
        if (met == n || (page_size - off) % 4 != 0 || !is_start((page_size - off) / 4)) return false;
        const uint8_t *e = pg + off;
        off += leaf ? leaf_entry_size(ent_key_size(e), ent_data_size(e))
                    : internal_entry_size(ent_key_size(e));
    }
    return off == page_size && met == n;
}
