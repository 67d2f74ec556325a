// Power cuts during a run, through the in-memory file system: for every call
// of an append (on pages of one sector, of two, and of 128 in the other byte
// order) and a delete on an existing database, and of a replacing create
// (over one, or where none was; with and without unnamed files; copied in key
// order at its close as the tool's is, or not, as a load's), the machine
// stops there and the files a disk could hold are opened again (the open
// copies a committed run in, and ignores one that never committed). The
// database must be sound and hold exactly the records before the run or after
// it, after it once the close returned 0, byte for byte as one of the two,
// with no committed log left and nothing else beside it but its log. A crash
// during that recovery must not change the outcome either.
//
// The fsyncs of whole runs are counted too, as the tool makes them.
//
// ZELKOV_CRASH_SEEDS (default 3) sets how many random crash images are drawn
// at each point besides the two without choice; every image is replayable
// from the point and the seed a failure names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "mpool/wal.h"
#include "tests/support/mem_db.h"
#include "tests/support/mem_fs.h"
#include "tests/support/tree_check.h"
#include "tool/records.h"
#include "util/dbop.h"

namespace {

const std::string DB = "/d/db";
const std::string WAL = "/d/db-wal";
constexpr mode_t BASE_MODE = 0640;
constexpr mode_t CREATE_MODE = 0604;

struct step {
    bool remove;
    std::string key;
    std::string data;
};

struct workload {
    const char *name;
    record_list base;  // the database before the run
    bool replace;      // the run builds a new database in place of the old
    std::vector<step> steps;
    uint32_t cache_size;       // a small pool writes pages during the run, not only at its close
    bool no_tmpfile = false;   // a create on a system without unnamed files
    bool no_file = false;      // a create where no file had the name
    bool relayout = false;     // a create copied in key order at its close, as the tool's
    uint32_t page_size = 512;  // larger pages span sectors: a power cut in the copy can tear one
    bool truncate = false;     // an update that empties the database at its open (O_TRUNC)
    bool empty_file = false;   // an update of a file with no page yet
    int byte_order = 0;        // of the database before the run and a new one (0: the host's)
};

// Keys of several lengths (a few long enough for overflow pages) and data
// that is sometimes larger than a 512-byte page.
class record_source {
  public:
    explicit record_source(uint32_t seed) : random_(seed) {}

    std::string key(int n) {
        char text[16];
        std::snprintf(text, sizeof text, "k%05d", n);
        if (random_() % 16 == 0) return std::string(text) + std::string(150 + random_() % 150, 'L');
        return text;
    }
    std::string data(int n) {
        size_t size = random_() % 8 == 0 ? 600 + random_() % 1200 : 8 + random_() % 60;
        std::string d = "d" + std::to_string(n) + "-";
        while (d.size() < size) d += static_cast<char>('a' + random_() % 26);
        return d;
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(random_() % n); }

