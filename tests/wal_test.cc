// The log read back as untrusted input. A genuine committed run is made by
// cutting the power right after the log's commit fsync (the database not yet
// written); then its bytes are damaged by hand, one way per row, and the
// next open must copy exactly the runs that check out: the database after
// it is byte for byte the one before the run or the one after it. Recovery
// repeated after a lost retirement gives the same file; a log of another
// database keeps writers out and is never applied; a journal an earlier
// build left is rolled back once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "btree/btree.h"
#include "mpool/fs_util.h"
#include "mpool/journal.h"
#include "mpool/wal.h"
#include "tests/support/committed_log.h"
#include "tests/support/mem_db.h"
#include "tests/support/mem_fs.h"
#include "tests/support/scratch_dir.h"

namespace {

using std::string;

const string DB = "/d/db";
const string WAL = "/d/db-wal";
const string JOURNAL = "/d/db-journal";
constexpr uint32_t PS = 512;

record_list numbered(int from, int to, const char *tag) {
    record_list out;
    for (int i = from; i < to; i++) {
        string key = "k" + std::to_string(100000 + i * 7 % 1000);
        out.emplace_back(key, key + " " + tag + " " + string(static_cast<size_t>(i % 40), 'x'));
    }
    return out;
}

db_handle *open_db(mem_fs &fs, int flags, open_refusal *why = nullptr) {
    btree_params p{};
    p.flags = PARAM_ALLOW_DUPS;
    p.fops = fs.table();
    p.lock_wait = LOCK_WAIT_NONE;
    p.refusal = why;
    return access_open(DB.c_str(), flags, 0, ACCESS_BTREE, &p);
}

// Stores `records` in the database through one writer's run. True when the
// close returned 0.
bool append(mem_fs &fs, const record_list &records) {
    db_handle *db = open_db(fs, O_RDWR);
    if (db == nullptr) return false;
    for (const auto &[k, d] : records) {
        db_item key{const_cast<char *>(k.data()), static_cast<uint32_t>(k.size())};
        db_item data{const_cast<char *>(d.data()), static_cast<uint32_t>(d.size())};
        if (db->put(db, &key, &data, 0) != 0) {
            db->discard(db);
            return false;
        }
    }
    if (db->close(db) == 0) return true;
    db->discard(db);
    return false;
}

// A reader's open and close, as the next run makes it: copies a committed
// run in. The errno of a failed open, or 0.
int reader_pass(mem_fs &fs) {
    db_handle *db = open_db(fs, O_RDONLY);
    if (db == nullptr) return errno;
    return db->close(db) == 0 ? 0 : errno;
}

// A database (of 512-byte pages unless said), its log holding a committed run
// that was not copied, and what the database is before and after that run.
struct committed_log {
    std::unique_ptr<mem_fs> fs;
    string before;
    string after;
    string log;
};

// Makes the run of `added` on a database of `base` (pages of `page_size`
// bytes in `byte_order`, 0 for the host's) commit and then cuts the power
// before the copy (the first write to the database after the log's first
// fsync).
committed_log make_committed_log(const record_list &base, const record_list &added,
                                 uint32_t page_size = PS, int byte_order = 0) {
    committed_log c;
    mem_fs start;
    start.add_dir("/d");
    c.before = mem_db_bytes(base, page_size, byte_order);
    start.put_file(DB, c.before, 0644);
    auto full = start.crash_image(0, mem_fs_crash::drop_all_pending);
    EXPECT_TRUE(append(*full, added));
    c.after = full->contents(DB).value_or("");
    // The first write into the database after the log's commit fsync.
    const uint64_t cut = first_write_after_fsync(full->log(), DB);
    auto run = start.crash_image(0, mem_fs_crash::drop_all_pending);
    run->stop_at(cut);
    append(*run, added);
    c.fs = run->crash_image(0, mem_fs_crash::keep_all_pending);
    c.log = c.fs->contents(WAL).value_or("");
    EXPECT_EQ(c.fs->contents(DB), c.before);
    return c;
}

// The log's checksum of a record, by the rule the format states.
uint32_t checksum(uint32_t salt, uint32_t tag, const string &bytes, size_t at, size_t n) {
    return static_cast<uint32_t>(
        wal_hash(uint64_t{salt} << 32 | tag, reinterpret_cast<const uint8_t *>(&bytes[at]), n));
}

uint32_t get32(const string &s, size_t at) {
    return get_le32(reinterpret_cast<const uint8_t *>(&s[at]));
}

void put32(string &s, size_t at, uint32_t v) { put_le32(reinterpret_cast<uint8_t *>(&s[at]), v); }

void put64(string &s, size_t at, uint64_t v) { put_le64(reinterpret_cast<uint8_t *>(&s[at]), v); }

// Field offsets of the layout in mpool/wal.h.
constexpr size_t H_PAGE_SIZE = 12, H_SALT = 16, H_DB_INO = 32, H_CHECKSUM = 64;
constexpr size_t C = WAL_HEADER_SIZE, C_FRAME_COUNT = C + 12, C_PAGE_COUNT = C + 16,
                 C_CHECKSUM = C + 20;
constexpr size_t FRAME = WAL_FRAME_HEADER + PS;

size_t frame_at(uint32_t i) { return WAL_FRAMES_OFFSET + i * FRAME; }

void reseal_header(string &log) {
    put32(log, H_CHECKSUM, checksum(get32(log, H_SALT), 0, log, 0, H_CHECKSUM));
}
void reseal_commit(string &log) {
    put32(log, C_CHECKSUM, checksum(get32(log, H_SALT), 0, log, C, C_CHECKSUM - C));
}
void reseal_frame(string &log, uint32_t i) {
    const size_t f = frame_at(i);
    put32(log, f + 4, checksum(get32(log, H_SALT), get32(log, f), log, f + 8, PS));
}

struct damage_case {
    const char *name;
    std::function<void(string &log, const committed_log &c)> damage;
    bool copied;  // the run is copied in anyway (the damage leaves it sound)
};

TEST(HandMadeLog, OnlyASoundCommittedRunIsCopied) {
    const record_list base = numbered(0, 120, "base");
    const record_list added = numbered(120, 200, "added");
    committed_log other = make_committed_log(base, numbered(300, 320, "other"));
    const damage_case cases[] = {
        {"untouched", [](string &, const committed_log &) {}, true},
        {"a header as an older build wrote it, without the directory's stamp",
         [](string &l, const committed_log &) { l.replace(68, 20, 20, '\0'); }, true},
        {"a torn frame", [](string &l, const committed_log &) { l[frame_at(1) + 100] ^= 0x5a; },
         false},
        {"a frame of another run (its salt)",
         [&](string &l, const committed_log &) {
             l.replace(frame_at(0), FRAME, other.log.substr(frame_at(0), FRAME));
         },
         false},
        {"a frame for a page past the run's pages",
         [](string &l, const committed_log &) {
             put32(l, frame_at(0), get32(l, C_PAGE_COUNT) + 3);
             reseal_frame(l, 0);
         },
         false},
        {"two frames for one page",
         [](string &l, const committed_log &) {
             put32(l, frame_at(1), get32(l, frame_at(0)));
             reseal_frame(l, 1);
         },
         false},
        {"a bad header checksum", [](string &l, const committed_log &) { l[H_CHECKSUM] ^= 1; },
         false},
        {"a bad commit checksum", [](string &l, const committed_log &) { l[C_CHECKSUM] ^= 1; },
         false},
        {"the commit record of another run",
         [&](string &l, const committed_log &) {
             l.replace(C, WAL_COMMIT_SIZE, other.log.substr(C, WAL_COMMIT_SIZE));
         },
         false},
        {"an odd page size",
         [](string &l, const committed_log &) {
             put32(l, H_PAGE_SIZE, PS + 1);
             reseal_header(l);
         },
         false},
        {"a page size the frames do not have",
         [](string &l, const committed_log &) {
             put32(l, H_PAGE_SIZE, PS * 2);
             reseal_header(l);
         },
         false},
        {"more frames than the file holds",
         [](string &l, const committed_log &) {
             put32(l, C_FRAME_COUNT, 100000000);
             reseal_commit(l);
         },
         false},
        {"cut in its last frame", [](string &l, const committed_log &) { l.resize(l.size() - 9); },
         false},
        {"a page count beyond every frame and the file",
         [](string &l, const committed_log &) {
             put32(l, C_PAGE_COUNT, 1000000);
             reseal_commit(l);
         },
         false},
        {"cut before its commit record",
         [](string &l, const committed_log &) { l.resize(WAL_HEADER_SIZE); }, false},
    };
    for (const damage_case &dc : cases) {
        SCOPED_TRACE(dc.name);
        committed_log c = make_committed_log(base, added);
        ASSERT_NE(c.before, c.after);
        string log = c.log;
        dc.damage(log, c);
        ASSERT_EQ(c.fs->put_file(WAL, log, 0644), 0);
        EXPECT_EQ(reader_pass(*c.fs), 0);
        EXPECT_TRUE(c.fs->contents(DB) == (dc.copied ? c.after : c.before));
        // Whatever it held, a writer goes on, and leaves the log holding no run.
        EXPECT_TRUE(append(*c.fs, {{"z", "z later"}}));
        EXPECT_TRUE(log_holds_no_run(c.fs->contents(WAL).value_or("")));
        record_list got;
        string why;
        EXPECT_TRUE(mem_db_read(c.fs->table(), DB, &got, &why)) << why;
    }
}

// A log bound to another file (its inode), or whose database no longer
// begins as it did or as the run leaves it: readers read the database as it
// is, writers are refused while it holds a committed run of another file.
TEST(HandMadeLog, ALogOfAnotherDatabaseIsNeverApplied) {
    committed_log c = make_committed_log(numbered(0, 120, "base"), numbered(120, 200, "added"));
    string log = c.log;
    put64(log, H_DB_INO, 987654321);
    reseal_header(log);
    ASSERT_EQ(c.fs->put_file(WAL, log, 0644), 0);
    EXPECT_EQ(reader_pass(*c.fs), 0);
    EXPECT_TRUE(c.fs->contents(DB) == c.before);
    EXPECT_TRUE(c.fs->contents(WAL) == log);  // left for the database it belongs to
    open_refusal why = REFUSED_NOTHING;
    EXPECT_EQ(open_db(*c.fs, O_RDWR, &why), nullptr);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_EQ(why, REFUSED_LOG_FOREIGN);
    EXPECT_TRUE(c.fs->contents(DB) == c.before);

    // The same database file, but its first pages changed since the run
    // began: another database's bytes copied over it, say.
    committed_log d = make_committed_log(numbered(0, 120, "base"), numbered(120, 200, "added"));
    const string db = mem_db_bytes(numbered(500, 620, "else"), PS);
    ASSERT_EQ(d.fs->put_file(DB, db, 0644), 0);
    EXPECT_EQ(reader_pass(*d.fs), 0);
    EXPECT_TRUE(d.fs->contents(DB) == db);
}

// A commit record may count more frames than any real log holds, with a file
// as long as that many would be: a sparse one costs nothing to make. Its
// first frame checks out, the next one (a hole of zeros) does not: the run
// is damage, retired without a copy, and only the frames read cost memory.
TEST(HandMadeLog, AFrameCountOnlyASparseFileReachesIsDamage) {
    scratch_dir dir;
    const string db_path = dir.file("db");
    const string wal_path = dir.file("db-wal");
    const string db = mem_db_bytes(numbered(0, 120, "base"), PS);
    int db_fd = ::open(db_path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    int wal_fd = ::open(wal_path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(db_fd, 0);
    ASSERT_GE(wal_fd, 0);
    file_ops *ops = posix_file_ops();
    ASSERT_EQ(write_all(ops, db_fd, db.data(), db.size(), 0), 0);
    ASSERT_EQ(wal_reset(ops, wal_fd, db_fd, PS, dir_stamp{}), 0);
    string log(WAL_FRAMES_OFFSET + FRAME, '\0');
    ASSERT_EQ(read_all(ops, wal_fd, log.data(), WAL_HEADER_SIZE, 0), 1);
    log.replace(C, 8, "zelkov-c");
    put32(log, C + 8, get32(log, H_SALT));
    put32(log, C_FRAME_COUNT, UINT32_MAX);
    put32(log, C_PAGE_COUNT, static_cast<uint32_t>(db.size() / PS));
    reseal_commit(log);
    log.replace(frame_at(0) + WAL_FRAME_HEADER, PS, db, 0, PS);  // page 0 as it is
    reseal_frame(log, 0);
    ASSERT_EQ(write_all(ops, wal_fd, log.data(), log.size(), 0), 0);
    const off_t reach = static_cast<off_t>(WAL_FRAMES_OFFSET + uint64_t{UINT32_MAX} * FRAME);
    if (::ftruncate(wal_fd, reach) != 0) GTEST_SKIP() << "no sparse file of that size here";
    ::close(wal_fd);
    ::close(db_fd);

    btree_params p{};
    p.lock_wait = LOCK_WAIT_NONE;
    db_handle *reader = access_open(db_path.c_str(), O_RDONLY, 0, ACCESS_BTREE, &p);
    ASSERT_NE(reader, nullptr) << std::strerror(errno);
    EXPECT_EQ(reader->close(reader), 0);
    struct stat st {};
    ASSERT_EQ(::stat(wal_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(WAL_HEADER_SIZE));
    ASSERT_EQ(::stat(db_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(db.size()));
}

// A committed run is copied whatever the database's page size and byte
// order: the log keeps the page images in the database's order, and the
// largest pages make frames longer than the copy's batch of pages.
TEST(HandMadeLog, ARunOfEveryPageSizeAndByteOrderIsCopied) {
    const int other =
        std::endian::native == std::endian::little ? BYTE_ORDER_BIG : BYTE_ORDER_LITTLE;
    const struct {
        uint32_t page_size;
        int byte_order;
    } cases[] = {{512, other}, {65536, other}};
    for (const auto &g : cases) {
        SCOPED_TRACE(std::to_string(g.page_size) +
                     (g.byte_order == BYTE_ORDER_BIG ? " big" : " little"));
        committed_log c = make_committed_log(numbered(0, 400, "base"), numbered(400, 700, "added"),
                                             g.page_size, g.byte_order);
        ASSERT_NE(c.before, c.after);
        ASSERT_GT(c.log.size(), static_cast<size_t>(WAL_FRAMES_OFFSET));
        EXPECT_EQ(reader_pass(*c.fs), 0);
        EXPECT_TRUE(c.fs->contents(DB) == c.after);
        EXPECT_LE(c.fs->contents(WAL).value_or("").size(), WAL_HEADER_SIZE);
    }
}

// A retirement lost in a crash brings the copied run back; copying it again
// changes nothing.
TEST(HandMadeLog, RecoveryTwiceIsRecoveryOnce) {
    committed_log c = make_committed_log(numbered(0, 120, "base"), numbered(120, 200, "added"));
    EXPECT_EQ(reader_pass(*c.fs), 0);
    ASSERT_TRUE(c.fs->contents(DB) == c.after);
    ASSERT_EQ(c.fs->put_file(WAL, c.log, 0644), 0);
    EXPECT_EQ(reader_pass(*c.fs), 0);
    EXPECT_TRUE(c.fs->contents(DB) == c.after);
}

// Between runs the log keeps the length of a small run (cutting a file costs
// the file system a journal commit) and is cut back to its header after a run
// whose log passed 1 MiB; either way it holds no run, and a later run's
// frames are found over the old ones.
TEST(Retirement, SmallLogsKeepTheirLengthBigOnesAreCut) {
    mem_fs fs;
    fs.add_dir("/d");
    record_list all = numbered(0, 50, "base");
    ASSERT_EQ(fs.put_file(DB, mem_db_bytes(all, PS), 0644), 0);
    const struct {
        const char *name;
        int records;
        bool cut;
    } runs[] = {
        {"a small run", 20, false},
        {"a run past 1 MiB of log", 20000, true},
        {"a small run again", 20, false},
    };
    int next = 50;
    for (const auto &r : runs) {
        SCOPED_TRACE(r.name);
        const record_list added = numbered(next, next + r.records, "added");
        next += r.records;
        ASSERT_TRUE(append(fs, added));
        all.insert(all.end(), added.begin(), added.end());
        const string log = fs.contents(WAL).value_or("");
        EXPECT_TRUE(log_holds_no_run(log));
        if (r.cut) {
            EXPECT_EQ(log.size(), WAL_HEADER_SIZE);
        } else {
            EXPECT_GT(log.size(), WAL_FRAMES_OFFSET);
        }
        record_list got;
        string why;
        EXPECT_TRUE(mem_db_read(fs.table(), DB, &got, &why)) << why;
        EXPECT_EQ(got.size(), all.size());
    }
}

// ---- A journal left by an earlier build ----

// The checksum of the old journal format, as those builds computed it.
uint32_t journal_checksum(uint32_t salt, uint32_t tag, const uint8_t *p, size_t n) {
    uint64_t h = (uint64_t{salt} << 32 | tag) ^ 0x6a09e667f3bcc909ull;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w = 0;
        for (int b = 7; b >= 0; b--) w = (w << 8) | p[i + static_cast<size_t>(b)];
        h = (h ^ w) * 0x9e3779b97f4a7c15ull;
        h ^= h >> 29;
    }
    for (; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return static_cast<uint32_t>(h);
}

// A journal of the old format saving `pages` (page numbers of `original`)
// for a run that began on `original`.
string old_journal(const string &original, std::initializer_list<uint32_t> pages) {
    string j(JOURNAL_HEADER_SIZE, '\0');
    const uint32_t salt = 0x1234567;
    std::memcpy(&j[0], "zelkov-j", 8);
    put32(j, 8, 1);
    put32(j, 12, PS);
    put32(j, 16, static_cast<uint32_t>(original.size() / PS));
    put32(j, 20, salt);
    put64(j, 24, original.size());
    put32(j, 32, journal_checksum(salt, 0, reinterpret_cast<const uint8_t *>(j.data()), 32));
    for (uint32_t p : pages) {
        string rec(JOURNAL_RECORD_HEADER, '\0');
        string image = original.substr(p * PS, PS);
        put32(rec, 0, p);
        put32(rec, 4,
              journal_checksum(salt, p, reinterpret_cast<const uint8_t *>(image.data()), PS));
        j += rec + image;
    }
    return j;
}

// The crashed run of an earlier build had overwritten pages 0 and 1 and grown
// the file: the next open, a reader's too, rolls it back and removes the
// journal; a journal whose header never became sound is only removed (by a
// writer); one others may write is never applied.
TEST(OldJournal, IsRolledBackOnceAtTheNextOpen) {
    const string original = mem_db_bytes(numbered(0, 120, "base"), PS);
    string crashed = original + string(2 * PS, 'g');
    crashed.replace(0, 2 * PS, string(2 * PS, 'h'));
    const struct {
        const char *name;
        string journal;
        mode_t mode;
        bool rolls_back;
        bool open_for_writing;  // the next open is a writer's
    } cases[] = {
        {"hot, a reader", old_journal(original, {0, 1}), 0600, true, false},
        {"hot, a writer", old_journal(original, {0, 1}), 0600, true, true},
        {"writable by others", old_journal(original, {0, 1}), 0666, false, true},
        {"a header never whole", string(JOURNAL_HEADER_SIZE, '\0'), 0600, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mem_fs fs;
        fs.add_dir("/d");
        fs.put_file(DB, crashed, 0644);
        fs.put_file(JOURNAL, c.journal, c.mode);
        db_handle *db = open_db(fs, c.open_for_writing ? O_RDWR : O_RDONLY);
        if (!c.rolls_back) {
            // Never applied, so the database stays as the crash left it.
            EXPECT_EQ(db, nullptr);
            EXPECT_TRUE(fs.contents(DB) == crashed);
            continue;
        }
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(db->close(db), 0);
        EXPECT_TRUE(fs.contents(DB) == original);
        EXPECT_FALSE(fs.exists(JOURNAL));
    }
}

}  // namespace
