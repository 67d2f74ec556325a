// Sync and close: moving the tree's changes and meta record to the file, and
// releasing everything an open tree holds.
#include <cerrno>
#include <cstdlib>

#include "btree/btree_int.h"

int btree_write_meta(btree_state *t) {
    uint8_t *meta = mpool_fetch(t->pool, META_PGNO);
    if (meta == nullptr) return -1;
    store32(meta + META_MAGIC_OFF, META_MAGIC);
    store32(meta + META_VERSION_OFF, META_VERSION);
    store32(meta + META_PAGE_SIZE_OFF, t->page_size);
    store32(meta + META_FREE_HEAD_OFF, t->free_head);
    store32(meta + META_RECORD_COUNT_OFF, t->record_count);
    store32(meta + META_FLAGS_OFF, t->flags & META_FLAGS_MASK);
    mpool_release(t->pool, meta, BUF_DIRTY);
    return 0;
}

int btree_sync_tree(btree_state *t) {
    if ((t->flags & (TREE_INMEM | TREE_RDONLY)) || !(t->flags & TREE_MODIFIED)) return 0;
    // The meta record is rewritten at every sync of a changed tree; fetching
    // page 0 last makes the pool write it after every other page.
    if ((t->flags & TREE_METADIRTY) && btree_write_meta(t) != 0) return -1;
    if (mpool_sync(t->pool) != 0) return -1;
    t->flags &= ~TREE_MODIFIED;
    return 0;
}

int btree_sync(db_handle *db, int flags) {
    btree_state *t = tree_of(db);
    btree_release_pinned(t);
    if (flags != 0) return errno = EINVAL, -1;
    return btree_sync_tree(t);
}

int btree_close(db_handle *db) {
    btree_state *t = tree_of(db);
    btree_release_pinned(t);
    // Called directly rather than through the slot, so a disabled handle is
    // still synced. On failure everything stays usable and close can be retried.
    if (btree_sync_tree(t) != 0) return -1;
    if (mpool_close(t->pool) != 0) return -1;
    std::free(t->cursor.saved_key.data);
    std::free(t->return_key.data);
    std::free(t->return_data.data);
    memo_free(t);
    int fd = t->fd;
    file_ops *ops = t->fops;
    std::free(t);
    std::free(db);
    return ops->close(ops, fd) == 0 ? 0 : -1;
}
