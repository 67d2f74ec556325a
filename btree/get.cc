// Exact-key lookup, and the one routine by which the tree hands stored keys and
// data out: a pointer into the pinned leaf, or a copy in a buffer the tree owns.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "btree/btree_int.h"

int btree_get(db_handle *db, const db_item *key, db_item *data, int flags) {
    btree_state *t = tree_of(db);
    btree_release_pinned(t);
    if (flags != 0) {
        errno = EINVAL;
        return -1;
    }
    int exact;
    page_pos *e = btree_search(t, key, &exact);
    if (e == nullptr) return -1;
    if (!exact) {
        mpool_release(t->pool, e->page, 0);
        return 1;
    }
    int status = btree_return_pair(t, e, nullptr, nullptr, data, &t->return_data, 0);
    if (t->flags & TREE_NOPIN)
        mpool_release(t->pool, e->page, 0);
    else
        t->pinned_page = e->page;
    return status;
}

namespace {

// Hands out one stored item: `bytes` and `size` as they stand in the entry,
// `big` when they are an overflow reference. The item lands in *out, pointing
// into the page, or into `buffer` (grown to `size` + `spare` bytes) when
// copied or read from a chain. 0, or -1 with *out not to be used.
int hand_out(btree_state *t, uint8_t *bytes, uint32_t size, bool big, bool copy, uint32_t spare,
             db_item *out, db_item *buffer) {
    if (big) {
        uint32_t len;
        if (chain_read(t, bytes, &len, &buffer->data, &buffer->size) != 0) return -1;
        // An empty item leaves a buffer that was never grown without a
        // block; it points at its reference then, as an empty item in the
        // page points into the page: no item handed out is null.
        out->data = len != 0 || buffer->data != nullptr ? buffer->data : bytes;
        out->size = len;
    } else if (copy) {
        const uint32_t need = size + spare;
        if (buffer->size < need) {
            void *p =
                buffer->data == nullptr ? std::malloc(need) : std::realloc(buffer->data, need);
            if (p == nullptr) return -1;
            buffer->data = p;
            buffer->size = need;
        }
        if (size != 0) std::memmove(buffer->data, bytes, size);
        out->data = buffer->data;
        out->size = size;
    } else {
        out->data = bytes;
        out->size = size;
    }
    return 0;
}

}  // namespace

int btree_return_pair(btree_state *t, const page_pos *pos, db_item *key_out, db_item *key_buffer,
                      db_item *data_out, db_item *data_buffer, int copy) {
    uint8_t *e = pg_entry(pos->page, pos->index);
    const uint8_t eflags = ent_flags(e);
    // Other bits come from a damaged file: the bytes may be a reference.
    if (eflags & ~(ENTRY_BIGKEY | ENTRY_BIGDATA)) return errno = EINVAL, -1;
    const bool make_copy = copy != 0 || (t->flags & TREE_NOPIN) != 0;
    if (key_out != nullptr && hand_out(t, ent_key(e), ent_key_size(e), eflags & ENTRY_BIGKEY,
                                       make_copy, 0, key_out, key_buffer) != 0)
        return -1;
    // A copied data item gets one spare byte behind it.
    if (data_out != nullptr && hand_out(t, ent_data(e), ent_data_size(e), eflags & ENTRY_BIGDATA,
                                        make_copy, 1, data_out, data_buffer) != 0)
        return -1;
    return 0;
}
