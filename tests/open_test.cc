// Opening and creating trees: parameter checks and defaults, existing files of
// either byte order, temporary trees, and the handle's own services.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "btree/btree_int.h"
#include "tests/support/fault_file_ops.h"
#include "tests/support/page_image.h"

namespace {

// Create, truncate and read-write flags, used wherever a test needs a new file; the refusal cases
// add or strip bits from this base.
constexpr int CREATE = O_RDWR | O_CREAT | O_TRUNC;

// Existence check only; the refusal test uses it to show a refused open created no file.
bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Gives whichever of the two byte orders the host does not use, so a test can ask for a swapped
// layout on any machine.
int other_byte_order() {
    return host_byte_order() == BYTE_ORDER_LITTLE ? BYTE_ORDER_BIG : BYTE_ORDER_LITTLE;
}

// ---- Refusals ----

struct refusal_case {
    const char *name;
    int flags;
    int type;
    btree_params params;
};

// Starts from value-initialized params, so every field the lambda leaves alone stays zero; a
// captureless lambda converts to the function pointer this takes.
btree_params with(void (*set)(btree_params &)) {
    btree_params p{};
    set(p);
    return p;
}

// Each case must fail with null and EINVAL and leave no file behind; the named cases show the
// accepted page sizes are even and within 512..65536, since 513, 4095 and 65537 fail while 514
// passes elsewhere.
TEST(OpenRefusal, BadFlagsAndParametersGiveEinvalAndTouchNoFile) {
    const refusal_case cases[] = {
        {"page size 511", CREATE, ACCESS_BTREE, with([](btree_params &p) { p.page_size = 511; })},
        {"page size 513", CREATE, ACCESS_BTREE, with([](btree_params &p) { p.page_size = 513; })},
        {"page size 65537", CREATE, ACCESS_BTREE,
         with([](btree_params &p) { p.page_size = 65537; })},
        {"page size 65538", CREATE, ACCESS_BTREE,
         with([](btree_params &p) { p.page_size = 65538; })},
        {"odd page size", CREATE, ACCESS_BTREE, with([](btree_params &p) { p.page_size = 4095; })},
        {"page size 256", CREATE, ACCESS_BTREE, with([](btree_params &p) { p.page_size = 256; })},
        {"min keys 1", CREATE, ACCESS_BTREE,
         with([](btree_params &p) { p.min_keys_per_page = 1; })},
        {"min keys negative", CREATE, ACCESS_BTREE,
         with([](btree_params &p) { p.min_keys_per_page = -5; })},
        {"byte order 3412", CREATE, ACCESS_BTREE,
         with([](btree_params &p) { p.byte_order = 3412; })},
        {"byte order 1", CREATE, ACCESS_BTREE, with([](btree_params &p) { p.byte_order = 1; })},
        {"unknown parameter flag", CREATE, ACCESS_BTREE,
         with([](btree_params &p) { p.flags = 0x80; })},
        {"replace without create", O_RDWR, ACCESS_BTREE,
         with([](btree_params &p) { p.flags = PARAM_REPLACE; })},
        {"replace read-only", O_RDONLY | O_CREAT, ACCESS_BTREE,
         with([](btree_params &p) { p.flags = PARAM_REPLACE; })},
        {"relayout without replace", CREATE, ACCESS_BTREE,
         with([](btree_params &p) { p.flags = PARAM_RELAYOUT; })},
        {"lock wait below held", CREATE, ACCESS_BTREE,
         with([](btree_params &p) { p.lock_wait = -3; })},
        {"write-only", O_WRONLY | O_CREAT, ACCESS_BTREE, {}},
        {"both access bits", O_RDWR | O_WRONLY | O_CREAT, ACCESS_BTREE, {}},
        {"append", CREATE | O_APPEND, ACCESS_BTREE, {}},
        {"no controlling tty", CREATE | O_NOCTTY, ACCESS_BTREE, {}},
        {"sync writes", CREATE | O_SYNC, ACCESS_BTREE, {}},
        {"unknown extra bit", CREATE | 0x10000000, ACCESS_BTREE, {}},
        {"other access method", CREATE, 1, {}},
    };
    // All cases share one path, so a case that wrongly created the file would also be caught by
    // the next case's existence check.
    scratch_dir dir;
    std::string path = dir.file("db");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case so an EINVAL left over from an earlier case cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(access_open(path.c_str(), c.flags, 0600, c.type, &c.params), nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_FALSE(exists(path));
    }
}

TEST(OpenRefusal, TemporaryTreeNeedsReadWrite) {
    errno = 0;
    // A null path asks for a temporary tree; without read-write access it is refused with EINVAL.
    EXPECT_EQ(access_open(nullptr, O_RDONLY, 0, ACCESS_BTREE, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(OpenRefusal, MissingFileWithoutCreateKeepsOpenError) {
    scratch_dir dir;
    errno = 0;
    // Without O_CREAT a missing file is not created, and errno is left as the underlying open set
    // it.
    EXPECT_EQ(access_open(dir.file("absent").c_str(), O_RDONLY, 0, ACCESS_BTREE, nullptr), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

// ---- Accepted parameters and defaults ----

struct accepted_case {
    const char *name;
    btree_params params;
    uint32_t page_size;
    uint16_t ovfl_size;
};

// Each row names a page size and key minimum and the overflow size the tree must derive; min keys
// 0 is taken as the default, and the floor row expects 30 for 40 keys in 512 bytes.
TEST(OpenParams, LimitsAndDefaultsAreAccepted) {
    const accepted_case cases[] = {
        {"page size 512", with([](btree_params &p) { p.page_size = 512; }), 512, 232},
        {"page size 65536", with([](btree_params &p) { p.page_size = 65536; }), 65536, 32744},
        {"page size 4096, min keys 0", with([](btree_params &p) { p.page_size = 4096; }), 4096,
         2024},
        {"page size 8192", with([](btree_params &p) { p.page_size = 8192; }), 8192, 4072},
        {"min keys 3", with([](btree_params &p) { p.page_size = 4096, p.min_keys_per_page = 3; }),
         4096, 1344},
        {"min keys floor",
         with([](btree_params &p) { p.page_size = 512, p.min_keys_per_page = 40; }), 512, 30},
        {"page size 514", with([](btree_params &p) { p.page_size = 514; }), 514, 233},
    };
    scratch_dir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The same path is reused; CREATE truncates it, so each case starts from an empty file.
        db_handle *db = access_open(dir.file("db").c_str(), CREATE, 0600, ACCESS_BTREE, &c.params);
        ASSERT_NE(db, nullptr);
        btree_state *t = tree_of(db);
        EXPECT_EQ(t->page_size, c.page_size);
        EXPECT_EQ(t->ovfl_size, c.ovfl_size);
        EXPECT_EQ(db->close(db), 0);
    }
}

TEST(OpenParams, NewTreeDefaults) {
    scratch_dir dir;
    std::string path = dir.file("db");
    db_handle *db = access_open(path.c_str(), CREATE, 0600, ACCESS_BTREE, nullptr);
    ASSERT_NE(db, nullptr);
    btree_state *t = tree_of(db);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Mirrors the open's choice when no page size is given: the filesystem block size clamped to
    // 512..65536.
    uint32_t expected = st.st_blksize < 512 ? 512 : st.st_blksize > 65536 ? 65536 : st.st_blksize;
    EXPECT_EQ(t->page_size, expected);
    // The overflow size is computed with a key count of 2, the same count the meta-record test
    // expects for an existing file.
    EXPECT_EQ(t->ovfl_size, ovfl_size_for(expected, 2));
    EXPECT_EQ(db->type, ACCESS_BTREE);
    EXPECT_EQ(t->handle, db);
    EXPECT_EQ(t->compare, btree_default_compare);
    EXPECT_EQ(t->prefix, btree_default_prefix);
    EXPECT_EQ(t->byte_order, host_byte_order());
    EXPECT_EQ(t->insert_order, ORDER_NONE);
    // A new tree refuses duplicates and has its meta record marked dirty, so it is written out on
    // close.
    EXPECT_EQ(t->flags, TREE_NODUPS | TREE_METADIRTY);
    EXPECT_EQ(t->free_head, 0u);
    EXPECT_EQ(db->close(db), 0);
}

int own_compare(const db_item *, const db_item *) { return 0; }
uint32_t own_prefix(const db_item *, const db_item *) { return 1; }

// With only a compare function given, the default prefix function is not kept and prefix is null;
// a prefix is kept only when supplied too.
TEST(OpenParams, CallerCompareKeepsPrefixUnlessGiven) {
    scratch_dir dir;
    btree_params p{};
    p.compare = own_compare;
    p.flags = PARAM_ALLOW_DUPS;
    // OPEN_NOPIN in the open flags must show up as TREE_NOPIN, and PARAM_ALLOW_DUPS must clear
    // TREE_NODUPS.
    db_handle *db = access_open(dir.file("a").c_str(), CREATE | OPEN_NOPIN, 0600, ACCESS_BTREE, &p);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(tree_of(db)->compare, own_compare);
    EXPECT_EQ(tree_of(db)->prefix, nullptr);
    EXPECT_EQ(tree_of(db)->flags & (TREE_NODUPS | TREE_NOPIN), TREE_NOPIN);
    EXPECT_EQ(db->close(db), 0);

    p.prefix = own_prefix;
    // These two high open-flag bits are accepted, unlike 0x10000000 in the refusal table; without
    // OPEN_NOPIN the tree must not set TREE_NOPIN.
    db = access_open(dir.file("b").c_str(), CREATE | 0x40000000 | static_cast<int>(0x80000000u),
                     0600, ACCESS_BTREE, &p);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(tree_of(db)->prefix, own_prefix);
    EXPECT_EQ(tree_of(db)->flags & TREE_NOPIN, 0u);
    EXPECT_EQ(db->close(db), 0);
}

// A file table whose fstat reports a chosen block size.
struct block_size_ops {
    file_ops ops;
    blksize_t block_size;
};

// The cast back to the wrapper works because ops is its first member; the real fstat runs first
// and only st_blksize is replaced.
int fstat_with_block_size(file_ops *ops, int fd, struct stat *st) {
    auto *self = reinterpret_cast<block_size_ops *>(ops);
    if (fstat(fd, st) != 0) return -1;
    st->st_blksize = self->block_size;
    return 0;
}

// Each row maps a reported block size to the page size chosen: 256 and 0 rise to 512, 131072 falls
// to 65536, and the odd 4097 drops to the even 4096.
TEST(OpenParams, PageSizeFromBlockSizeIsKeptInRangeAndEven) {
    struct {
        blksize_t block;
        uint32_t page_size;
    } cases[] = {{4096, 4096}, {256, 512}, {0, 512}, {131072, 65536}, {4097, 4096}, {1000, 1000}};
    scratch_dir dir;
    for (auto c : cases) {
        SCOPED_TRACE(c.block);
        // Copies the stock POSIX table so only fstat differs from normal file access.
        block_size_ops ops{*posix_file_ops(), c.block};
        ops.ops.fstat = fstat_with_block_size;
        btree_params p{};
        p.fops = &ops.ops;
        std::string path = dir.file("db");
        db_handle *db = access_open(path.c_str(), CREATE, 0600, ACCESS_BTREE, &p);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(tree_of(db)->page_size, c.page_size);
        // The page size chosen must be one a later open accepts.
        tree_of(db)->flags |= TREE_MODIFIED;
        // With the tree marked changed, close writes it out, and the read-only reopen then takes
        // the page size back from the file.
        ASSERT_EQ(db->close(db), 0);
        db = access_open(path.c_str(), O_RDONLY, 0, ACCESS_BTREE, nullptr);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(tree_of(db)->page_size, c.page_size);
        EXPECT_EQ(db->close(db), 0);
    }
}

// ---- Pool budget ----

// Opens a file of `pages` sound pages, reads pages 1..n twice over, and
// counts the reads of the second pass: none while n pages fit the budget.
uint64_t second_pass_reads(uint32_t cache_size, uint32_t page_size, uint32_t n) {
    // Page 0 is a meta page and pages 1..n are leaves, so every fetched page number exists in the
    // file.
    scratch_dir dir;
    std::string path = dir.file("db");
    std::vector<page_bytes> pages = {meta_image(page_size).bytes};
    for (uint32_t i = 1; i <= n; i++) pages.push_back(page_image(page_size, i, PG_LEAF).bytes);
    write_pages(path, pages);
    fault_file_ops ops;
    btree_params p{};
    p.cache_size = cache_size;
    p.fops = ops.table();
    // Opened read-only so the passes only read; the fault table counts each pread.
    db_handle *db = access_open(path.c_str(), O_RDONLY, 0, ACCESS_BTREE, &p);
    EXPECT_NE(db, nullptr);
    // An all-ones count makes the caller's equality-with-zero check fail as well when the open
    // fails.
    if (db == nullptr) return ~0ull;
    btree_state *t = tree_of(db);
    uint64_t reads = 0;
    for (int pass = 0; pass < 2; pass++) {
        // Counts are reset at the start of each pass, so after the loop reads holds the second
        // pass alone: the first pass fills the pool and the second reads again only for pages
        // evicted.
        ops.reset_counts();
        for (uint32_t i = 1; i <= n; i++) {
            uint8_t *pg = mpool_fetch(t->pool, i);
            EXPECT_NE(pg, nullptr);
            if (pg != nullptr) mpool_release(t->pool, pg, 0);
        }
        reads = ops.preads;
    }
    EXPECT_EQ(db->close(db), 0);
    return reads;
}

// Budgets are worked in pages of 512 bytes: 1024 bytes buys 2 pages and is raised to 5; 6*512+1
// rounds up to 7, so 7 pages stay cached and 8 do not.
TEST(OpenParams, PoolBudgetInPages) {
    // No budget: five pages.
    EXPECT_EQ(second_pass_reads(0, 512, 5), 0u);
    EXPECT_GT(second_pass_reads(0, 512, 6), 0u);
    // A budget below five pages is raised to five.
    EXPECT_EQ(second_pass_reads(1024, 512, 5), 0u);
    EXPECT_GT(second_pass_reads(1024, 512, 6), 0u);
    // A budget is rounded up to whole pages.
    EXPECT_EQ(second_pass_reads(6 * 512 + 1, 512, 7), 0u);
    EXPECT_GT(second_pass_reads(6 * 512 + 1, 512, 8), 0u);
    // The largest budget does not wrap around to a small one.
    EXPECT_EQ(second_pass_reads(0xFFFFFFFFu, 512, 20), 0u);
    // Past 1 MiB a budget pays for each page's bookkeeping too: 1 MiB buys
    // 2048 pages of 512 bytes, and each further page costs its bookkeeping.
    const uint32_t big = (1u << 20) + 10 * (512 + MPOOL_BUFFER_OVERHEAD);
    EXPECT_EQ(second_pass_reads(big, 512, 2058), 0u);
    EXPECT_GT(second_pass_reads(big, 512, 2059), 0u);
}

// ---- Existing files ----

TEST(OpenExisting, ShortOrForeignFilesAreRefused) {
    struct bad_meta {
        const char *name;
        page_bytes content;
    };
    // Builds a sound 512-byte meta page and overwrites one 32-bit field, so each case differs from
    // a valid file in exactly one place.
    auto meta_with = [](unsigned off, uint32_t v) {
        page_bytes m = meta_image(512).bytes;
        store32(m.data() + off, v);
        return m;
    };
    // Truncates a sound meta page, giving a file too short to hold the full meta record.
    auto meta_prefix = [](size_t n) {
        page_bytes m = meta_image(512).bytes;
        m.resize(n);
        return m;
    };
    const bad_meta cases[] = {
        {"10 bytes", page_bytes(10, 0x62)},
        {"23 bytes of a meta page", meta_prefix(23)},
        {"bad magic", meta_with(META_MAGIC_OFF, 0x053161)},
        {"bad version", meta_with(META_VERSION_OFF, 2)},
        {"odd page size", meta_with(META_PAGE_SIZE_OFF, 1025)},
        {"page size 256", meta_with(META_PAGE_SIZE_OFF, 256)},
        {"page size 131072", meta_with(META_PAGE_SIZE_OFF, 131072)},
        {"unknown meta flag", meta_with(META_FLAGS_OFF, 0x01)},
        {"text file", page_bytes(600, 'x')},
    };
    scratch_dir dir;
    std::string path = dir.file("db");
    // Counted before the loop; the final check shows no refused open left a descriptor open.
    int descriptors = open_descriptor_count();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_pages(path, {c.content});
        // Both read-only and read-write opens must refuse, so a writable open does not repair or
        // overwrite a bad file.
        for (int flags : {O_RDONLY, O_RDWR}) {
            errno = 0;
            EXPECT_EQ(access_open(path.c_str(), flags, 0, ACCESS_BTREE, nullptr), nullptr);
            EXPECT_EQ(errno, EINVAL);
        }
        // The file's bytes must be unchanged after both refused opens.
        EXPECT_EQ(read_file(path), c.content);
    }
    EXPECT_EQ(open_descriptor_count(), descriptors);
}

TEST(OpenExisting, ZeroLengthFileOpenedReadOnlyStaysEmpty) {
    scratch_dir dir;
    std::string path = dir.file("db");
    // An empty list writes a zero-length file.
    write_pages(path, {});
    db_handle *db = access_open(path.c_str(), O_RDONLY, 0, ACCESS_BTREE, nullptr);
    ASSERT_NE(db, nullptr);
    btree_state *t = tree_of(db);
    EXPECT_TRUE(t->flags & TREE_RDONLY);
    // The root exists in the pool: an empty leaf.
    uint8_t *root = mpool_fetch(t->pool, ROOT_PGNO);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(pg_kind(root), PG_LEAF);
    EXPECT_EQ(pg_entry_count(root), 0u);
    EXPECT_EQ(pg_free_space(root), t->page_size - PAGE_HEADER_SIZE);
    mpool_release(t->pool, root, 0);
    t->flags |= TREE_MODIFIED;  // even a changed read-only tree writes nothing
    EXPECT_EQ(db->sync(db, 0), 0);
    EXPECT_EQ(db->close(db), 0);
    // The file is still zero bytes after sync and close, because the tree is read-only.
    EXPECT_TRUE(read_file(path).empty());
}

TEST(OpenExisting, MetaRecordIsTakenOverInEitherOrder) {
    scratch_dir dir;
    std::string path = dir.file("db");
    for (bool other_order : {false, true}) {
        SCOPED_TRACE(other_order ? "other order" : "host order");
        // A 1024-byte meta page with free head 2, TREE_NODUPS and 77 records, as the checks below
        // expect; root and free page follow.
        page_image meta = meta_image(1024, 2, TREE_NODUPS, 77);
        page_image root(1024, 1, PG_LEAF);
        page_image free_page(1024, 2, PG_LEAF);
        if (other_order) {
            // file_order writes each page in the byte order other than the host's, so the open
            // must detect the swap.
            write_pages(path, {meta.file_order(), root.file_order(), free_page.file_order()});
        } else {
            write_pages(path, {meta.bytes, root.bytes, free_page.bytes});
        }
        btree_params p{};
        p.page_size = 4096;          // ignored for an existing file
        p.byte_order = 4321;         // likewise
        p.flags = PARAM_ALLOW_DUPS;  // likewise
        db_handle *db = access_open(path.c_str(), O_RDWR, 0, ACCESS_BTREE, &p);
        ASSERT_NE(db, nullptr);
        btree_state *t = tree_of(db);
        // TREE_NEEDSWAP must be set exactly when the file is in the other order, and the meta
        // values must read the same either way.
        EXPECT_EQ((t->flags & TREE_NEEDSWAP) != 0, other_order);
        EXPECT_EQ(t->page_size, 1024u);
        EXPECT_EQ(t->free_head, 2u);
        EXPECT_EQ(t->record_count, 77u);
        EXPECT_TRUE(t->flags & TREE_NODUPS);
        // A meta record taken from the file is not dirty, unlike a new tree's.
        EXPECT_FALSE(t->flags & TREE_METADIRTY);
        EXPECT_EQ(t->ovfl_size, ovfl_size_for(1024, 2));
        uint8_t *pg = mpool_fetch(t->pool, ROOT_PGNO);
        ASSERT_NE(pg, nullptr);
        EXPECT_EQ(pg_flags(pg), PG_LEAF);
        // The root fetched from a swapped file must show host-order values, so pages are converted
        // as they are read.
        EXPECT_EQ(pg_free_upper(pg), 1024u);
        mpool_release(t->pool, pg, 0);
        EXPECT_EQ(db->close(db), 0);
    }
}

// ---- Temporary trees ----

// Sets TMPDIR for the life of the object and restores it after.
struct tmpdir_setting {
    std::string saved;
    bool had;
    // A null value unsets it.
    explicit tmpdir_setting(const char *value) {
        const char *old = std::getenv("TMPDIR");
        had = old != nullptr;
        if (had) saved = old;
        if (value != nullptr) {
            setenv("TMPDIR", value, 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    // Lets a std::string be passed; the c_str pointer is only used during the delegated
    // constructor.
    explicit tmpdir_setting(const std::string &value) : tmpdir_setting(value.c_str()) {}
    ~tmpdir_setting() {
        if (had) {
            setenv("TMPDIR", saved.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
};

// Makes a directory under `base` whose path is exactly `length` characters.
std::string directory_of_length(const std::string &base, size_t length) {
    std::string path = base;
    while (path.size() < length) {
        size_t room = length - path.size() - 1;  // after the '/'
        size_t part = room > 200 ? 200 : room;
        // With 201 characters of room a 200-character part would leave nothing for the next name,
        // so 199 is taken and a final 1-character component follows.
        if (room > 200 && room - 200 < 2) part = room - 2;  // leave room for one more part
        path += "/" + std::string(part, 'd');
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return "";
    }
    return path;
}

// Counts any entry other than "." and ".." as content; an unopenable directory reports not empty.
bool directory_is_empty(const std::string &path) {
    DIR *d = opendir(path.c_str());
    if (d == nullptr) return false;
    bool empty = true;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") empty = false;
    }
    closedir(d);
    return empty;
}

// The temporary file lives in TMPDIR but is unlinked at once, so the directory is empty while the
// tree holds an open descriptor that get_fd refuses to hand out, with ENOENT.
TEST(TemporaryTree, UnlinkedFileInTmpdir) {
    scratch_dir dir;
    tmpdir_setting tmpdir(dir.path);
    db_handle *db = access_open(nullptr, O_RDWR, 0, ACCESS_BTREE, nullptr);
    ASSERT_NE(db, nullptr);
    btree_state *t = tree_of(db);
    EXPECT_TRUE(t->flags & TREE_INMEM);
    EXPECT_FALSE(t->flags & TREE_NEEDSWAP);
    EXPECT_TRUE(directory_is_empty(dir.path));
    EXPECT_GE(t->fd, 0);
    errno = 0;
    EXPECT_EQ(db->get_fd(db), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(db->close(db), 0);
}

// A temporary tree keeps host byte order whatever byte order is asked for.
TEST(TemporaryTree, OtherByteOrderIsIgnored) {
    scratch_dir dir;
    tmpdir_setting tmpdir(dir.path);
    btree_params p{};
    p.byte_order = other_byte_order();
    db_handle *db = access_open(nullptr, O_RDWR, 0, ACCESS_BTREE, &p);
    ASSERT_NE(db, nullptr);
    EXPECT_FALSE(tree_of(db)->flags & TREE_NEEDSWAP);
    EXPECT_EQ(db->close(db), 0);
}

// A TMPDIR path of 1013 characters is accepted and one of 1014 refused; the refused open must set
// errno, leave no file and close no descriptor late.
TEST(TemporaryTree, TmpdirLengthLimit) {
    scratch_dir dir;
    std::string longest = directory_of_length(dir.path, 1013);
    ASSERT_EQ(longest.size(), 1013u);
    {
        tmpdir_setting tmpdir(longest);
        db_handle *db = access_open(nullptr, O_RDWR, 0, ACCESS_BTREE, nullptr);
        ASSERT_NE(db, nullptr);
        EXPECT_TRUE(directory_is_empty(longest));
        EXPECT_EQ(db->close(db), 0);
    }
    std::string too_long = directory_of_length(dir.path, 1014);
    ASSERT_EQ(too_long.size(), 1014u);
    {
        tmpdir_setting tmpdir(too_long);
        int descriptors = open_descriptor_count();
        EXPECT_EQ(access_open(nullptr, O_RDWR, 0, ACCESS_BTREE, nullptr), nullptr);
        EXPECT_NE(errno, 0);
        EXPECT_TRUE(directory_is_empty(too_long));
        EXPECT_EQ(open_descriptor_count(), descriptors);
    }
}

TEST(TemporaryTree, MissingTmpdirFailsWithItsError) {
    scratch_dir dir;
    // TMPDIR names a directory that does not exist, and the open must fail with that ENOENT.
    tmpdir_setting tmpdir(dir.file("absent"));
    errno = 0;
    EXPECT_EQ(access_open(nullptr, O_RDWR, 0, ACCESS_BTREE, nullptr), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

// A file table that notes whether every signal was blocked during mkstemp
// and unlink, and can make unlink fail.
struct mask_probe_ops {
    file_ops ops;
    bool blocked_at_mkstemp = false;
    bool blocked_at_unlink = false;
    bool fail_unlink = false;
    int created_fd = -1;
    std::string created_path;
};

// Asks for the current mask without changing it, and samples five common signals; true only if
// every one of them is blocked.
bool all_signals_blocked() {
    sigset_t now;
    sigprocmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, SIGINT) == 1 && sigismember(&now, SIGTERM) == 1 &&
           sigismember(&now, SIGHUP) == 1 && sigismember(&now, SIGQUIT) == 1 &&
           sigismember(&now, SIGUSR1) == 1;
}

// Notes the mask and the created file's path and descriptor, then creates the file through mkstemp
// as usual.
int probe_mkstemp(file_ops *ops, char *path_template) {
    auto *self = reinterpret_cast<mask_probe_ops *>(ops);
    self->blocked_at_mkstemp = all_signals_blocked();
    self->created_fd = mkstemp(path_template);
    self->created_path = path_template;
    return self->created_fd;
}

int probe_unlink(file_ops *ops, const char *path) {
    auto *self = reinterpret_cast<mask_probe_ops *>(ops);
    self->blocked_at_unlink = all_signals_blocked();
    // Sets errno to EROFS and returns -1 without removing the file, simulating an unlink failure.
    if (self->fail_unlink) return errno = EROFS, -1;
    return unlink(path);
}

// Starts from the POSIX table and swaps in only the two probes.
mask_probe_ops make_probe() {
    mask_probe_ops probe;
    probe.ops = *posix_file_ops();
    probe.ops.mkstemp = probe_mkstemp;
    probe.ops.unlink = probe_unlink;
    return probe;
}

TEST(TemporaryTree, SignalsBlockedWhileTheFileHasAName) {
    scratch_dir dir;
    tmpdir_setting tmpdir(dir.path);
    for (bool fail_unlink : {false, true}) {
        SCOPED_TRACE(fail_unlink ? "unlink fails" : "unlink succeeds");
        mask_probe_ops probe = make_probe();
        probe.fail_unlink = fail_unlink;
        // Signals must be unblocked beforehand, so the later check shows the function restored the
        // previous mask.
        ASSERT_FALSE(all_signals_blocked());
        int fd = btree_temp_file(&probe.ops);
        EXPECT_TRUE(probe.blocked_at_mkstemp);
        EXPECT_TRUE(probe.blocked_at_unlink);
        EXPECT_FALSE(all_signals_blocked());
        if (fail_unlink) {
            // A file that keeps its name is not used; its descriptor is closed.
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, EROFS);
            // F_GETFD failing on the created descriptor shows the function closed it when unlink
            // failed.
            EXPECT_EQ(fcntl(probe.created_fd, F_GETFD), -1);
        } else {
            ASSERT_GE(fd, 0);
            EXPECT_TRUE(directory_is_empty(dir.path));
            close(fd);
        }
    }
}

// The path is TMPDIR's (or /tmp when it is unset or empty) plus "/bt." and six
// characters of mkstemp's.
TEST(TemporaryTree, PathOfTheFile) {
    scratch_dir dir;
    struct {
        const char *tmpdir;
        std::string prefix;
    } cases[] = {{dir.path.c_str(), dir.path + "/bt."}, {"", "/tmp/bt."}, {nullptr, "/tmp/bt."}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.prefix);
        tmpdir_setting setting(c.tmpdir);
        mask_probe_ops probe = make_probe();
        int fd = btree_temp_file(&probe.ops);
        ASSERT_GE(fd, 0);
        close(fd);
        EXPECT_EQ(probe.created_path.size(), c.prefix.size() + 6);
        EXPECT_EQ(probe.created_path.compare(0, c.prefix.size(), c.prefix), 0);
    }
}

// ---- Handle services ----

TEST(Handle, GetFdOfNamedTree) {
    scratch_dir dir;
    db_handle *db = access_open(dir.file("db").c_str(), CREATE, 0600, ACCESS_BTREE, nullptr);
    ASSERT_NE(db, nullptr);
    // A named tree hands out its own descriptor, and fstat on it must succeed.
    int fd = db->get_fd(db);
    EXPECT_EQ(fd, tree_of(db)->fd);
    struct stat st;
    EXPECT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(db->close(db), 0);
}

// After btree_disable every operation but close returns -1 without touching errno, shown by 4242
// surviving; close still succeeds and releases the descriptor.
TEST(Handle, DisabledHandleFailsAllButClose) {
    scratch_dir dir;
    int descriptors = open_descriptor_count();
    db_handle *db = access_open(dir.file("db").c_str(), CREATE, 0600, ACCESS_BTREE, nullptr);
    ASSERT_NE(db, nullptr);
    btree_disable(db);
    char kb[] = "k", vb[] = "v";
    db_item key{kb, 2}, data{vb, 2}, out{};
    errno = 4242;
    EXPECT_EQ(db->get(db, &key, &out, 0), -1);
    EXPECT_EQ(db->put(db, &key, &data, 0), -1);
    EXPECT_EQ(db->remove(db, &key, 0), -1);
    EXPECT_EQ(db->sequence(db, &key, &out, OP_FIRST), -1);
    EXPECT_EQ(db->sync(db, 0), -1);
    EXPECT_EQ(db->get_fd(db), -1);
    EXPECT_EQ(errno, 4242);
    EXPECT_EQ(db->close(db), 0);
    EXPECT_EQ(open_descriptor_count(), descriptors);
}

// A failure after the state exists leaves no descriptor open.
TEST(Handle, FailedOpenReleasesTheDescriptor) {
    scratch_dir dir;
    fault_file_ops ops;
    // The fault table makes fstat fail, so the open fails after its descriptor is opened and must
    // close it while reporting EIO.
    ops.fail_fstat = true;
    btree_params p{};
    p.fops = ops.table();
    int descriptors = open_descriptor_count();
    errno = 0;
    EXPECT_EQ(access_open(dir.file("db").c_str(), CREATE, 0600, ACCESS_BTREE, &p), nullptr);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(open_descriptor_count(), descriptors);
}

}  // namespace
