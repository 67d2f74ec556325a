// Failing system calls during a whole run of -A, -D, -D1 and -C: for every
// call of each kind in turn, that call fails (and so, for the capacity, does
// every write past a full disk). The run must end with status 1 and exactly
// one message line, and the next open must find the database byte for byte as
// before the run (its mode too, and nothing left beside it); or, where the
// failure does not matter (a short write that is retried, a descriptor that
// fails to close after the commit), end with status 0 and the database after
// the run.
//
// Each run is the tool's own code (the record layer and the record commands)
// in a forked child on the in-memory file system; the child judges what the
// next open finds and reports it on standard output, while its standard error
// holds the tool's messages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "tests/support/child_process.h"
#include "tests/support/mem_db.h"
#include "tests/support/mem_fs.h"
#include "tool/records.h"
#include "util/dbop.h"
#include "util/diagnostics.h"

namespace {

const std::string DIR = "/d";
const std::string DB = "/d/db";
constexpr mode_t BASE_MODE = 0640;
constexpr mode_t CREATE_MODE = 0644;  // what the tool gives a created database

constexpr const char *CALL_NAMES[MEM_FS_CALL_KINDS] = {
    "open",      "close",  "pread",  "pwrite",  "fsync", "fstat", "mkstemp", "unlink",  "stat",
    "ftruncate", "rename", "fchmod", "link_fd", "flock", "lstat", "fchown",  "readlink"};

// What the tool is asked to do.
struct command {
    const char *name;
    char letter;      // 'A', 'C' or 'D'
    const char *key;  // of -D[n]
    int field;        // n of -D[n]
    std::string input;
    bool no_tmpfile = false;  // -C on a system without unnamed files: a temporary name
};

// One way for the run to meet a failing call.
struct fault {
    int kind = -1;          // a mem_fs_call, or -1 for none
    uint64_t nth = 0;       // which call of that kind fails
    int error = EIO;        // with this errno
    uint64_t short_at = 0;  // the pwrite that writes half
    uint64_t capacity = UINT64_MAX;
    uint64_t refused_open = 0;  // an open that fails with EOPNOTSUPP besides
    int then_kind = -1;         // a second call that fails with EIO, as the run is abandoned
    uint64_t then_nth = 0;
    std::string describe() const {
        if (short_at != 0) return "pwrite " + std::to_string(short_at) + " short";
        if (capacity != UINT64_MAX) return "capacity " + std::to_string(capacity);
        if (kind < 0) return "no fault";
        std::string d = std::string(CALL_NAMES[kind]) + " " + std::to_string(nth) + " fails with " +
                        std::strerror(error);
        if (then_kind >= 0)
            d += ", then " + std::string(CALL_NAMES[then_kind]) + " " + std::to_string(then_nth);
        return d;
    }
};

// The two files the next open may find.
struct states {
    std::string before_bytes;
    std::string after_bytes;
    mode_t after_mode;
};

// Lines "key colour text": keys interleaved with the database's, every fifth
// line "red", every seventh longer than a 512-byte page.
std::string lines(int from, int count, int step) {
    std::string out;
    for (int i = from; i < from + count; i++) {
        char key[16];
        std::snprintf(key, sizeof key, "k%04d", i * step);
        out += std::string(key) + (i % 5 == 0 ? " red " : " blue ") + "line " + std::to_string(i);
        if (i % 7 == 0) out += " " + std::string(700, static_cast<char>('a' + i % 26));
        out += "\n";
    }
    return out;
}

record_list as_records(const std::string &text) {
    record_list out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        std::string key = l.substr(0, l.find(' '));
        out.emplace_back(key + std::string(1, '\0'), l + std::string(1, '\0'));
    }
    return out;
}

// ---- In the child ----

mem_fs *child_fs;
const states *child_states;
bool child_dumps;       // report() also writes the database's bytes
size_t child_kept_fds;  // descriptors a failed close leaves open

