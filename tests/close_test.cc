// Sync and close: what reaches the file, in which byte order and order of
// pages, and how failures of the file system leave the tree.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "btree/btree_int.h"
#include "mpool/wal.h"
#include "tests/support/fault_file_ops.h"
#include "tests/support/page_image.h"

namespace {

constexpr int CREATE = O_RDWR | O_CREAT | O_TRUNC;

int other_byte_order() {
    return host_byte_order() == BYTE_ORDER_LITTLE ? BYTE_ORDER_BIG : BYTE_ORDER_LITTLE;
}

page_bytes page_of(const page_bytes &file, uint32_t page_size, uint32_t n) {
    if (file.size() < (n + 1) * page_size) return {};
    return page_bytes(file.begin() + n * page_size, file.begin() + (n + 1) * page_size);
}

// Adds pages 2..last to an open tree as empty leaves, released dirty.
void add_leaf_pages(btree_state *t, uint32_t last) {
    for (uint32_t n = 2; n <= last; n++) {
        uint32_t got = 0;
        uint8_t *pg = mpool_new(t->pool, &got);
        ASSERT_NE(pg, nullptr);
        ASSERT_EQ(got, n);
        pg_init(pg, n, t->page_size, PG_LEAF);
        mpool_release(t->pool, pg, BUF_DIRTY);
    }
}

// ---- What a new tree writes ----

// A new tree, changed (TREE_MODIFIED stands for a stored record) and closed,
// is the meta page and the empty root, in the byte order asked for.
TEST(CloseWrites, NewTreeIsMetaPageAndRoot) {
    struct order_case {
        int byte_order;
        uint8_t magic[4];
    } cases[] = {{BYTE_ORDER_LITTLE, {0x62, 0x31, 0x05, 0x00}},
                 {BYTE_ORDER_BIG, {0x00, 0x05, 0x31, 0x62}}};
    scratch_dir dir;
    std::string path = dir.file("db");
    for (const auto &c : cases) {
        for (bool dups : {false, true}) {
            SCOPED_TRACE(std::to_string(c.byte_order) + (dups ? " dups" : " nodups"));
            btree_params p{};
            p.page_size = 4096;
            p.byte_order = c.byte_order;
            p.flags = dups ? PARAM_ALLOW_DUPS : 0;
            db_handle *db = access_open(path.c_str(), CREATE, 0600, ACCESS_BTREE, &p);
            ASSERT_NE(db, nullptr);
            tree_of(db)->flags |= TREE_MODIFIED;
            ASSERT_EQ(db->close(db), 0);

            page_bytes file = read_file(path);
            ASSERT_EQ(file.size(), 8192u);
            EXPECT_EQ(std::memcmp(file.data(), c.magic, 4), 0);
            page_image meta = meta_image(4096, 0, dups ? 0 : TREE_NODUPS);
            page_image root(4096, ROOT_PGNO, PG_LEAF);
            bool swapped = c.byte_order != host_byte_order();
            EXPECT_EQ(page_of(file, 4096, 0), swapped ? meta.file_order() : meta.bytes);
            EXPECT_EQ(page_of(file, 4096, 1), swapped ? root.file_order() : root.bytes);
        }
    }
}

// Stores an integer in the given byte order, whatever the host's.
void put_ordered(uint8_t *p, uint32_t v, unsigned width, int order) {
    for (unsigned i = 0; i < width; i++) {
        unsigned shift = order == BYTE_ORDER_LITTLE ? 8 * i : 8 * (width - 1 - i);
        p[i] = static_cast<uint8_t>(v >> shift);
    }
}

// One record ("k" with its NUL, data "k v" with its NUL) in a 4096-byte-page
// tree that allows duplicates: the whole file, byte for byte, in both orders.
// Only the entry's last byte (padding) is left unchecked.
TEST(CloseWrites, OneRecordFileByteForByte) {
    scratch_dir dir;
    std::string path = dir.file("db");
    for (int order : {BYTE_ORDER_LITTLE, BYTE_ORDER_BIG}) {
        SCOPED_TRACE(order);
        btree_params p{};
        p.page_size = 4096;
        p.byte_order = order;
        p.flags = PARAM_ALLOW_DUPS;
        db_handle *db = access_open(path.c_str(), CREATE, 0600, ACCESS_BTREE, &p);
        ASSERT_NE(db, nullptr);
        char k[] = "k", v[] = "k v";
        db_item key{k, 2}, data{v, 4};
        ASSERT_EQ(db->put(db, &key, &data, 0), 0);
        ASSERT_EQ(db->close(db), 0);

        page_bytes expected(8192, 0);
        uint8_t *meta = expected.data();
        put_ordered(meta + 0, META_MAGIC, 4, order);
        put_ordered(meta + 4, 3, 4, order);
        put_ordered(meta + 8, 4096, 4, order);
        uint8_t *root = expected.data() + 4096;
        put_ordered(root + 0, 1, 4, order);
        put_ordered(root + 12, PG_LEAF, 4, order);
        put_ordered(root + 16, 22, 2, order);
        put_ordered(root + 18, 4080, 2, order);
        put_ordered(root + 20, 4080, 2, order);
        put_ordered(root + 4080, 2, 4, order);
        put_ordered(root + 4084, 4, 4, order);
        std::memcpy(root + 4089, "k\0k v\0", 6);

        page_bytes file = read_file(path);
        ASSERT_EQ(file.size(), 8192u);
        file.back() = 0;  // the entry's padding byte has no meaning
        EXPECT_EQ(file, expected);
    }
}

TEST(CloseWrites, UnchangedNewTreeLeavesFileEmpty) {
    scratch_dir dir;
    std::string path = dir.file("db");
    db_handle *db = access_open(path.c_str(), CREATE, 0600, ACCESS_BTREE, nullptr);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->sync(db, 0), 0);
    ASSERT_EQ(db->close(db), 0);
    EXPECT_TRUE(read_file(path).empty());
    // Opened again, it is a new tree once more.
    db = access_open(path.c_str(), O_RDWR, 0, ACCESS_BTREE, nullptr);
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(tree_of(db)->flags & TREE_METADIRTY);
    ASSERT_EQ(db->close(db), 0);
}

