#include "mpool/frame_index.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The newest frames: a table of RECENT_SLOTS entries, merged into the sorted
// array once RECENT_LIMIT of them are there (a quarter stays free, so probes
// stay short).
constexpr uint32_t RECENT_SLOTS = 4096;
constexpr uint32_t RECENT_LIMIT = RECENT_SLOTS / 4 * 3;
constexpr int RECENT_SHIFT = 32 - 12;
static_assert(RECENT_SLOTS == 1u << (32 - RECENT_SHIFT));

uint32_t home(uint32_t page_no) { return (page_no * 0x9E3779B1u) >> RECENT_SHIFT; }

}  // namespace

struct frame_index {
    uint64_t *pages;  // a bit for each page with a frame
    uint32_t page_words;
    frame_ref *sorted;  // older entries, by page
    uint32_t sorted_count;
    uint32_t sorted_capacity;
    frame_ref recent[RECENT_SLOTS];  // slot NO_FRAME: a free entry
    uint32_t recent_count;
};

namespace {

bool has_bit(const frame_index *x, uint32_t page_no) {
    const uint32_t word = page_no / 64;
    return word < x->page_words && (x->pages[word] >> (page_no % 64) & 1) != 0;
}

int set_bit(frame_index *x, uint32_t page_no) {
    const uint32_t word = page_no / 64;
    if (word >= x->page_words) {
        const uint32_t words = std::max(word + 1, x->page_words * 2);
        void *grown = std::realloc(x->pages, sizeof(uint64_t) * words);
        if (grown == nullptr) return errno = ENOMEM, -1;
        x->pages = static_cast<uint64_t *>(grown);
        std::fill(x->pages + x->page_words, x->pages + words, uint64_t{0});
        x->page_words = words;
    }
    x->pages[word] |= uint64_t{1} << (page_no % 64);
    return 0;
}

void clear_recent(frame_index *x) {
    for (frame_ref &e : x->recent) e = {0, NO_FRAME};
    x->recent_count = 0;
}

// Moves the recent entries into the sorted array: they are gathered at the
// front of their table and sorted, the array grows (in place, as the
// allocator can for a large block), and the two are merged from the back.
// 0, or -1 with ENOMEM (nothing moved).
int merge_recent(frame_index *x) {
    if (x->recent_count == 0) return 0;
    const uint32_t total = x->sorted_count + x->recent_count;
    if (total > x->sorted_capacity) {
        uint32_t capacity = std::max(total, x->sorted_capacity + x->sorted_capacity / 2);
        void *grown = std::realloc(x->sorted, sizeof(frame_ref) * capacity);
        if (grown == nullptr) return errno = ENOMEM, -1;
        x->sorted = static_cast<frame_ref *>(grown);
        x->sorted_capacity = capacity;
    }
    uint32_t n = 0;
    for (const frame_ref &e : x->recent)
        if (e.slot != NO_FRAME) x->recent[n++] = e;
    auto by_page = [](const frame_ref &a, const frame_ref &b) { return a.page_no < b.page_no; };
    std::sort(x->recent, x->recent + n, by_page);
    uint32_t i = x->sorted_count;  // sorted entries not placed yet
    uint32_t j = n;                // recent ones
    for (uint32_t k = total; k > 0; k--) {
        if (j == 0 || (i > 0 && x->sorted[i - 1].page_no > x->recent[j - 1].page_no))
            x->sorted[k - 1] = x->sorted[--i];
        else
            x->sorted[k - 1] = x->recent[--j];
    }
    x->sorted_count = total;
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
    std::free(x->pages);
    std::free(x->sorted);
    std::free(x);
}

void frame_index_clear(frame_index *x) {
    std::free(x->pages);
    std::free(x->sorted);
    x->pages = nullptr;
    x->sorted = nullptr;
    x->page_words = x->sorted_count = x->sorted_capacity = 0;
    clear_recent(x);
}

uint32_t frame_index_find(const frame_index *x, uint32_t page_no) {
    if (!has_bit(x, page_no)) return NO_FRAME;
    for (uint32_t i = home(page_no);; i = (i + 1) % RECENT_SLOTS) {
        const frame_ref &e = x->recent[i];
        if (e.slot == NO_FRAME) break;
        if (e.page_no == page_no) return e.slot;
    }
    const frame_ref *begin = x->sorted;
    const frame_ref *end = begin + x->sorted_count;
    const frame_ref *f = std::lower_bound(
        begin, end, page_no, [](const frame_ref &r, uint32_t p) { return r.page_no < p; });
    return f != end && f->page_no == page_no ? f->slot : NO_FRAME;
}

int frame_index_add(frame_index *x, uint32_t page_no, uint32_t slot) {
    if (x->recent_count == RECENT_LIMIT && merge_recent(x) != 0) return -1;
    if (set_bit(x, page_no) != 0) return -1;
    uint32_t i = home(page_no);
    while (x->recent[i].slot != NO_FRAME) i = (i + 1) % RECENT_SLOTS;
    x->recent[i] = {page_no, slot};
    x->recent_count++;
    return 0;
}

const frame_ref *frame_index_sorted(frame_index *x, uint32_t *count) {
    if (merge_recent(x) != 0) return nullptr;
    *count = x->sorted_count;
    return x->sorted;
}
