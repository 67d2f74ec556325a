#include "mpool/frame_index.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The newest frames: a table of RECENT_SLOTS entries, merged into the array
// once RECENT_LIMIT of them are there (a quarter stays free, so probes stay
// short).
constexpr uint32_t RECENT_SLOTS = 4096;
constexpr uint32_t RECENT_LIMIT = RECENT_SLOTS / 4 * 3;
constexpr int RECENT_SHIFT = 32 - 12;
static_assert(RECENT_SLOTS == 1u << (32 - RECENT_SHIFT));

// Bitmap words a rank counts at once: 512 pages.
constexpr uint32_t BLOCK_WORDS = 8;

uint32_t home(uint32_t page_no) { return (page_no * 0x9E3779B1u) >> RECENT_SHIFT; }

}  // namespace

struct frame_index {
    uint64_t *logged;  // a bit for each page with a frame
    uint64_t *merged;  // a bit for each page whose frame is in `slots`
    uint32_t *ranks;   // ranks[b]: merged pages below page 512 * b
    uint32_t words;    // of each bitmap: a multiple of BLOCK_WORDS
    uint32_t *slots;   // the frames of the merged pages, by page
    uint32_t merged_count;
    uint32_t slots_capacity;
    frame_ref recent[RECENT_SLOTS];  // slot NO_FRAME: a free entry
    uint32_t recent_count;
};

namespace {

bool bit(const uint64_t *map, uint32_t words, uint32_t page_no) {
    const uint32_t word = page_no / 64;
    return word < words && (map[word] >> (page_no % 64) & 1) != 0;
}

// Grows the bitmaps (and the ranks) to cover `page_no`. 0, or -1 with ENOMEM
// (the index is as before).
int cover(frame_index *x, uint32_t page_no) {
    const uint32_t need = page_no / 64 / BLOCK_WORDS * BLOCK_WORDS + BLOCK_WORDS;
    if (need <= x->words) return 0;
    const uint32_t words = std::max(need, x->words * 2);
    auto *logged = static_cast<uint64_t *>(std::realloc(x->logged, sizeof(uint64_t) * words));
    if (logged == nullptr) return errno = ENOMEM, -1;
    x->logged = logged;
    auto *merged = static_cast<uint64_t *>(std::realloc(x->merged, sizeof(uint64_t) * words));
    if (merged == nullptr) return errno = ENOMEM, -1;
    x->merged = merged;
    auto *ranks =
        static_cast<uint32_t *>(std::realloc(x->ranks, sizeof(uint32_t) * (words / BLOCK_WORDS)));
    if (ranks == nullptr) return errno = ENOMEM, -1;
    x->ranks = ranks;
    std::fill(logged + x->words, logged + words, uint64_t{0});
    std::fill(merged + x->words, merged + words, uint64_t{0});
    std::fill(ranks + x->words / BLOCK_WORDS, ranks + words / BLOCK_WORDS, x->merged_count);
    x->words = words;
    return 0;
}

// How many merged pages lie below `page_no` (which the bitmaps cover).
uint32_t rank(const frame_index *x, uint32_t page_no) {
    const uint32_t word = page_no / 64;
    uint32_t r = x->ranks[word / BLOCK_WORDS];
    for (uint32_t w = word / BLOCK_WORDS * BLOCK_WORDS; w < word; w++)
        r += static_cast<uint32_t>(std::popcount(x->merged[w]));
    const uint64_t below = (uint64_t{1} << (page_no % 64)) - 1;
    return r + static_cast<uint32_t>(std::popcount(x->merged[word] & below));
}

void clear_recent(frame_index *x) {
    for (frame_ref &e : x->recent) e = {0, NO_FRAME};
    x->recent_count = 0;
}

// Moves the recent entries into the array: sorted by page, each goes in at
// its rank among the merged pages, from the last backwards so that every
// entry moves once; then their bits and the ranks follow. 0, or -1 with
// ENOMEM (nothing moved).
int merge_recent(frame_index *x) {
    if (x->recent_count == 0) return 0;
    const uint32_t total = x->merged_count + x->recent_count;
    if (total > x->slots_capacity) {
        const uint32_t capacity = std::max(total, x->slots_capacity + x->slots_capacity / 2);
        void *grown = std::realloc(x->slots, sizeof(uint32_t) * capacity);
        if (grown == nullptr) return errno = ENOMEM, -1;
        x->slots = static_cast<uint32_t *>(grown);
        x->slots_capacity = capacity;
    }
    uint32_t n = 0;
    for (const frame_ref &e : x->recent)
        if (e.slot != NO_FRAME) x->recent[n++] = e;
    std::sort(x->recent, x->recent + n,
              [](const frame_ref &a, const frame_ref &b) { return a.page_no < b.page_no; });
    uint32_t end = x->merged_count;  // merged entries from here on have moved
    for (uint32_t j = n; j > 0; j--) {
        const frame_ref &e = x->recent[j - 1];
        const uint32_t r = rank(x, e.page_no);
        std::memmove(x->slots + r + j, x->slots + r, sizeof(uint32_t) * (end - r));
        x->slots[r + j - 1] = e.slot;
        end = r;
    }
    for (uint32_t j = 0; j < n; j++) {
        const uint32_t p = x->recent[j].page_no;
        x->merged[p / 64] |= uint64_t{1} << (p % 64);
    }
    uint32_t r = 0;
    for (uint32_t b = 0; b < x->words / BLOCK_WORDS; b++) {
        x->ranks[b] = r;
        for (uint32_t w = b * BLOCK_WORDS; w < (b + 1) * BLOCK_WORDS; w++)
            r += static_cast<uint32_t>(std::popcount(x->merged[w]));
    }
    x->merged_count = total;
    clear_recent(x);
    return 0;
}

}  // namespace

