// The frames of a writer's running run, by page: which frame of the log holds
// the image of a page. Two bitmaps over the pages answer most asks at once:
// pages not in the log, and pages whose frame is among the older ones, kept
// as an array of frame numbers in page order that a page's rank in its
// bitmap (counted per 512 pages, then within) indexes. The newest frames sit
// in a small hash table until they are merged into that array. About 4 bytes
// a frame and a bit or two a page of the database: the index of a run that
// writes 300k pages (an -A of 1M lines into 5M records) holds about 1.3 MiB.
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

// The entries for pages from *from on, in page order: at most `max` of them
// go to out[0..), and *from moves past the last one given. The count (0 when
// none is left), or -1 with ENOMEM when the newest entries could not be
// merged in (the index is as before).
int64_t frame_index_list(frame_index *x, uint32_t *from, frame_ref *out, uint32_t max);

#endif
