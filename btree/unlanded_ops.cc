// Stand-ins for handle operations whose files are not in the tree yet, so that
// the handle table links while the engine is assembled. Each stand-in exists
// only while its real file is absent; this file goes away once all are there.
// (A build directory that compiled this file before the real file arrived
// needs this file rebuilt: touch it.)
#include <cerrno>

#include "btree/btree_int.h"

#if !__has_include("get.cc")
void btree_release_pinned(btree_state *t) {
    if (t->pinned_page != nullptr) {
        mpool_release(t->pool, t->pinned_page, 0);
        t->pinned_page = nullptr;
    }
}
int btree_get(db_handle *, const db_item *, db_item *, int) { return errno = ENOSYS, -1; }
#endif

#if !__has_include("cursor.cc")
int btree_sequence(db_handle *, db_item *, db_item *, int) { return errno = ENOSYS, -1; }
#endif

#if !__has_include("put.cc")
int btree_put(db_handle *, const db_item *, const db_item *, int) { return errno = ENOSYS, -1; }
#endif

#if !__has_include("delete.cc")
int btree_remove(db_handle *, const db_item *, int) { return errno = ENOSYS, -1; }
#endif