frame_index *frame_index_new() {
    auto *x = static_cast<frame_index *>(std::calloc(1, sizeof(frame_index)));
    if (x == nullptr) return errno = ENOMEM, nullptr;
    clear_recent(x);
    return x;
}

void frame_index_free(frame_index *x) {
    if (x == nullptr) return;
    frame_index_clear(x);
    std::free(x);
}

void frame_index_clear(frame_index *x) {
    std::free(x->logged);
    std::free(x->merged);
    std::free(x->ranks);
    std::free(x->slots);
    x->logged = x->merged = nullptr;
    x->ranks = x->slots = nullptr;
    x->words = x->merged_count = x->slots_capacity = 0;
    clear_recent(x);
}

uint32_t frame_index_find(const frame_index *x, uint32_t page_no) {
    if (!bit(x->logged, x->words, page_no)) return NO_FRAME;
    if (bit(x->merged, x->words, page_no)) return x->slots[rank(x, page_no)];
    for (uint32_t i = home(page_no);; i = (i + 1) % RECENT_SLOTS) {
        const frame_ref &e = x->recent[i];
        if (e.slot == NO_FRAME) return NO_FRAME;
        if (e.page_no == page_no) return e.slot;
    }
}

int frame_index_add(frame_index *x, uint32_t page_no, uint32_t slot) {
    if (x->recent_count == RECENT_LIMIT && merge_recent(x) != 0) return -1;
    if (cover(x, page_no) != 0) return -1;
    x->logged[page_no / 64] |= uint64_t{1} << (page_no % 64);
    uint32_t i = home(page_no);
    while (x->recent[i].slot != NO_FRAME) i = (i + 1) % RECENT_SLOTS;
    x->recent[i] = {page_no, slot};
    x->recent_count++;
    return 0;
}

int64_t frame_index_list(frame_index *x, uint32_t *from, frame_ref *out, uint32_t max) {
    if (merge_recent(x) != 0) return -1;
    uint32_t n = 0;
    uint32_t page = *from;
    if (page / 64 >= x->words || max == 0) return 0;
    uint32_t r = rank(x, page);
    for (uint32_t word = page / 64; word < x->words && n < max; word++) {
        uint64_t bits = x->merged[word];
        if (word == page / 64) bits &= ~((uint64_t{1} << (page % 64)) - 1);
        while (bits != 0 && n < max) {
            const uint32_t p = word * 64 + static_cast<uint32_t>(std::countr_zero(bits));
            out[n++] = {p, x->slots[r++]};
            bits &= bits - 1;
            *from = p + 1;
        }
    }
    return n;
}