// A file table that records the offset of every page written to the file
// `fd` (once set; the log's calls are not counted) and its fsyncs.
struct recording_ops {
    file_ops ops;
    std::vector<off_t> writes;
    int fsyncs = 0;
    int fd = -1;
};

ssize_t record_pwrite(file_ops *ops, int fd, const void *buf, size_t count, off_t offset) {
    auto *r = reinterpret_cast<recording_ops *>(ops);
    if (fd == r->fd) r->writes.push_back(offset);
    return pwrite(fd, buf, count, offset);
}

int record_fsync(file_ops *ops, int fd) {
    auto *r = reinterpret_cast<recording_ops *>(ops);
    if (fd == r->fd) r->fsyncs++;
    return fsync(fd);
}

recording_ops make_recording_ops() {
    recording_ops r{*posix_file_ops(), {}, 0, -1};
    r.ops.pwrite = record_pwrite;
    r.ops.fsync = record_fsync;
    r.ops.pwritev = nullptr;  // every page through record_pwrite
    return r;
}

// A sync copies the changed pages into the database in file order, adjacent
// ones in one call, once they are committed in the log, and fsyncs it once;
// a sync with nothing changed writes nothing.
TEST(Sync, OnlyChangesAreCopiedInFileOrder) {
    scratch_dir dir;
    recording_ops rec = make_recording_ops();
    btree_params p{};
    p.page_size = 512;
    p.fops = &rec.ops;
    db_handle *db = access_open(dir.file("db").c_str(), CREATE, 0600, ACCESS_BTREE, &p);
    ASSERT_NE(db, nullptr);
    btree_state *t = tree_of(db);
    rec.fd = t->fd;
    add_leaf_pages(t, 4);
    t->flags |= TREE_MODIFIED;
    ASSERT_EQ(db->sync(db, 0), 0);
    EXPECT_EQ(rec.writes, (std::vector<off_t>{0}));
    EXPECT_EQ(rec.fsyncs, 1);
    EXPECT_FALSE(t->flags & TREE_MODIFIED);

    // A second sync has nothing to do.
    ASSERT_EQ(db->sync(db, 0), 0);
    EXPECT_EQ(rec.writes.size(), 1u);
    EXPECT_EQ(rec.fsyncs, 1);

    // Nonzero flags are refused before anything is written.
    uint8_t *pg = mpool_fetch(t->pool, 3);
    ASSERT_NE(pg, nullptr);
    mpool_release(t->pool, pg, BUF_DIRTY);
    t->flags |= TREE_MODIFIED;
    errno = 0;
    EXPECT_EQ(db->sync(db, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(rec.writes.size(), 1u);

    // Only the changed page and the meta page go in.
    ASSERT_EQ(db->close(db), 0);
    EXPECT_EQ(rec.writes, (std::vector<off_t>{0, 0, 3 * 512}));
}

TEST(Sync, TemporaryTreeIsNeverSynced) {
    scratch_dir dir;
    recording_ops rec = make_recording_ops();
    btree_params p{};
    p.fops = &rec.ops;
    setenv("TMPDIR", dir.path.c_str(), 1);
    db_handle *db = access_open(nullptr, O_RDWR, 0, ACCESS_BTREE, &p);
    unsetenv("TMPDIR");
    ASSERT_NE(db, nullptr);
    rec.fd = tree_of(db)->fd;
    tree_of(db)->flags |= TREE_MODIFIED;
    EXPECT_EQ(db->sync(db, 0), 0);
    EXPECT_EQ(db->close(db), 0);
    EXPECT_TRUE(rec.writes.empty());
    EXPECT_EQ(rec.fsyncs, 0);
}

// ---- A file of the other byte order ----

// Pages written back to a file of the other order are in that order, the
// cached pages stay in host order across syncs, and the meta record is
// rewritten in the file's order.
TEST(OtherOrder, WrittenBackInTheFilesOrder) {
    scratch_dir dir;
    std::string path = dir.file("db");
    const uint32_t ps = 1024;
    page_image root(ps, 1, PG_LEAF);
    write_pages(path, {meta_image(ps, 0, TREE_NODUPS).file_order(), root.file_order(),
                       page_image(ps, 2, PG_LEAF).file_order()});

    page_image changed(ps, 2, PG_LEAF);
    changed.add_leaf("fig", "sweet");
    changed.add_leaf("kiwi", overflow_ref(0x00000009, 0x00001234), ENTRY_BIGDATA);
    pg_set_prev(changed.bytes.data(), 1);

    db_handle *db = access_open(path.c_str(), O_RDWR, 0, ACCESS_BTREE, nullptr);
    ASSERT_NE(db, nullptr);
    btree_state *t = tree_of(db);
    ASSERT_TRUE(t->flags & TREE_NEEDSWAP);
    EXPECT_EQ(t->byte_order, host_byte_order());
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        uint8_t *pg = mpool_fetch(t->pool, 2);
        ASSERT_NE(pg, nullptr);
        if (round == 0) {
            std::memcpy(pg, changed.bytes.data(), ps);
        } else {
            EXPECT_EQ(std::memcmp(pg, changed.bytes.data(), ps), 0);  // still host order
        }
        mpool_release(t->pool, pg, BUF_DIRTY);
        t->flags |= TREE_MODIFIED;
        ASSERT_EQ(db->sync(db, 0), 0);
        EXPECT_EQ(page_of(read_file(path), ps, 2), changed.file_order());
    }
    t->free_head = 2;
    t->flags |= TREE_METADIRTY | TREE_MODIFIED;
    ASSERT_EQ(db->close(db), 0);

    page_bytes file = read_file(path);
    EXPECT_EQ(page_of(file, ps, 0), meta_image(ps, 2, TREE_NODUPS).file_order());
    EXPECT_EQ(page_of(file, ps, 1), root.file_order());

    db = access_open(path.c_str(), O_RDONLY, 0, ACCESS_BTREE, nullptr);
    ASSERT_NE(db, nullptr);
    t = tree_of(db);
    EXPECT_TRUE(t->flags & TREE_NEEDSWAP);
    EXPECT_EQ(t->free_head, 2u);
    uint8_t *pg = mpool_fetch(t->pool, 2);
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(std::memcmp(pg, changed.bytes.data(), ps), 0);
    mpool_release(t->pool, pg, 0);
    EXPECT_EQ(db->close(db), 0);
}

// A tree created in the other order reopens with that order and reads its
// meta record right.
TEST(OtherOrder, CreatedTreeReopens) {
    scratch_dir dir;
    std::string path = dir.file("db");
    btree_params p{};
    p.page_size = 2048;
    p.byte_order = other_byte_order();
    db_handle *db = access_open(path.c_str(), CREATE, 0600, ACCESS_BTREE, &p);
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(tree_of(db)->flags & TREE_NEEDSWAP);
    add_leaf_pages(tree_of(db), 3);
    tree_of(db)->free_head = 3;
    tree_of(db)->flags |= TREE_MODIFIED;
    ASSERT_EQ(db->close(db), 0);

    db = access_open(path.c_str(), O_RDWR, 0, ACCESS_BTREE, nullptr);
    ASSERT_NE(db, nullptr);
    btree_state *t = tree_of(db);
    EXPECT_TRUE(t->flags & TREE_NEEDSWAP);
    EXPECT_EQ(t->page_size, 2048u);
    EXPECT_EQ(t->free_head, 3u);
    EXPECT_EQ(t->flags & (TREE_NODUPS | TREE_RECNO), TREE_NODUPS);
    for (uint32_t n = 1; n <= 3; n++) {
        uint8_t *pg = mpool_fetch(t->pool, n);
        ASSERT_NE(pg, nullptr) << n;
        EXPECT_EQ(pg_page_no(pg), n);
        EXPECT_EQ(pg_free_upper(pg), 2048u);
        mpool_release(t->pool, pg, 0);
    }
    EXPECT_EQ(db->close(db), 0);
}

// ---- Failures of the file system ----

struct failing_tree {
    scratch_dir dir;
    fault_file_ops ops;
    db_handle *db = nullptr;
    btree_state *t = nullptr;
    std::string path;

    // A new 512-byte-page tree with pages 0..4 dirty.
    failing_tree() {
        path = dir.file("db");
        btree_params p{};
        p.page_size = 512;
        p.fops = ops.table();
        db = access_open(path.c_str(), CREATE, 0600, ACCESS_BTREE, &p);
        if (db == nullptr) return;
        t = tree_of(db);
        add_leaf_pages(t, 4);
        t->flags |= TREE_MODIFIED;
    }

    // The database holds the five pages, as a reader sees it.
    void expect_committed() {
        page_bytes file = read_file(path);
        ASSERT_EQ(file.size(), 5 * 512u);
        EXPECT_EQ(page_of(file, 512, 0), meta_image(512, 0, TREE_NODUPS).bytes);
        for (uint32_t n = 1; n <= 4; n++)
            EXPECT_EQ(page_of(file, 512, n), page_image(512, n, PG_LEAF).bytes);
    }
};

// A write to the log fails during the sync: the database is not touched, the
// tree stays changed, and close fails without releasing anything until the
// file system recovers; then it commits everything.
TEST(SyncFailure, FailedLogWriteLeavesTheDatabaseAndCloseCanBeRetried) {
    failing_tree f;
    ASSERT_NE(f.db, nullptr);
    f.ops.fail_pwrite_at = 2;
    f.ops.fail_later_pwrites = true;
    errno = 0;
    EXPECT_EQ(f.db->sync(f.db, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(f.t->flags & TREE_MODIFIED);
    EXPECT_TRUE(read_file(f.path).empty());

    EXPECT_EQ(f.db->close(f.db), -1);
    EXPECT_EQ(f.db->close(f.db), -1);
    EXPECT_TRUE(read_file(f.path).empty());

    f.ops.fail_pwrite_at = 0;
    f.ops.fail_later_pwrites = false;
    ASSERT_EQ(f.db->close(f.db), 0);
    f.expect_committed();
}

// The log's fsync fails: nothing is committed and the database is not
// touched. The run is not tried again, even once fsyncs work: what the failed
// fsync should have made durable may be lost on the disk while the cache
// still shows it. Every later close fails, the handle can only be
// discarded, and the log holds no run.
TEST(SyncFailure, FailedFsyncFailsSyncAndClose) {
    failing_tree f;
    ASSERT_NE(f.db, nullptr);
    f.ops.fail_fsync = true;
    errno = 0;
    EXPECT_EQ(f.db->sync(f.db, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(f.t->flags & TREE_MODIFIED);
    EXPECT_EQ(f.db->close(f.db), -1);
    EXPECT_TRUE(read_file(f.path).empty());
    f.ops.fail_fsync = false;
    errno = 0;
    EXPECT_EQ(f.db->close(f.db), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(f.db->discard(f.db), 0);
    f.db = nullptr;
    EXPECT_TRUE(read_file(f.path).empty());
    EXPECT_EQ(access((f.path + "-wal").c_str(), F_OK), -1);  // the log this run made goes
}

// A write into the database fails during the copy, after the commit: the run
// is committed all the same (the sync says so), and the next open copies it.
TEST(SyncFailure, FailedCopyIsFinishedByTheNextOpen) {
    failing_tree f;
    ASSERT_NE(f.db, nullptr);
    f.ops.only_fd = f.t->fd;
    f.ops.fail_pwrite_at = 1;
    EXPECT_EQ(f.db->sync(f.db, 0), 0);
    EXPECT_FALSE(f.t->flags & TREE_MODIFIED);
    ASSERT_EQ(f.db->close(f.db), 0);
    EXPECT_NE(read_file(f.path).size(), 5 * 512u);

    db_handle *db = access_open(f.path.c_str(), O_RDONLY, 0, ACCESS_BTREE, nullptr);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(db->close(db), 0);
    f.expect_committed();
}

}  // namespace