// What the next runs find: a reader's open (copying in a run that committed),
// then a writer's open without changes. "before", "after", or what is wrong.
std::string judge() {
    mem_fs &fs = *child_fs;
    fs.clear_faults();
    // The run's descriptors are all closed, but for one whose close failed:
    // the in-memory system keeps it open (and locked), where the system would
    // have let it go.
    if (fs.open_descriptors() != child_kept_fds)
        return "descriptors left open: " + std::to_string(fs.open_descriptors());
    for (int fd = 100; fd < 200; fd++) fs.table()->close(fs.table(), fd);
    record_list records;
    std::string why;
    if (!mem_db_read(fs.table(), DB, &records, &why)) return "the next open fails: " + why;
    btree_params p{};
    p.fops = fs.table();
    p.lock_wait = LOCK_WAIT_NONE;
    db_handle *writer = access_open(DB.c_str(), O_RDWR, 0, ACCESS_BTREE, &p);
    if (writer == nullptr || writer->close(writer) != 0) return "a writer cannot open and close";
    std::string names;
    for (const std::string &n : fs.list(DIR))
        if (n != "db" && n != "db-wal") names += " " + n;
    if (!names.empty()) return "left in the directory:" + names;
    struct stat st {};
    file_ops *t = fs.table();
    if (t->stat(t, DB.c_str(), &st) != 0) return "no database";
    mode_t mode = st.st_mode & 07777;
    std::string bytes = fs.contents(DB).value_or("");
    if (bytes == child_states->before_bytes && mode == BASE_MODE) return "before";
    if (bytes == child_states->after_bytes && mode == child_states->after_mode) return "after";
    return "neither before nor after: " + std::to_string(bytes.size()) + " bytes, mode " +
           std::to_string(mode) + ", " + std::to_string(records.size()) + " records";
}

// Ends the child: the verdict on the first line of standard output, then the
// number of calls of each kind the run made.
[[noreturn]] void report(int status) {
    std::vector<uint64_t> counts;
    for (int k = 0; k < MEM_FS_CALL_KINDS; k++)
        counts.push_back(child_fs->calls(static_cast<mem_fs_call>(k)));
    std::string verdict = judge();
    std::printf("%s\n", verdict.c_str());
    for (uint64_t c : counts) std::printf("%llu ", static_cast<unsigned long long>(c));
    std::printf("\n");
    if (child_dumps) {
        std::string bytes = child_fs->contents(DB).value_or("");
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    }
    std::fflush(stdout);
    _exit(status);
}

[[noreturn]] void report_failure() { report(1); }

// The tool's run of `c`, as its dispatch makes it, through the file system.
[[noreturn]] void run_command(const command &c, const fault &f) {
    mem_fs &fs = *child_fs;
    if (f.kind >= 0) fs.fail_call(static_cast<mem_fs_call>(f.kind), f.nth, f.error);
    if (f.refused_open != 0) fs.fail_call(mem_fs_call::open, f.refused_open, EOPNOTSUPP);
    if (f.then_kind >= 0) fs.fail_call(static_cast<mem_fs_call>(f.then_kind), f.then_nth, EIO);
    if (f.short_at != 0) fs.short_pwrite_at(f.short_at);
    if (f.capacity != UINT64_MAX) fs.set_capacity(f.capacity);
    set_fatal_exit(report_failure);
    dbop_settings settings;
    settings.fops = fs.table();
    settings.lock_wait = LOCK_WAIT_NONE;
    int mode = c.letter == 'C' ? DBOP_MODE_CREATE : DBOP_MODE_UPDATE;
    dbop_handle *h = dbop_open(DB.c_str(), mode, 0644, DBOP_ALLOW_DUPS, &settings);
    if (h == nullptr) {
        if (mode == DBOP_MODE_CREATE) fatal_error("cannot create '%s'.", DB.c_str());
        fatal_error("cannot open '%s'.", DB.c_str());
    }
    if (c.letter == 'D') {
        std::string key = c.key;
        delete_records(h, key.data(), c.field);
    } else {
        write_records(h);
    }
    dbop_close(h);
    report(0);
}

