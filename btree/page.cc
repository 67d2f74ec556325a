// Soundness check of a page read from the file: nothing a reader follows on a
// sound page leads outside it.
#include "btree/page.h"

#include <bitset>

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
    // entry by its size, which would tear apart overlapping entries.
    std::bitset<MAX_PAGE_SIZE / 4> used;
    uint64_t total = 0;
    for (unsigned i = 0; i < n; i++) {
        if (!entry_is_sound(pg, page_size, i, leaf)) return false;
        uint32_t off = pg_slot(pg, i);
        if ((page_size - off) % 4 != 0) return false;
        uint32_t size = pg_entry_size(pg, i);
        for (uint32_t u = (page_size - off - size) / 4; u < (page_size - off) / 4; u++) {
            if (used[u]) return false;
            used[u] = true;
        }
        total += size;
    }
    return total == page_size - pg_free_upper(pg);
}
