// Hand-built page images and database files for tests of the file format.
#include "tests/support/page_image.h"

#include <dirent.h>
#include <stdlib.h>
#include <stdexcept>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "btree/page.h"

// The meta page is left as raw fill bytes for meta_image to fill in. Other pages get a header from
// pg_init, and `fields` lists the offset and width of every multi-byte number so file_order can
// swap each one.
page_image::page_image(uint32_t page_size, uint32_t page_no, uint32_t flags, uint8_t fill)
    : bytes(page_size, fill) {
    if (page_no == META_PGNO) return;
    uint8_t *pg = bytes.data();
    bool overflow = (flags & PG_TYPE_MASK) == PG_OVERFLOW;
    pg_init(pg, page_no, page_size, flags);
    if (overflow) {
        // Overflow pages hold no slots or entries, so both free bounds are zeroed.
        pg_set_free_lower(pg, 0);
        pg_set_free_upper(pg, 0);
    }
    fields = {{PH_PAGE_NO, 4}, {PH_PREV_PAGE, 4},  {PH_NEXT_PAGE, 4},
              {PH_FLAGS, 4},   {PH_FREE_LOWER, 2}, {PH_FREE_UPPER, 2}};
}

// Entries grow downward from free_upper while the 2-byte slot array grows up after the header. For
// example, with free_upper 512 and an entry size of 40, the entry lands at 472 and free_upper
// becomes 472. The caller must leave room, because nothing checks that the entry stays above
// free_lower.
unsigned page_image::add_leaf(const std::string &key, const std::string &data, uint8_t flags) {
    uint8_t *pg = bytes.data();
    uint32_t size = leaf_entry_size(key.size(), data.size());
    unsigned off = pg_free_upper(pg) - size;
    unsigned index = pg_entry_count(pg);
    // Pre-filling with 0xEE gives any byte not written below, such as padding, a known non-zero
    // value.
    std::fill(pg + off, pg + off + size, 0xEE);
    store32(pg + off + ENT_KEY_SIZE, key.size());
    store32(pg + off + ENT_DATA_SIZE, data.size());
    pg[off + ENT_FLAGS] = flags;
    std::copy(key.begin(), key.end(), pg + off + ENT_KEY);
    std::copy(data.begin(), data.end(), pg + off + ENT_KEY + key.size());
    pg_set_slot(pg, index, off);
    pg_set_free_lower(pg, pg_free_lower(pg) + 2);
    pg_set_free_upper(pg, off);
    fields.push_back({PAGE_HEADER_SIZE + 2 * index, 2});
    fields.push_back({off + ENT_KEY_SIZE, 4});
    fields.push_back({off + ENT_DATA_SIZE, 4});
    // A big key's inline bytes are an overflow reference made of two 4-byte numbers, so both are
    // recorded for swapping.
    if (flags & ENTRY_BIGKEY) {
        fields.push_back({off + ENT_KEY, 4});
        fields.push_back({off + ENT_KEY + 4, 4});
    }
    if (flags & ENTRY_BIGDATA) {
        // A big data reference follows directly after the inline key bytes.
        fields.push_back({off + ENT_KEY + static_cast<unsigned>(key.size()), 4});
        fields.push_back({off + ENT_KEY + static_cast<unsigned>(key.size()) + 4, 4});
    }
    return off;
}

unsigned page_image::add_internal(const std::string &key, uint32_t child, uint8_t flags) {
    uint8_t *pg = bytes.data();
    uint32_t size = internal_entry_size(key.size());
    unsigned off = pg_free_upper(pg) - size;
    unsigned index = pg_entry_count(pg);
    std::fill(pg + off, pg + off + size, 0xEE);
    store32(pg + off + ENT_KEY_SIZE, key.size());
    store32(pg + off + ENT_CHILD_PAGE, child);
    pg[off + ENT_FLAGS] = flags;
    std::copy(key.begin(), key.end(), pg + off + ENT_KEY);
    pg_set_slot(pg, index, off);
    pg_set_free_lower(pg, pg_free_lower(pg) + 2);
    pg_set_free_upper(pg, off);
    fields.push_back({PAGE_HEADER_SIZE + 2 * index, 2});
    fields.push_back({off + ENT_KEY_SIZE, 4});
    fields.push_back({off + ENT_CHILD_PAGE, 4});
    if (flags & ENTRY_BIGKEY) {
        fields.push_back({off + ENT_KEY, 4});
        fields.push_back({off + ENT_KEY + 4, 4});
    }
    return off;
}

page_bytes page_image::file_order() const {
    page_bytes out = bytes;
    // Reversing each recorded field flips the byte order of every number. For example, 512 held as
    // 00 02 00 00 becomes 00 00 02 00, and bytes outside `fields` stay as they are.
    for (auto [off, width] : fields) std::reverse(out.begin() + off, out.begin() + off + width);
    return out;
}

std::string overflow_ref(uint32_t first_page, uint32_t total_size) {
    uint8_t ref[OVERFLOW_REF_SIZE];
    oref_store(ref, first_page, total_size);
    return std::string(reinterpret_cast<char *>(ref), sizeof ref);
}

page_image meta_image(uint32_t page_size, uint32_t free_head, uint32_t flags,
                      uint32_t record_count) {
    page_image m(page_size, META_PGNO, 0);
    uint8_t *pg = m.bytes.data();
    store32(pg + META_MAGIC_OFF, META_MAGIC);
    store32(pg + META_VERSION_OFF, META_VERSION);
    store32(pg + META_PAGE_SIZE_OFF, page_size);
    store32(pg + META_FREE_HEAD_OFF, free_head);
    store32(pg + META_RECORD_COUNT_OFF, record_count);
    store32(pg + META_FLAGS_OFF, flags);
    // Every 4-byte word up to META_SIZE is listed, so each meta field swaps as a 32-bit number.
    for (unsigned off = 0; off < META_SIZE; off += 4) m.fields.push_back({off, 4});
    return m;
}

void write_pages(const std::string &path, const std::vector<page_bytes> &pages) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto &p : pages) out.write(reinterpret_cast<const char *>(p.data()), p.size());
    // A failed write sets the stream's fail state, and that state persists, so this single check
    // covers every page.
    if (!out) throw std::runtime_error("cannot write " + path);
}

page_bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file gives an empty result.
    return page_bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns -1 when /proc/self/fd cannot be opened. The "." and ".." entries are skipped by their
// leading dot.
int open_descriptor_count() {
    int count = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') count++;
    }
    closedir(d);
    return count - 1;  // the directory stream's own descriptor
}