// ---- In the test ----

struct outcome {
    int status;
    std::string err;
    std::string verdict;
    std::vector<uint64_t> counts;  // calls of each kind
    std::string bytes;             // the database's, when asked for
};

outcome run(mem_fs &fs, const states &s, const command &c, const fault &f, bool dump = false) {
    child_fs = &fs;
    child_states = &s;
    child_dumps = dump;
    const int close_kind = static_cast<int>(mem_fs_call::close);
    child_kept_fds = (f.kind == close_kind ? 1 : 0) + (f.then_kind == close_kind ? 1 : 0);
    child_result r = run_in_child([&] { run_command(c, f); }, c.input);
    outcome o{r.exit_code(), r.err, "", {}, ""};
    std::istringstream out(r.out);
    std::getline(out, o.verdict);
    std::string counts;
    std::getline(out, counts);
    std::istringstream numbers(counts);
    for (uint64_t n; numbers >> n;) o.counts.push_back(n);
    size_t at = static_cast<size_t>(out.tellg());
    if (dump && at <= r.out.size()) o.bytes = r.out.substr(at);
    if (r.term_signal() != 0) o.verdict = "killed by signal " + std::to_string(r.term_signal());
    return o;
}

// The message lines of a failed run: exactly one, in the tool's form.
bool one_message(const std::string &err) {
    return err.size() > 9 && err.compare(0, 8, "zelkov: ") == 0 && err.back() == '\n' &&
           err.find('\n') == err.size() - 1;
}

// The one failure allowed to leave the database after the run, with status
// 1: fsyncing the directory after a create renamed its new file over the old
// one (the last fsync of the run). The rename cannot be undone once the old
// file has lost its name. The directory is opened before the rename: a
// directory that cannot be opened (one its owner may write but not read)
// leaves the old file.
bool after_despite_failure(const command &c, const fault &f, const outcome &clean) {
    const auto fsync = static_cast<int>(mem_fs_call::fsync);
    return c.letter == 'C' && f.kind == fsync && f.nth == clean.counts[fsync];
}

class IoFault : public ::testing::TestWithParam<command> {};

