// Runs of the real program that fail: a bad input line in -C or -A leaves the
// database byte for byte as it was (nothing left beside it), and a database
// that may not be replaced or logged is refused with the open's message
// before anything changes, while readers still work.
//
// Permissions do not stop root, so when the tests run as root the program is
// run as the user "nobody" wherever a permission matters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "tests/support/child_process.h"
#include "tests/support/lines.h"
#include "tests/support/mem_db.h"
#include "tests/support/mem_fs.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/scratch_dir.h"

namespace {

using std::string;
using strings = std::vector<string>;

mode_t mode_of(const string &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

strings names_in(const string &dir) {
    strings out;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

string numbered(int count) {
    string out;
    for (int i = 0; i < count; i++)
        out += "n" + std::to_string(i) + " line " + std::to_string(i) + "\n";
    return out;
}

class FailedRun : public ::testing::Test {
  protected:
    void SetUp() override {
        options.working_dir = dir.path;
        // Others may look in: a run as "nobody" must reach its files.
        ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    }

    // A directory made read-only or unreadable must be open again to be removed.
    void TearDown() override {
        for (const char *name : {"ro", "wo"}) chmod(dir.file(name).c_str(), 0755);
    }

    child_result run(const strings &args, const string &input = {}) {
        return run_zelkov(args, input, options);
    }

    // Runs the program as an ordinary user: as itself, or as "nobody" when
    // this is root (skip the test when unprivileged_reason() says why not).
    child_result run_unprivileged(const strings &args, const string &input = {}) {
        strings argv{zelkov_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        return built_programs_user().run(argv, input, options);
    }
    static const string &unprivileged_reason() { return built_programs_user().unavailable(); }

    // Makes database `name` from `lines` and gives it `mode`.
    void create(const string &name, const string &lines, mode_t mode = 0640) {
        child_result r = run({"-C", name}, lines);
        ASSERT_EQ(r.exit_code(), 0) << r.err;
        ASSERT_EQ(chmod(dir.file(name).c_str(), mode), 0);
    }

    scratch_dir dir;
    child_options options;
};

struct bad_input_case {
    const char *name;
    string input;
    string err;
};

// The bad line comes first, second, or after enough lines that the buffer
// pool has written pages of the run (for -A, frames into the log).
const bad_input_case bad_inputs[] = {
    {"bad first line", "bad\n", "zelkov: data part not found.\n"},
    {"bad second line", "a x\nbad\n", "zelkov: data part not found.\n"},
    {"blanks after the key", "a x\nb    \n", "zelkov: data part is null.\n"},
    {"bad line after 30000 lines", numbered(30000) + "  two blanks\n",
     "zelkov: key cannot include blanks.\n"},
};

// -C leaves the old database and no new file beside it; -A leaves no record
// of the run, and its log holds no run.
TEST_F(FailedRun, BadLineLeavesTheDatabaseAsItWas) {
    create("db", numbered(500));
    const string before = file_text(dir.file("db"));
    for (const char *command : {"-C", "-A"}) {
        for (const bad_input_case &c : bad_inputs) {
            SCOPED_TRACE(string(command) + ", " + c.name);
            child_result r = run({command, "db"}, c.input);
            EXPECT_EQ(r.exit_code(), 1);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(file_text(dir.file("db")), before);
            EXPECT_EQ(mode_of(dir.file("db")), 0640u);
            EXPECT_EQ(names_in(dir.path), (strings{"db", "db-wal"}));
        }
    }
}

// A run that fails while its standard error is a pipe no one reads any more
// still ends with status 1 and cleans up: the message is lost, not the run's
// undoing of what it made.
TEST_F(FailedRun, BadLineWithNoReaderOfStandardError) {
    const strings commands[] = {
        {zelkov_binary(), "-C", "new"},
        {ZELKOV_ADMIN_BINARY, "load", "new"},
    };
    for (const strings &argv : commands) {
        SCOPED_TRACE(argv[1]);
        for (const string &name : names_in(dir.path)) std::filesystem::remove(dir.file(name));
        child_result r = run_in_child(
            [&argv] {
                int p[2];
                if (pipe(p) != 0 || close(p[0]) != 0 || dup2(p[1], STDERR_FILENO) < 0) _exit(126);
                std::vector<char *> args;
                for (const string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
                args.push_back(nullptr);
                execv(args[0], args.data());
                _exit(127);
            },
            "a x\nbad\n", options);
        EXPECT_EQ(r.exit_code(), 1) << r.ending();
        EXPECT_EQ(names_in(dir.path), strings{});
    }
}

// Every writer of both programs under a file-size limit its run must pass,
// with SIGXFSZ left at its default: the run ends with its message and status
// 1 (not killed half way by the signal), the database as it was and nothing
// left beside it.
TEST_F(FailedRun, FileSizeLimitEndsEveryWriterWithItsMessage) {
    string more;
    for (int i = 0; i < 3000; i++) more += "m" + std::to_string(10000 + i) + " more line\n";
    const struct {
        strings argv;
        string input;
        string err;
    } writers[] = {
        {{zelkov_binary(), "-A", "db"}, more, "zelkov: cannot write to database.\n"},
        {{zelkov_binary(), "-C", "db"}, more, "zelkov: cannot write to database.\n"},
        {{zelkov_binary(), "-D1", "line", "db"}, "", "zelkov: cannot write to database.\n"},
        {{ZELKOV_ADMIN_BINARY, "load", "db"}, more, "zelkov-admin: cannot write to database.\n"},
        {{ZELKOV_ADMIN_BINARY, "load", "--unsorted", "db"},
         more,
         "zelkov-admin: cannot write to database.\n"},
        {{ZELKOV_ADMIN_BINARY, "compact", "db"}, "", "zelkov-admin: cannot write to database.\n"},
        {{ZELKOV_ADMIN_BINARY, "salvage", "db", "new"},
         "",
         "zelkov-admin: cannot write to database.\n"},
    };
    create("db", numbered(2000));
    const string before = file_text(dir.file("db"));
    child_options limited = options;
    limited.file_size_limit = 16 * 1024;
    for (const auto &w : writers) {
        SCOPED_TRACE(w.argv[1]);
        child_result r = run_child(w.argv, w.input, limited);
        EXPECT_EQ(r.exit_code(), 1) << r.ending();
        EXPECT_EQ(r.err, w.err);
        EXPECT_EQ(file_text(dir.file("db")), before);
        EXPECT_EQ(names_in(dir.path), (strings{"db", "db-wal"}));
    }
}

// A reader left one descriptor past its standard streams opens the database
// and cannot open the log to look for a committed run: the open fails for
// want of descriptors, not because of anything about the log.
TEST_F(FailedRun, ReaderShortOfDescriptorsBlamesNoFile) {
    create("db", numbered(50));
    const struct {
        strings argv;
        string err;
    } readers[] = {
        {{zelkov_binary(), "db"}, "zelkov: cannot open 'db'.\n"},
        {{zelkov_binary(), "-K", "n1", "db"}, "zelkov: cannot open 'db'.\n"},
        {{ZELKOV_ADMIN_BINARY, "check", "db"},
         "zelkov-admin: cannot open 'db': " + string(strerror(EMFILE)) + ".\n"},
    };
    child_options limited = options;
    limited.open_files_limit = 4;
    for (const auto &r : readers) {
        SCOPED_TRACE(r.argv[1]);
        child_result got = run_child(r.argv, "", limited);
        EXPECT_EQ(got.exit_code(), 1) << got.ending();
        EXPECT_EQ(got.err, r.err);
        EXPECT_EQ(got.out, "");
    }
}

// Every command with from 5 to 9 descriptors (fewer leave a sanitized
// program none for its report at the exit): it either completes, or ends with
// one line and status 1, the database as it was and nothing beside it (no
// log of a new database that was not made).
TEST_F(FailedRun, EveryCommandWithFewDescriptors) {
    const string lines = numbered(3000);
    string shuffled, in_order;
    for (int i = 2999; i >= 0; i--)
        shuffled += "n" + std::to_string(i) + " line " + std::to_string(i) + "\n";
    for (int i = 0; i < 3000; i++) in_order += "m" + std::to_string(10000 + i) + " line\n";
    const struct {
        strings argv;
        const string &input;
    } commands[] = {
        {{zelkov_binary(), "db"}, lines},
        {{zelkov_binary(), "-A", "db"}, shuffled},
        {{zelkov_binary(), "-C", "db"}, shuffled},
        {{zelkov_binary(), "-C", "new"}, lines},
        {{zelkov_binary(), "-D1", "line", "db"}, lines},
        {{ZELKOV_ADMIN_BINARY, "check", "db"}, lines},
        {{ZELKOV_ADMIN_BINARY, "compact", "db"}, lines},
        {{ZELKOV_ADMIN_BINARY, "load", "--unsorted", "db"}, shuffled},
        {{ZELKOV_ADMIN_BINARY, "load", "new"}, in_order},
        {{ZELKOV_ADMIN_BINARY, "salvage", "db", "new"}, lines},
    };
    setenv("ZELKOV_SORT_MEMORY", "65536", 1);  // runs in temporary files
    child_options limited = options;
    for (const auto &c : commands) {
        for (int limit = 5; limit <= 9; limit++) {
            SCOPED_TRACE(c.argv[1] + " with " + std::to_string(limit) + " descriptors");
            for (const string &name : names_in(dir.path)) std::filesystem::remove(dir.file(name));
            create("db", lines);
            const string before = file_text(dir.file("db"));
            limited.open_files_limit = limit;
            child_result r = run_child(c.argv, c.input, limited);
            if (r.exit_code() == 0) continue;
            EXPECT_EQ(r.exit_code(), 1) << r.ending();
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(file_text(dir.file("db")), before);
            EXPECT_EQ(names_in(dir.path), (strings{"db", "db-wal"}));
        }
    }
    unsetenv("ZELKOV_SORT_MEMORY");
}

TEST_F(FailedRun, CreateOnADirectoryIsRefused) {
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    child_result r = run({"-C", "sub"}, "a x\n");
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.err, "zelkov: cannot create 'sub'.\n");
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("sub")));
    EXPECT_EQ(names_in(dir.file("sub")), strings{});
    EXPECT_EQ(names_in(dir.path), strings{"sub"});
}

// A read-only database in a directory anyone may write to: only the file's
// own permission stands in the way.
TEST_F(FailedRun, CreateOverAReadOnlyFileIsRefused) {
    if (!unprivileged_reason().empty()) GTEST_SKIP() << unprivileged_reason();
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
    create("db", "a x\n", 0444);
    const string before = file_text(dir.file("db"));
    child_result r = run_unprivileged({"-C", "db"}, "b y\n");
    EXPECT_EQ(r.exit_code(), 1) << r.ending();
    EXPECT_EQ(r.err, "zelkov: cannot create 'db'.\n");
    EXPECT_EQ(file_text(dir.file("db")), before);
    EXPECT_EQ(mode_of(dir.file("db")), 0444u);
    EXPECT_EQ(names_in(dir.path), (strings{"db", "db-wal"}));
}

// A database anyone may write to, in a directory no one may: its log cannot
// be made, so -A and -D are refused at the open, and readers work.
TEST_F(FailedRun, WriterWithoutALogIsRefusedAndReadersStillWork) {
    if (!unprivileged_reason().empty()) GTEST_SKIP() << unprivileged_reason();
    ASSERT_EQ(mkdir(dir.file("ro").c_str(), 0755), 0);
    create("ro/db", "a x\nb y\n", 0666);
    ASSERT_EQ(unlink(dir.file("ro/db-wal").c_str()), 0);
    ASSERT_EQ(chmod(dir.file("ro").c_str(), 0555), 0);
    const string before = file_text(dir.file("ro/db"));
    const struct {
        strings args;
        string input;
    } writers[] = {
        {{"-A", "ro/db"}, "c z\n"}, {{"-D", "a", "ro/db"}, ""}, {{"-D1", "y", "ro/db"}, ""}};
    for (const auto &w : writers) {
        SCOPED_TRACE(w.args[0]);
        child_result r = run_unprivileged(w.args, w.input);
        EXPECT_EQ(r.exit_code(), 1) << r.ending();
        EXPECT_EQ(r.err, "zelkov: cannot open 'ro/db'.\n");
        EXPECT_EQ(file_text(dir.file("ro/db")), before);
        EXPECT_EQ(names_in(dir.file("ro")), strings{"db"});
    }
    child_result listed = run_unprivileged({"ro/db"});
    EXPECT_EQ(listed.exit_code(), 0) << listed.err;
    EXPECT_EQ(listed.out, "a x\nb y\n");
    child_result found = run_unprivileged({"-K", "b", "ro/db"});
    EXPECT_EQ(found.out, "b y\n");
}

// A directory its owner may write and search but not read (0300) cannot be
// flushed. An -A that needs it flushed (something in the directory changed
// since the log's name was last made durable: here its mode) fails and
// changes nothing. Once a run that may read it has flushed it (root, when
// the tests run as root), an -A needs no flush and commits, also when a
// reader holds the database so that its copy is left to the next run.
TEST_F(FailedRun, WriterInADirectoryThatCannotBeRead) {
    if (!unprivileged_reason().empty()) GTEST_SKIP() << unprivileged_reason();
    const ordinary_user &user = built_programs_user();
    const string wo = dir.file("wo");
    ASSERT_EQ(mkdir(wo.c_str(), 0700), 0);
    if (user.switches_user()) ASSERT_EQ(chown(wo.c_str(), user.uid(), user.gid()), 0);
    child_result r = run_unprivileged({"-C", "wo/db"}, "a x\n");
    ASSERT_EQ(r.exit_code(), 0) << r.ending();
    ASSERT_EQ(chmod(wo.c_str(), 0300), 0);
    const string before = file_text(dir.file("wo/db"));
    r = run_unprivileged({"-A", "wo/db"}, "b y\n");
    EXPECT_EQ(r.exit_code(), 1) << r.ending();
    EXPECT_EQ(r.err, "zelkov: cannot write to database.\n");
    EXPECT_EQ(file_text(dir.file("wo/db")), before);

    if (!user.switches_user()) return;  // no one here may read the directory
    r = run({"-A", "wo/db"}, "c z\n");
    ASSERT_EQ(r.exit_code(), 0) << r.ending();
    const string flushed = file_text(dir.file("wo/db"));
    const int reader = open(dir.file("wo/db").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(flock(reader, LOCK_SH), 0);
    ASSERT_EQ(setenv("ZELKOV_LOCK_TIMEOUT", "0", 1), 0);
    r = run_unprivileged({"-A", "wo/db"}, "d w\n");
    unsetenv("ZELKOV_LOCK_TIMEOUT");
    close(reader);
    EXPECT_EQ(r.exit_code(), 0) << r.ending();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(file_text(dir.file("wo/db")), flushed);  // the copy waits for the next run
    r = run_unprivileged({"wo/db"});
    EXPECT_EQ(r.out, "a x\nc z\nd w\n");
}

// The same at the engine's level, whoever runs the tests: the in-memory file
// system checks permissions as for an ordinary user.
TEST(FailedRunEngine, WriterWithoutALogIsRefusedBeforeAnyChange) {
    mem_fs fs;
    ASSERT_EQ(fs.add_dir("/ro", 0555), 0);
    const string before = mem_db_bytes({{"a", "x"}, {"b", "y"}});
    ASSERT_EQ(fs.put_file("/ro/db", before, 0666), 0);
    btree_params p{};
    p.fops = fs.table();
    p.lock_wait = LOCK_WAIT_NONE;
    errno = 0;
    EXPECT_EQ(access_open("/ro/db", O_RDWR, 0, ACCESS_BTREE, &p), nullptr);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(fs.contents("/ro/db"), before);
    EXPECT_EQ(fs.list("/ro"), strings{"db"});
    EXPECT_EQ(fs.open_descriptors(), 0u);
    record_list records;
    string why;
    ASSERT_TRUE(mem_db_read(fs.table(), "/ro/db", &records, &why)) << why;
    EXPECT_EQ(records, (record_list{{"a", "x"}, {"b", "y"}}));
}

}  // namespace
