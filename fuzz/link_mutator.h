// A mutation that aims at the walks over on-disk links: it rewrites a sibling
// link (next_page, prev_page), an internal entry's child, a chain's next page
// or the free list head of a database image so that it points back into the
// file: at the page itself, its parent, the root, a neighbour or any page.
// Random bytes almost never form such cycles; these do so on every call.
// Integers are written in the file's byte order, told by the meta magic.
#ifndef ZELKOV_FUZZ_LINK_MUTATOR_H
#define ZELKOV_FUZZ_LINK_MUTATOR_H

#include <cstddef>
#include <cstdint>
#include <random>

namespace link_mutator {

constexpr uint32_t magic = 0x053162;

struct image {
    uint8_t *data;
    size_t size;
    bool swap;  // the file's order is not the host's
    uint32_t page_size;
    uint32_t pages;

    static uint32_t swapped(uint32_t v) {
        return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
    }
    uint32_t get32(size_t off) const {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(data[off + i]) << (8 * i);
        return swap ? swapped(v) : v;
    }
    uint16_t get16(size_t off) const {
        uint16_t v = static_cast<uint16_t>(data[off] | (data[off + 1] << 8));
        return swap ? static_cast<uint16_t>((v >> 8) | (v << 8)) : v;
    }
    void put32(size_t off, uint32_t v) {
        if (swap) v = swapped(v);
        for (int i = 0; i < 4; i++) data[off + i] = static_cast<uint8_t>(v >> (8 * i));
    }
};

// Fills *img from a database image; false when the meta page cannot be read
// (then only ordinary mutations apply). The bytes are composed explicitly, so
// the host's own order does not matter.
inline bool parse(uint8_t *data, size_t size, image *img) {
    if (size < 24) return false;
    img->data = data;
    img->size = size;
    img->swap = false;
    if (img->get32(0) != magic) {
        img->swap = true;
        if (img->get32(0) != magic) return false;
    }
    img->page_size = img->get32(8);
    if (img->page_size < 512 || img->page_size > 65536 || (img->page_size & 1u)) return false;
    img->pages = static_cast<uint32_t>(size / img->page_size);
    return img->pages >= 3;
}

// Page flags of the kinds the mutation looks for.
constexpr uint32_t internal_page = 0x01, leaf_page = 0x02, overflow_page = 0x04;

// Rewrites one link of the image in place. False when the image has no page
// of the kind chosen (nothing changed).
inline bool rewrite_link(image &img, std::minstd_rand &rng) {
    auto pick = [&](uint32_t lo, uint32_t hi) {  // inclusive
        return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
    };
    const uint32_t kind = pick(0, 3);
    if (kind == 3) {  // the free list head: at a tree page or into a cycle
        img.put32(12, pick(1, img.pages - 1));
        return true;
    }
    const uint32_t wanted = kind == 0 ? leaf_page : kind == 1 ? internal_page : overflow_page;
    uint32_t page = 0;
    for (int tries = 0; tries < 16 && page == 0; tries++) {
        uint32_t p = pick(1, img.pages - 1);
        if ((img.get32(size_t{p} * img.page_size + 12) & 0x1f) == wanted) page = p;
    }
    if (page == 0) return false;
    const size_t base = size_t{page} * img.page_size;
    const uint32_t prev = img.get32(base + 4), next = img.get32(base + 8);
    // Targets that make cycles: the page itself, the root, a neighbour (or the
    // neighbour's neighbour), the page one before or after, any page.
    uint32_t targets[] = {page, 1, prev, next, page - 1, page + 1, pick(1, img.pages - 1)};
    if (next != 0 && next < img.pages) targets[3] = img.get32(size_t{next} * img.page_size + 8);
    const uint32_t target = targets[pick(0, 6)];
    if (kind == 0 || kind == 2) {  // a sibling link, or a chain's next page
        img.put32(base + (kind == 0 && pick(0, 1) == 0 ? 4 : 8), target);
        return true;
    }
    // An internal page: a sibling link, or the child of one of its entries.
    const uint32_t lower = img.get16(base + 16);
    if (lower <= 20 || pick(0, 3) == 0) {
        img.put32(base + (pick(0, 1) == 0 ? 4 : 8), target);
        return true;
    }
    const uint32_t slot = pick(0, (lower - 20) / 2 - 1);
    if (20 + 2 * slot + 2 > img.page_size) return false;
    const uint32_t off = img.get16(base + 20 + 2 * slot);
    if (off + 8 > img.page_size) return false;
    // The page itself and the root are its ancestors; a random page may be.
    img.put32(base + off + 4, target);
    return true;
}

}  // namespace link_mutator

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

namespace link_mutator {

// The body of each target's LLVMFuzzerCustomMutator: half of the mutations
// rewrite one to three links, the rest are libFuzzer's own.
inline size_t mutate(uint8_t *data, size_t size, size_t max_size, unsigned int seed) {
    std::minstd_rand rng(seed);
    image img;
    if ((rng() & 1) != 0 && parse(data, size, &img)) {
        const int changes = 1 + static_cast<int>(rng() % 3);
        bool any = false;
        for (int i = 0; i < changes; i++) any |= rewrite_link(img, rng);
        if (any) return size;
    }
    return LLVMFuzzerMutate(data, size, max_size);
}

}  // namespace link_mutator

#endif
