// Exact-key lookup, and the one routine by which the tree hands stored keys and
// data out: a pointer into the pinned leaf, or a copy in a buffer the tree owns.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "btree/btree_int.h"

void btree_release_pinned(btree_state *t) {
    if (t->pinned_page != nullptr) {
        mpool_release(t->pool, t->pinned_page, 0);
        t->pinned_page = nullptr;
    }
}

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

// Grows the owned buffer to at least `need` bytes. 0, or -1 (buffer unchanged).
int grow(db_item *buf, uint32_t need) {
    if (buf->size >= need) return 0;
    void *p = buf->data == nullptr ? std::malloc(need) : std::realloc(buf->data, need);
    if (p == nullptr) return -1;
    buf->data = p;
    buf->size = need;
    return 0;
}

}  // namespace

int btree_return_pair(btree_state *t, const page_pos *pos, db_item *key_out, db_item *key_buffer,
                      db_item *data_out, db_item *data_buffer, int copy) {
    uint8_t *e = pg_entry(pos->page, pos->index);
    const uint8_t eflags = ent_flags(e);
    const bool make_copy = copy != 0 || (t->flags & TREE_NOPIN) != 0;

    if (key_out != nullptr) {
        const uint32_t ksize = ent_key_size(e);
        if (eflags & ENTRY_BIGKEY) {
            uint32_t len;
            if (chain_read(t, ent_key(e), &len, &key_buffer->data, &key_buffer->size) != 0)
                return -1;
            key_out->data = key_buffer->data;
            key_out->size = len;
        } else if (make_copy) {
            if (grow(key_buffer, ksize) != 0) return -1;
            if (ksize != 0) std::memmove(key_buffer->data, ent_key(e), ksize);
            key_out->data = key_buffer->data;
            key_out->size = ksize;
        } else {
            key_out->data = ent_key(e);
            key_out->size = ksize;
        }
    }

    if (data_out != nullptr) {
        const uint32_t dsize = ent_data_size(e);
        if (eflags & ENTRY_BIGDATA) {
            uint32_t len;
            if (chain_read(t, ent_data(e), &len, &data_buffer->data, &data_buffer->size) != 0)
                return -1;
            data_out->data = data_buffer->data;
            data_out->size = len;
        } else if (make_copy) {
            if (grow(data_buffer, dsize + 1) != 0) return -1;
            if (dsize != 0) std::memmove(data_buffer->data, ent_data(e), dsize);
            data_out->data = data_buffer->data;
            data_out->size = dsize;
        } else {
            data_out->data = ent_data(e);
            data_out->size = dsize;
        }
    }
    return 0;
}