TEST_P(IoFault, EveryFailingCallLeavesTheDatabaseAsBefore) {
    const command &c = GetParam();
    mem_fs fs;
    ASSERT_EQ(fs.add_dir(DIR), 0);
    fs.set_block_size(512);  // a created database has 512-byte pages too
    states s;
    s.before_bytes = mem_db_bytes(as_records(lines(0, 150, 2)));
    ASSERT_FALSE(s.before_bytes.empty());
    ASSERT_EQ(fs.put_file(DB, s.before_bytes, BASE_MODE), 0);
    s.after_mode = c.letter == 'C' ? CREATE_MODE : BASE_MODE;

    // The run without a fault: the file it leaves and its calls. Without
    // unnamed files, the open that asks for one is refused in every run.
    s.after_bytes = "<not known yet>";
    fault none;
    outcome clean = run(fs, s, c, none, true);
    for (uint64_t n = 1; c.no_tmpfile && none.refused_open == 0; n++) {
        ASSERT_LE(n, clean.counts[static_cast<int>(mem_fs_call::open)]);
        fault f;
        f.refused_open = n;
        outcome o = run(fs, s, c, f, true);
        if (o.status == 0 && o.counts[static_cast<int>(mem_fs_call::mkstemp)] == 1) {
            none = f;
            clean = o;
        }
    }
    ASSERT_EQ(clean.status, 0) << clean.err;
    ASSERT_EQ(clean.err, "");
    ASSERT_EQ(clean.counts.size(), static_cast<size_t>(MEM_FS_CALL_KINDS));
    ASSERT_NE(clean.bytes, s.before_bytes);
    s.after_bytes = clean.bytes;
    ASSERT_EQ(run(fs, s, c, none).verdict, "after");

    std::vector<fault> faults;
    for (int kind = 0; kind < MEM_FS_CALL_KINDS; kind++) {
        for (uint64_t n = 1; n <= clean.counts[static_cast<size_t>(kind)]; n++) {
            fault f = none;
            f.kind = kind;
            f.nth = n;
            f.error = kind == static_cast<int>(mem_fs_call::open) ? EACCES : EIO;
            faults.push_back(f);
        }
    }
    for (uint64_t n = 1; n <= clean.counts[static_cast<int>(mem_fs_call::pwrite)]; n++) {
        fault f = none;
        f.short_at = n;
        faults.push_back(f);
    }
    int failed = 0;
    for (const fault &f : faults) {
        outcome o = run(fs, s, c, f);
        SCOPED_TRACE(std::string(c.name) + ", " + f.describe() + ": status " +
                     std::to_string(o.status) + ", " + o.verdict + ", stderr: " + o.err);
        if (o.status == 1) {
            failed++;
            EXPECT_TRUE(one_message(o.err));
            if (after_despite_failure(c, f, clean)) {
                EXPECT_EQ(o.verdict, "after");
            } else {
                EXPECT_EQ(o.verdict, "before");
            }
        } else {
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(o.err, "");
            EXPECT_EQ(o.verdict, "after");
        }
        if (HasFailure()) return;
    }
    EXPECT_GT(failed, static_cast<int>(faults.size()) / 3);

    // The abandoning failing too: the log's fsync at the commit (the first
    // fsync of the run) fails after the commit record was written, and then
    // each call of the run fails in turn besides. The run never commits: the
    // record must not be left for the next open to copy.
    if (c.letter != 'C') {
        fault first;
        first.kind = static_cast<int>(mem_fs_call::fsync);
        first.nth = 1;
        outcome o = run(fs, s, c, first);
        ASSERT_EQ(o.status, 1);
        ASSERT_EQ(o.verdict, "before");
        for (int kind = 0; kind < MEM_FS_CALL_KINDS; kind++) {
            for (uint64_t n = 1; n <= o.counts[static_cast<size_t>(kind)]; n++) {
                fault f = first;
                f.then_kind = kind;
                f.then_nth = n;
                outcome then = run(fs, s, c, f);
                SCOPED_TRACE(std::string(c.name) + ", " + f.describe() + ": status " +
                             std::to_string(then.status) + ", " + then.verdict +
                             ", stderr: " + then.err);
                EXPECT_EQ(then.status, 1);
                EXPECT_TRUE(one_message(then.err));
                EXPECT_EQ(then.verdict, "before");
                if (HasFailure()) return;
            }
        }
    }

    // A full disk: every write that would grow the files past the capacity
    // fails, from no room at all up to enough room for the run.
    int full = 0;
    for (uint64_t room = 0;; room += 512) {
        fault f = none;
        f.capacity = s.before_bytes.size() + room;
        outcome o = run(fs, s, c, f);
        SCOPED_TRACE(std::string(c.name) + ", " + f.describe() + ": status " +
                     std::to_string(o.status) + ", " + o.verdict + ", stderr: " + o.err);
        if (o.status == 0) {
            EXPECT_EQ(o.verdict, "after");
            break;
        }
        full++;
        EXPECT_EQ(o.status, 1);
        EXPECT_TRUE(one_message(o.err));
        EXPECT_EQ(o.verdict, "before");
        if (HasFailure() || room > 4 * s.after_bytes.size()) return;
    }
    EXPECT_GT(full, 0);
}

void PrintTo(const command &c, std::ostream *os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Commands, IoFault,
    ::testing::Values(command{"append", 'A', "", 0, lines(0, 40, 3)},
                      command{"delete", 'D', "k0100", 0, ""},
                      command{"delete_by_field", 'D', "red", 1, ""},
                      command{"create", 'C', "", 0, lines(0, 60, 5)},
                      command{"create_named", 'C', "", 0, lines(0, 60, 5), true}),
    [](const testing::TestParamInfo<command> &info) { return std::string(info.param.name); });

}  // namespace
