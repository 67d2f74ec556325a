// The frames of a writer's running run, by page: which frame of the log holds
// the image of a page. A bitmap of the pages with a frame answers most asks
// (pages not in the log) at once; the newest frames sit in a small hash
// table, the others in an array sorted by page that grows in place. About
// 8 bytes a frame, and no second copy of the entries as they grow, so a run
// of any size keeps the program within its memory.
#ifndef ZELKOV_MPOOL_FRAME_INDEX_H
#define ZELKOV_MPOOL_FRAME_INDEX_H

#include <cstdint>

// A frame of the log and the page it is for.
struct frame_ref {
    uint32_t page_no;
    uint32_t slot;
};

constexpr uint32_t NO_FRAME = UINT32_MAX;

struct frame_index;

// An empty index, or null with errno ENOMEM.
frame_index *frame_index_new();

// Frees the index (null is ignored).
void frame_index_free(frame_index *x);

// Empties the index and gives back the memory its entries took.
void frame_index_clear(frame_index *x);

// The slot of the frame of `page_no`, or NO_FRAME.
uint32_t frame_index_find(const frame_index *x, uint32_t page_no);

// Records that page `page_no`, which has no frame yet, is in frame `slot`.
// 0, or -1 with ENOMEM (the index is as before).
int frame_index_add(frame_index *x, uint32_t page_no, uint32_t slot);

// Every entry, sorted by page, in *count entries; valid until the next add
// or clear. Null with ENOMEM when the newest entries could not be sorted in.
const frame_ref *frame_index_sorted(frame_index *x, uint32_t *count);

#endif