  private:
    std::mt19937 random_;
};

record_list make_records(record_source &src, int count, int stride) {
    record_list out;
    for (int i = 0; i < count; i++) {
        int n = i * stride;
        out.emplace_back(src.key(n), src.data(n));
        if (src.below(10) == 0) out.emplace_back(src.key(n), src.data(n + 1));  // a duplicate
    }
    return out;
}

workload append_workload(const char *name, int base_count, int added, uint32_t seed) {
    record_source src(seed);
    workload w{name, make_records(src, base_count, 2), false, {}, 12 * 512};
    // Odd keys fall between the existing ones, so old pages split too.
    for (const auto &[k, d] : make_records(src, added, 1)) w.steps.push_back({false, k, d});
    return w;
}

// The append on pages of two sectors each.
workload two_sector_append(const char *name, int base_count, int added, uint32_t seed) {
    workload w = append_workload(name, base_count, added, seed);
    w.page_size = 1024;
    return w;
}

// The append on a database of the other byte order with the largest pages:
// 128 sectors each, and a log frame longer than a page.
workload other_order_largest_pages_append() {
    workload w = append_workload("append_other_order_64k", 120, 250, 5);
    w.page_size = 65536;
    w.byte_order = std::endian::native == std::endian::little ? BYTE_ORDER_BIG : BYTE_ORDER_LITTLE;
    w.cache_size = 12 * w.page_size;
    return w;
}

// An append that fills an empty file: its first pages lie past the file's end.
workload fill_empty_workload() {
    workload w = append_workload("fill_empty", 0, 30, 9);
    w.empty_file = true;
    return w;
}

workload delete_workload() {
    record_source src(7);
    workload w{"delete", make_records(src, 300, 1), false, {}, 12 * 512};
    std::set<std::string> keys;
    for (const auto &r : w.base) keys.insert(r.first);
    int i = 0;
    for (const std::string &k : keys) {
        if (i++ % 5 != 0) w.steps.push_back({true, k, ""});
    }
    w.steps.push_back({true, "absent", ""});
    w.steps.push_back({false, "k00001", "one put among the deletes"});
    return w;
}

workload replace_workload(const char *name, bool no_tmpfile, bool no_file, bool relayout) {
    record_source src(11);
    workload w{name, make_records(src, 150, 1), true, {}, 12 * 512, no_tmpfile, no_file, relayout};
    if (no_file) w.base.clear();
    for (const auto &[k, d] : make_records(src, 200, 3)) w.steps.push_back({false, k, d});
    // Keys out of order scatter the leaves, so the close copies the tree.
    if (relayout) std::shuffle(w.steps.begin(), w.steps.end(), std::mt19937(11));
    return w;
}

record_list records_after(const workload &w) {
    record_list out = w.replace ? record_list{} : w.base;
    for (const step &s : w.steps) {
        if (!s.remove) {
            out.emplace_back(s.key, s.data);
            continue;
        }
        record_list kept;
        for (const auto &r : out)
            if (r.first != s.key) kept.push_back(r);
        out = kept;
    }
    return sorted_records(out);
}

db_item item(const std::string &s) {
    return {const_cast<char *>(s.data()), static_cast<uint32_t>(s.size())};
}

// Runs the workload through `ops` as the tool does: the first failure throws
// the open handle away (discard), else the close commits. True when the close
// returned 0.
bool run_workload(file_ops *ops, const workload &w) {
    btree_params p{};
    p.flags =
        PARAM_ALLOW_DUPS | (w.replace ? PARAM_REPLACE : 0) | (w.relayout ? PARAM_RELAYOUT : 0);
    p.page_size = w.page_size;
    p.byte_order = w.byte_order;
    p.cache_size = w.cache_size;
    p.fops = ops;
    p.lock_wait = LOCK_WAIT_NONE;
    const int flags = w.replace ? O_RDWR | O_CREAT : O_RDWR | (w.truncate ? O_TRUNC : 0);
    db_handle *db = access_open(DB.c_str(), flags, CREATE_MODE, ACCESS_BTREE, &p);
    if (db == nullptr) return false;
    for (const step &s : w.steps) {
        db_item key = item(s.key);
        db_item data = item(s.data);
        int rc = s.remove ? db->remove(db, &key, 0) : db->put(db, &key, &data, 0);
        if (rc < 0) {
            db->discard(db);
            return false;
        }
    }
    if (db->close(db) == 0) return true;
    db->discard(db);
    return false;
}

// What a crash image may hold.
struct outcomes {
    std::string before_bytes;
    std::string after_bytes;
    record_list before;
    record_list after;
    bool replace;
    bool no_file_before;  // "before" is no file at all
};

// The directory holds the database and its log and nothing else. A
// replacement is linked at a temporary name "db.XXXXXX" and renamed over "db"
// by the commit; a crash between the two may keep the link alone, a complete
// new database that nothing removes.
testing::AssertionResult only_the_database(const mem_fs &img, const outcomes &o) {
    for (const std::string &n : img.list("/d")) {
        bool temporary = o.replace && n.size() == 9 && n.compare(0, 3, "db.") == 0;
        if (n != "db" && n != "db-wal" && !temporary)
            return testing::AssertionFailure() << "the directory holds " << n;
    }
    return testing::AssertionSuccess();
}

// True when the log of `img` holds a committed run of its database.
bool log_committed(mem_fs &img) {
    file_ops *t = img.table();
    int db = t->open(t, DB.c_str(), O_RDONLY, 0);
    int wal = t->open(t, WAL.c_str(), O_RDONLY, 0);
    struct stat st {};
    bool committed = db >= 0 && wal >= 0 && t->fstat(t, db, &st) == 0 &&
                     wal_peek(t, wal, st, nullptr) == WAL_COMMITTED;
    if (wal >= 0) t->close(t, wal);
    if (db >= 0) t->close(t, db);
    return committed;
}

// Checks the files of one crash image as the next runs find them: a reader
// opens the database (copying a committed run in), which must then be byte
// for byte the file before the run or the one after it (after it when
// `must_be_after`). Both of those passed the structural checker and were read
// whole, so the same bytes need no second look.
testing::AssertionResult check_image(mem_fs &img, const outcomes &o, bool must_be_after) {
    if (o.no_file_before && !img.exists(DB)) {
        if (must_be_after)
            return testing::AssertionFailure() << "the run reported success but was lost";
        return only_the_database(img, o);
    }
    btree_params p{};
    p.fops = img.table();
    p.lock_wait = LOCK_WAIT_NONE;
    db_handle *reader = access_open(DB.c_str(), O_RDONLY, 0, ACCESS_BTREE, &p);
    if (reader == nullptr)
        return testing::AssertionFailure() << "a reader cannot open it: " << std::strerror(errno);
    if (reader->close(reader) != 0)
        return testing::AssertionFailure() << "the reader's close failed";
    std::string bytes = img.contents(DB).value_or("<missing>");
    bool after = bytes == o.after_bytes;
    if (!after && bytes != o.before_bytes) {
        record_list got;
        std::string why;
        bool sound = mem_db_read(img.table(), DB, &got, &why);
        return testing::AssertionFailure()
               << "the file is neither the one before nor the one after the run: " << bytes.size()
               << " bytes, " << (sound ? std::to_string(got.size()) + " records" : why);
    }
    if (must_be_after && !after)
        return testing::AssertionFailure() << "the run reported success but was lost";
    // The reader copied whatever run had committed.
    if (log_committed(img))
        return testing::AssertionFailure() << "a committed run is still in the log";
    db_handle *writer = access_open(DB.c_str(), O_RDWR, 0, ACCESS_BTREE, &p);
    if (writer == nullptr || writer->close(writer) != 0)
        return testing::AssertionFailure() << "a writer cannot open and close it";
    if (img.contents(DB) != bytes)
        return testing::AssertionFailure() << "a writer without changes changed it";
    testing::AssertionResult alone = only_the_database(img, o);
    if (!alone) return alone;
    struct stat st {};
    file_ops *t = img.table();
    if (t->stat(t, DB.c_str(), &st) != 0) return testing::AssertionFailure() << "stat failed";
    mode_t want = after && o.replace ? CREATE_MODE : BASE_MODE;
    if ((st.st_mode & 07777) != want)
        return testing::AssertionFailure() << "mode " << std::oct << (st.st_mode & 07777);
    return testing::AssertionSuccess();
}

// Calls that leave the files as they were; a power cut just before one of
// them gives the same image as a cut just after it.
bool changes_nothing(mem_fs_call kind) {
    return kind == mem_fs_call::pread || kind == mem_fs_call::fstat || kind == mem_fs_call::stat ||
           kind == mem_fs_call::flock;
}

// Every point where the files differ from the point before: call 1, and the
// call after each one that changes something, up to the end of the calls.
std::vector<uint64_t> cut_points(const std::vector<mem_fs_call_record> &log) {
    std::vector<uint64_t> points{1};
    for (const mem_fs_call_record &r : log)
        if (!changes_nothing(r.kind)) points.push_back(r.index + 1);
    if (points.back() != log.size() + 1) points.push_back(log.size() + 1);
    return points;
}

int random_images() {
    const char *text = std::getenv("ZELKOV_CRASH_SEEDS");
    return text != nullptr ? std::atoi(text) : 3;
}

struct image_choice {
    mem_fs_crash mode;
    uint64_t seed;
};

std::vector<image_choice> image_choices(uint64_t point) {
    std::vector<image_choice> out{{mem_fs_crash::drop_all_pending, 0},
                                  {mem_fs_crash::keep_all_pending, 0}};
    for (int i = 0; i < random_images(); i++)
        out.push_back({mem_fs_crash::random, point * 1000 + static_cast<uint64_t>(i)});
    return out;
}

std::string describe(uint64_t point, const image_choice &c) {
    const char *mode = c.mode == mem_fs_crash::drop_all_pending   ? "drop_all_pending"
                       : c.mode == mem_fs_crash::keep_all_pending ? "keep_all_pending"
                                                                  : "random";
    return "power cut at call " + std::to_string(point) + ", image " + mode + " seed " +
           std::to_string(c.seed);
}

// A copy of a file system with nothing pending.
std::unique_ptr<mem_fs> copy_of(const mem_fs &fs) {
    return fs.crash_image(0, mem_fs_crash::drop_all_pending);
}

// Cuts the power at every call of the recovery that opening `img` runs (its
// log holds a committed run), and checks that the image after each cut still
// opens as the database after the run. Returns false after the first failure.
bool crash_during_recovery(const mem_fs &img, const outcomes &o, const std::string &where) {
    auto probe = copy_of(img);
    record_list ignored;
    std::string why;
    mem_db_read(probe->table(), DB, &ignored, &why);
    for (uint64_t point : cut_points(probe->log())) {
        auto cut = copy_of(img);
        cut->stop_at(point);
        mem_db_read(cut->table(), DB, &ignored, &why);
        for (const image_choice &c : image_choices(point)) {
            auto again = cut->crash_image(c.seed, c.mode);
            testing::AssertionResult r = check_image(*again, o, true);
            if (!r) {
                ADD_FAILURE() << where << "; then during the recovery, " << describe(point, c)
                              << ": " << r.message();
                return false;
            }
        }
    }
    return true;
}

class PowerCut : public ::testing::TestWithParam<workload> {};

TEST_P(PowerCut, EveryCallOfTheRunLeavesTheDatabaseBeforeOrAfterIt) {
    const workload &w = GetParam();
    mem_fs base;
    ASSERT_EQ(base.add_dir("/d"), 0);
    outcomes o;
    o.replace = w.replace;
    o.no_file_before = w.no_file;
    o.before = sorted_records(w.base);
    o.after = records_after(w);
    o.before_bytes = w.no_file      ? "<no file>"
                     : w.empty_file ? ""
                                    : mem_db_bytes(w.base, w.page_size, w.byte_order);
    ASSERT_TRUE(o.before_bytes.empty() == w.empty_file);
    if (!w.no_file) {
        ASSERT_EQ(base.put_file(DB, o.before_bytes, BASE_MODE), 0);
    }

    // Without unnamed files, the opens that ask for one are refused: the
    // first open of the directory, and the second one too where the close
    // makes a second new file for the copy.
    const size_t new_files = w.relayout ? 2 : 1;
    std::vector<uint64_t> refused_opens;
    if (w.no_tmpfile) {
        auto probe = copy_of(base);
        ASSERT_TRUE(run_workload(probe->table(), w));
        uint64_t opens = 0;
        for (const mem_fs_call_record &r : probe->log()) {
            if (r.kind != mem_fs_call::open) continue;
            opens++;
            if (r.path == "/d" && refused_opens.size() < new_files) refused_opens.push_back(opens);
        }
    }
    auto start = [&] {
        auto fs = copy_of(base);
        for (uint64_t n : refused_opens) fs->fail_call(mem_fs_call::open, n, EOPNOTSUPP);
        return fs;
    };

    // The whole run, for its calls and the file it leaves.
    auto full = start();
    ASSERT_TRUE(run_workload(full->table(), w));
    if (w.no_tmpfile) {
        ASSERT_EQ(full->calls(mem_fs_call::mkstemp), new_files);
    }
    ASSERT_EQ(full->open_descriptors(), 0u);
    o.after_bytes = full->contents(DB).value_or("");
    const std::vector<mem_fs_call_record> &log = full->log();

    // The two files every image must come back as: sound, holding the records
    // the model says.
    for (const mem_fs *fs : {&base, full.get()}) {
        if (fs == &base && (w.no_file || w.empty_file)) continue;
        record_list got;
        std::string why;
        ASSERT_TRUE(mem_db_read(copy_of(*fs)->table(), DB, &got, &why)) << why;
        EXPECT_EQ(got, fs == &base ? o.before : o.after);
    }
    // At least the file and then its directory are made durable.
    ASSERT_GE(full->fsync_calls().size(), 2u);

    const std::vector<uint64_t> points = cut_points(log);

    std::vector<uint64_t> hot_points;  // a committed run is in the log after a cut
    for (uint64_t point : points) {
        auto fs = start();
        fs->stop_at(point);
        // The close returns 0 also when only closing a descriptor failed.
        bool closed = run_workload(fs->table(), w);
        ASSERT_TRUE(closed || point <= log.size()) << w.name;
        for (const image_choice &c : image_choices(point)) {
            auto img = fs->crash_image(c.seed, c.mode);
            if (c.mode == mem_fs_crash::keep_all_pending && log_committed(*img))
                hot_points.push_back(point);
            testing::AssertionResult r = check_image(*img, o, closed);
            ASSERT_TRUE(r) << w.name << ": " << describe(point, c);
        }
    }
    if (w.replace) return;  // nothing is logged: the old file is never written

    // The recovery of the first, a middle and the last of those images is cut
    // at every call too.
    ASSERT_FALSE(hot_points.empty());
    for (uint64_t point :
         {hot_points.front(), hot_points[hot_points.size() / 2], hot_points.back()}) {
        auto fs = copy_of(base);
        fs->stop_at(point);
        run_workload(fs->table(), w);
        auto img = fs->crash_image(0, mem_fs_crash::keep_all_pending);
        ASSERT_TRUE(crash_during_recovery(
            *img, o,
            std::string(w.name) + ": " + describe(point, {mem_fs_crash::keep_all_pending, 0})));
    }
}

void PrintTo(const workload &w, std::ostream *os) { *os << w.name; }

INSTANTIATE_TEST_SUITE_P(Runs, PowerCut,
                         ::testing::Values(append_workload("small_append", 20, 30, 3),
                                           append_workload("append", 120, 250, 5),
                                           two_sector_append("small_append_1024", 20, 30, 3),
                                           other_order_largest_pages_append(),
                                           fill_empty_workload(), delete_workload(),
                                           replace_workload("replace", false, false, true),
                                           replace_workload("replace_named", true, false, false),
                                           replace_workload("create", false, true, false),
                                           replace_workload("create_named", true, true, true)),
                         [](const testing::TestParamInfo<workload> &info) {
                             return std::string(info.param.name);
                         });

// ---- Two runs: a lost retirement, a restored log ----

// Two runs of -A, 150 records each, on a database of 120, and a file system
// holding that database.
struct two_appends {
    workload first = append_workload("first", 120, 150, 21);
    workload second = append_workload("second", 0, 150, 22);
    mem_fs base;
    two_appends() {
        second.base = {};
        EXPECT_EQ(base.add_dir("/d"), 0);
        EXPECT_EQ(base.put_file(DB, mem_db_bytes(first.base), BASE_MODE), 0);
    }
};

// Runs `setup` and then `second` on copies of `base`, cutting the power at
// every call of `second`, three kinds of images each: the next open must find
// the database as `setup` left it or as `second` leaves it (always the
// latter once `second`'s close returned).
void cut_every_call_of_a_second_run(const mem_fs &base, const std::function<void(mem_fs &)> &setup,
                                    const workload &second) {
    auto full = copy_of(base);
    setup(*full);
    const uint64_t setup_calls = full->log().size();
    outcomes o;
    o.replace = second.replace;
    o.no_file_before = false;
    o.before_bytes = full->contents(DB).value_or("");
    ASSERT_TRUE(run_workload(full->table(), second));
    o.after_bytes = full->contents(DB).value_or("");
    ASSERT_NE(o.before_bytes, o.after_bytes);

    for (uint64_t point : cut_points(full->log())) {
        if (point <= setup_calls) continue;
        auto fs = copy_of(base);
        fs->stop_at(point);
        setup(*fs);
        bool closed = run_workload(fs->table(), second);
        for (const image_choice &c : image_choices(point)) {
            auto img = fs->crash_image(c.seed, c.mode);
            testing::AssertionResult r = check_image(*img, o, closed);
            ASSERT_TRUE(r) << describe(point, c);
        }
    }
}

// Run 1 commits and copies; the cut of its log back to its header is not yet
// durable when run 2 (another append, or a replacing create) begins.
// Whatever point of run 2 the power is cut at, the log a crash brings back
// can never be copied over run 2's changes, nor keep writers out: the next
// open finds the database after run 1, or after run 2 (always once run 2's
// close returned).
TEST(PowerCutAfterARun, ALostRetirementNeverUndoesTheNextRun) {
    two_appends runs;
    const workload seconds[] = {runs.second, replace_workload("replace", false, false, false)};
    for (const workload &second : seconds) {
        SCOPED_TRACE(second.name);
        cut_every_call_of_a_second_run(
            runs.base, [&](mem_fs &fs) { ASSERT_TRUE(run_workload(fs.table(), runs.first)); },
            second);
    }
}

// A log put back from a copy (a backup restored) under its name: its bytes
// are durable, its name is not, and its header records the directory as it
// was when the copied log's name was made durable. Whatever point of the
// next run the power is cut at, the next open finds the database as before
// the run or after it (always after once its close returned): the run's
// commit sees the directory changed and makes the log's name durable before
// anything is copied, or a cut in the copy would take the log away from a
// half-written database.
TEST(PowerCutAfterARun, ARunOnARestoredLogSurvivesEveryCut) {
    two_appends runs;
    // Run 1, then its log put back under its name as a new file.
    auto run_first_and_restore_log = [&](mem_fs &fs) {
        ASSERT_TRUE(run_workload(fs.table(), runs.first));
        const std::string bytes = fs.contents(WAL).value_or("");
        ASSERT_FALSE(bytes.empty());
        file_ops *t = fs.table();
        ASSERT_EQ(t->unlink(t, WAL.c_str()), 0);
        int fd = t->open(t, WAL.c_str(), O_RDWR | O_CREAT | O_EXCL, BASE_MODE & 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(t->pwrite(t, fd, bytes.data(), bytes.size(), 0),
                  static_cast<ssize_t>(bytes.size()));
        ASSERT_EQ(t->fsync(t, fd), 0);
        ASSERT_EQ(t->close(t, fd), 0);
    };
    cut_every_call_of_a_second_run(runs.base, run_first_and_restore_log, runs.second);
}

// An update that empties the database at its open (O_TRUNC) and then stores
// records: from its copy on, whatever point the power is cut at, the next
// open finds the database before or after the run (after it once the close
// returned 0, as it does when the copy is left to the next open), never the
// old pages the emptying took away under the run's new ones.
TEST(PowerCutAfterTheCommit, ATruncatingUpdateComesBackWhole) {
    workload w = append_workload("truncating", 120, 60, 31);
    w.truncate = true;
    mem_fs base;
    ASSERT_EQ(base.add_dir("/d"), 0);
    outcomes o;
    o.replace = false;
    o.no_file_before = false;
    o.before_bytes = mem_db_bytes(w.base);
    ASSERT_EQ(base.put_file(DB, o.before_bytes, BASE_MODE), 0);
    auto full = copy_of(base);
    ASSERT_TRUE(run_workload(full->table(), w));
    o.after_bytes = full->contents(DB).value_or("");
    // The run has committed once it writes the database after an fsync.
    const uint64_t copy = first_write_after_fsync(full->log(), DB);
    ASSERT_NE(copy, 0u);
    for (uint64_t point : cut_points(full->log())) {
        if (point < copy) continue;
        auto fs = copy_of(base);
        fs->stop_at(point);
        bool closed = run_workload(fs->table(), w);
        for (const image_choice &c : image_choices(point)) {
            auto img = fs->crash_image(c.seed, c.mode);
            testing::AssertionResult r = check_image(*img, o, closed);
            ASSERT_TRUE(r) << describe(point, c);
        }
    }
}

// ---- The fsyncs of a run ----

// Where the fsyncs of one run went.
struct fsync_count {
    int log = 0;        // the log's
    int database = 0;   // the database's, or the new file's of a create
    int directory = 0;  // the directory's
};

// Sorts the fsyncs of a log by the file they were made on: a descriptor the
// run wrote to through an open of the directory is the unnamed new file of a
// create. Fails the test when a file was fsynced twice with no write to it
// in between.
fsync_count count_fsyncs(const std::vector<mem_fs_call_record> &log) {
    std::map<int, std::string> path_of;  // descriptor -> what it was opened on
    std::map<int, bool> written;
    std::map<int, bool> written_since_fsync;
    std::vector<std::pair<int, std::string>> fsyncs;
    for (const mem_fs_call_record &r : log) {
        if (r.kind == mem_fs_call::open && r.result >= 0) {
            path_of[static_cast<int>(r.result)] = r.path;
            written[static_cast<int>(r.result)] = false;
        }
        if (r.kind == mem_fs_call::pwrite || r.kind == mem_fs_call::ftruncate)
            written[r.fd] = written_since_fsync[r.fd] = true;
        if (r.kind == mem_fs_call::fsync) {
            if (path_of[r.fd] != "/d") {
                EXPECT_TRUE(written_since_fsync[r.fd]) << "call " << r.index;
                written_since_fsync[r.fd] = false;
            }
            fsyncs.emplace_back(r.fd, path_of[r.fd]);
            if (path_of[r.fd] == "/d" && !written[r.fd]) fsyncs.back().second = "directory";
        }
    }
    fsync_count n;
    for (const auto &[fd, what] : fsyncs) {
        if (what == WAL)
            n.log++;
        else if (what == "directory")
            n.directory++;
        else
            n.database++;
    }
    return n;
}

// Lines "key field1 rest" as the tool stores them: the whole line under its
// first field. Every tenth record has field 1 "red".
std::vector<std::string> tool_lines(int from, int count, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::string> lines;
    for (int i = from; i < from + count; i++) {
        char key[16];
        std::snprintf(key, sizeof key, "%08u", static_cast<unsigned>(random() % 100000000));
        lines.push_back(std::string(key) + (i % 10 == 0 ? " red " : " blue ") + std::to_string(i));
    }
    return lines;
}

record_list as_records(const std::vector<std::string> &lines) {
    record_list out;
    for (const std::string &l : lines) {
        std::string key = l.substr(0, l.find(' '));
        out.emplace_back(key + std::string(1, '\0'), l + std::string(1, '\0'));
    }
    return out;
}

struct tool_run {
    const char *name;
    char command;  // 'A', 'C', 'D' (one key), '0' (-D of an absent key) or '1' (-D1 red)
    int base;      // records in the database before
    int added;     // lines stored by -A and -C
    bool first;    // the first run on the database since it was made: its log is new
};

// Runs one command through the record layer as the tool does, on a database
// of 4096-byte pages and the tool's buffer pool; returns the call log's fsyncs.
// Unless the run is the first, an append of one line has committed before.
fsync_count fsyncs_of(const tool_run &r) {
    mem_fs fs;
    EXPECT_EQ(fs.add_dir("/d"), 0);
    std::vector<std::string> base = tool_lines(0, r.base, 1);
    EXPECT_EQ(fs.put_file(DB, mem_db_bytes(as_records(base), 4096)), 0);
    dbop_settings settings;
    settings.fops = fs.table();
    if (!r.first) {
        dbop_handle *h = dbop_open(DB.c_str(), DBOP_MODE_UPDATE, 0644, DBOP_ALLOW_DUPS, &settings);
        EXPECT_NE(h, nullptr);
        if (h == nullptr) return {};
        dbop_put(h, "00000000", "00000000 before");
        dbop_close(h);
    }
    const size_t calls_before = fs.log().size();
    int mode = r.command == 'C' ? DBOP_MODE_CREATE : DBOP_MODE_UPDATE;
    dbop_handle *h = dbop_open(DB.c_str(), mode, 0644, DBOP_ALLOW_DUPS, &settings);
    EXPECT_NE(h, nullptr);
    if (h == nullptr) return {};
    if (r.command == 'A' || r.command == 'C') {
        for (const std::string &l : tool_lines(r.base, r.added, 2))
            dbop_put(h, l.substr(0, l.find(' ')).c_str(), l.c_str());
    } else if (r.command == 'D') {
        dbop_delete(h, base[base.size() / 2].substr(0, 8).c_str());
    } else if (r.command == '0') {
        dbop_delete(h, "absent");
    } else {
        char red[] = "red";
        scan_by_field(h, SCAN_DELETE, red, 1);
    }
    dbop_close(h);
    std::vector<mem_fs_call_record> run(fs.log().begin() + static_cast<long>(calls_before),
                                        fs.log().end());
    return count_fsyncs(run);
}

// An append or delete of any size fsyncs its log once (its commit) and the
// database once (after the copy); the first run on a database also fsyncs
// the directory once, for the log's new name. A create fsyncs its new file
// (pages and mode) and then the directory, and the cut of a log that earlier
// runs left before those. A run that changes nothing fsyncs nothing.
TEST(Fsyncs, PerRunAsTheProtocolSays) {
    const tool_run runs[] = {
        {"append small", 'A', 200, 20, false},
        {"append small, first run", 'A', 200, 20, true},
        {"delete small", 'D', 200, 0, false},
        {"delete by field small", '1', 200, 0, false},
        {"create small", 'C', 200, 200, false},
        {"create small, first run", 'C', 200, 200, true},
        {"append large", 'A', 20000, 20000, false},
        {"delete by field large", '1', 20000, 0, false},
        {"create large", 'C', 20000, 20000, false},
        {"delete absent key", '0', 200, 0, false},
    };
    for (const tool_run &r : runs) {
        SCOPED_TRACE(r.name);
        fsync_count n = fsyncs_of(r);
        if (r.command == '0') {
            EXPECT_EQ(n.log + n.database + n.directory, 0);
        } else if (r.command == 'C') {
            EXPECT_EQ(n.log, r.first ? 0 : 1);
            EXPECT_EQ(n.directory, 1);
            EXPECT_EQ(n.database, 1);  // its pages and its mode at once
        } else {
            EXPECT_EQ(n.log, 1);
            EXPECT_EQ(n.database, 1);
            EXPECT_EQ(n.directory, r.first ? 1 : 0);
        }
        // For the bench notes, in the XML report (--gtest_output=xml).
        testing::Test::RecordProperty(std::string(r.name) + " fsyncs",
                                      "log " + std::to_string(n.log) + ", database " +
                                          std::to_string(n.database) + ", directory " +
                                          std::to_string(n.directory));
    }
}

}  // namespace
