// Sync and close: moving the tree's changes and meta record to the file, and
// releasing everything an open tree holds.
#include <cerrno>
#include <cstdlib>

#include "btree/btree_int.h"
#include "btree/relayout.h"

namespace {

// Writes the meta record into page 0 and hands the page back dirty. 0, or -1
// with errno when page 0 cannot be fetched (nothing written then).
int write_meta(btree_state *t) {
    uint8_t *meta = mpool_fetch(t->pool, META_PGNO);
    if (meta == nullptr) return -1;
    btree_fill_meta(t, meta, t->free_head);
    mpool_release(t->pool, meta, BUF_DIRTY);
    return 0;
}

// Sync without releasing the pin or checking the call's flags: the body of
// sync and close; the meta record is rewritten when it changed.
// 0, or -1 with errno (the tree stays marked modified).
int sync_tree(btree_state *t) {
    if ((t->flags & (TREE_INMEM | TREE_RDONLY)) || !(t->flags & TREE_MODIFIED)) return 0;
    if ((t->flags & TREE_METADIRTY) && write_meta(t) != 0) return -1;
    if (pager_commit(t->pg) != 0) return -1;
    t->flags &= ~TREE_MODIFIED;
    return 0;
}

// Frees the tree's memory, keeping errno.
void free_tree(db_handle *db) {
    btree_state *t = tree_of(db);
    int saved = errno;
    std::free(t->cursor.saved_key.data);
    std::free(t->return_key.data);
    std::free(t->return_data.data);
    memo_free(t);
    std::free(t->taken);
    std::free(t);
    std::free(db);
    errno = saved;
}

}  // namespace

void btree_fill_meta(const btree_state *t, uint8_t *meta, uint32_t free_head) {
    store32(meta + META_MAGIC_OFF, META_MAGIC);
    store32(meta + META_VERSION_OFF, META_VERSION);
    store32(meta + META_PAGE_SIZE_OFF, t->page_size);
    store32(meta + META_FREE_HEAD_OFF, free_head);
    store32(meta + META_RECORD_COUNT_OFF, t->record_count);
    store32(meta + META_FLAGS_OFF, t->flags & META_FLAGS_MASK);
}

int btree_sync(db_handle *db, int flags) {
    btree_state *t = tree_of(db);
    btree_release_pinned(t);
    if (flags != 0) return errno = EINVAL, -1;
    return sync_tree(t);
}

int btree_close(db_handle *db) {
    btree_state *t = tree_of(db);
    btree_release_pinned(t);
    // Called directly rather than through the slot, so a disabled handle is
    // still synced. On failure everything stays usable and close can be
    // retried (or the handle discarded). A replacement is put in place only
    // once its pages are durable; one never changed goes in as the empty
    // file it is, which opens as an empty tree. A tree built by inserts is
    // first copied in key order, unless its leaves are mostly in order or
    // a failure left it half changed.
    if ((t->flags & (TREE_RELAYOUT | TREE_MODIFIED | TREE_DISABLED)) ==
        (TREE_RELAYOUT | TREE_MODIFIED)) {
        if (!btree_leaves_in_order(t) && btree_relayout(t) != 0) return -1;
        t->flags &= ~TREE_RELAYOUT;
    }
    if (sync_tree(t) != 0) return -1;
    if (pager_finish(t->pg) != 0) return -1;
    free_tree(db);
    return 0;
}

bool btree_replaces_existing(db_handle *db) {
    const btree_state *t = tree_of(db);
    return !(t->flags & TREE_INMEM) && pager_replaces_existing(t->pg);
}

int btree_discard(db_handle *db) {
    btree_state *t = tree_of(db);
    btree_release_pinned(t);
    int rc = pager_discard(t->pg);
    free_tree(db);
    return rc;
}
