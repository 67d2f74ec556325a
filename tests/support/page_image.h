// Hand-built page images and database files for tests of the file format.
//
// A page_image is laid out in host order and remembers where each of its
// multi-byte integers lies, so `file_order()` can give the image a host of the
// other byte order would write, independently of the engine's conversion.
#ifndef ZELKOV_TESTS_SUPPORT_PAGE_IMAGE_H
#define ZELKOV_TESTS_SUPPORT_PAGE_IMAGE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/scratch_dir.h"

using page_bytes = std::vector<uint8_t>;

struct page_image {
    page_bytes bytes;
    // (offset, width) of every integer the format stores in the file's order.
    std::vector<std::pair<unsigned, unsigned>> fields;

    // A page of `page_size` bytes filled with `fill`: with page_no != 0 a page
    // header (empty leaf/internal layout: free_lower 20, free_upper page_size;
    // overflow: both 0); with page_no 0 nothing else.
    page_image(uint32_t page_size, uint32_t page_no, uint32_t flags, uint8_t fill = 0);

    // Adds an entry at the front of the entry area with its slot appended (so
    // entries must be added in key order). `key` and `data` are the stored
    // bytes: for a big item pass overflow_ref(). Returns the entry's offset.
    unsigned add_leaf(const std::string &key, const std::string &data, uint8_t flags = 0);
    unsigned add_internal(const std::string &key, uint32_t child, uint8_t flags = 0);

    // The same page with every recorded integer reversed.
    page_bytes file_order() const;
};

// The 8 stored bytes of an overflow reference, in host order.
std::string overflow_ref(uint32_t first_page, uint32_t total_size);

// Page 0 with the meta record of a tree in host order (fields recorded).
page_image meta_image(uint32_t page_size, uint32_t free_head = 0, uint32_t flags = 0,
                      uint32_t record_count = 0);

// Writes the pages one after another as the whole content of `path`.
void write_pages(const std::string &path, const std::vector<page_bytes> &pages);
// The whole content of `path` (empty when it does not exist).
page_bytes read_file(const std::string &path);
// Number of open descriptors of this process.
int open_descriptor_count();

#endif
