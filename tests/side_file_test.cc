// What stands beside a database, or in its place, as an unfriendly neighbour
// or an unlucky user leaves it, met by the real program: a log planted by
// another user, one copied from another database, one left by a deleted
// database, a FIFO, a symbolic link or a directory in the log's place, a
// database reached through a symbolic link or with two hard links, and -C
// over what is no regular file. Each row: the command, its status and
// message, the database after it, and that nothing outside the directory
// changed. Files "another user" plants are given to "nobody" (the test runs
// as root; without root those rows are skipped with the reason).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/committed_log.h"
#include "tests/support/scratch_dir.h"

namespace {

using std::string;
using strings = std::vector<string>;

string bytes_of(const string &path) {
    std::ifstream in(path, std::ios::binary);
    return string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const string &path, const string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

class SideFiles : public ::testing::Test {
  public:
    void SetUp() override {
        options.working_dir = dir.path;
        // A file outside the directory, where a link might lead a writer.
        write_bytes(outside.file("target"), "not a log\n");
    }
    child_result zelkov(const strings &args, const string &input = {}) {
        strings argv{zelkov_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_child(argv, input, options);
    }
    void create(const string &name, const string &lines) {
        child_result r = zelkov({"-C", name}, lines);
        ASSERT_EQ(r.exit_code(), 0) << r.ending();
    }
    // A log of another database: made beside a scratch database, then
    // copied here under `name`.
    string foreign_log() {
        create("other", "o1 one\no2 two\n");
        EXPECT_TRUE(leave_committed_log(dir.file("other"), {{"o3", "o3 three"}}));
        string log = bytes_of(dir.file("other-wal"));
        std::filesystem::remove(dir.file("other"));
        std::filesystem::remove(dir.file("other-wal"));
        return log;
    }
    bool outside_unchanged() { return bytes_of(outside.file("target")) == "not a log\n"; }

    scratch_dir dir;
    scratch_dir outside;
    child_options options;
};

const string LINES = "a1 apple\nb2 banana\n";
const string REFUSED_LOG_KIND =
    "zelkov: cannot open 'db': its log's name holds a link, a FIFO, a device or a directory.\n";

struct side_case {
    const char *name;
    bool needs_root;
    // Makes the files beside "db" (which holds LINES).
    std::function<void(SideFiles &t)> plant;
    string reader_out;  // what `zelkov db` prints (status 0)
    int writer_status;  // of `zelkov -A db` with "c3 cherry"
    string writer_err;
};

TEST_F(SideFiles, WhatStandsInTheLogsPlace) {
    const side_case cases[] = {
        {"a log another user planted", true,
         [](SideFiles &t) {
             string log = t.foreign_log();
             write_bytes(t.dir.file("db-wal"), log);
             struct passwd *nobody = getpwnam("nobody");
             ASSERT_NE(nobody, nullptr);
             ASSERT_EQ(chown(t.dir.file("db-wal").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
         },
         LINES, 1,
         "zelkov: cannot open 'db': its log is not, or cannot be, the database owner's.\n"},
        {"a log copied from another database", false,
         [](SideFiles &t) { write_bytes(t.dir.file("db-wal"), t.foreign_log()); }, LINES, 1,
         "zelkov: cannot open 'db': its log holds committed changes of another database.\n"},
        {"a log others may write", false,
         [](SideFiles &t) { ASSERT_EQ(chmod(t.dir.file("db-wal").c_str(), 0666), 0); }, LINES, 1,
         "zelkov: cannot open 'db': its log may be written by others.\n"},
        {"a FIFO", false,
         [](SideFiles &t) {
             std::filesystem::remove(t.dir.file("db-wal"));
             ASSERT_EQ(mkfifo(t.dir.file("db-wal").c_str(), 0600), 0);
         },
         LINES, 1, REFUSED_LOG_KIND},
        {"a symbolic link out of the directory", false,
         [](SideFiles &t) {
             std::filesystem::remove(t.dir.file("db-wal"));
             std::filesystem::create_symlink(t.outside.file("target"), t.dir.file("db-wal"));
         },
         LINES, 1, REFUSED_LOG_KIND},
        {"a dangling symbolic link", false,
         [](SideFiles &t) {
             std::filesystem::remove(t.dir.file("db-wal"));
             std::filesystem::create_symlink(t.outside.file("nothing"), t.dir.file("db-wal"));
         },
         LINES, 1, REFUSED_LOG_KIND},
        {"a directory", false,
         [](SideFiles &t) {
             std::filesystem::remove(t.dir.file("db-wal"));
             std::filesystem::create_directory(t.dir.file("db-wal"));
         },
         LINES, 1, REFUSED_LOG_KIND},
        {"a file that is no log", false,
         [](SideFiles &t) { write_bytes(t.dir.file("db-wal"), string(2000, 'x')); }, LINES, 1,
         "zelkov: cannot open 'db': its log's name holds a file that is no log.\n"},
        {"a log with a second name", false,
         [](SideFiles &t) {
             ASSERT_EQ(link(t.dir.file("db-wal").c_str(), t.dir.file("copy").c_str()), 0);
         },
         LINES, 1, "zelkov: cannot open 'db': its log has more than one name.\n"},
        {"nothing (the log is made again)", false,
         [](SideFiles &t) { std::filesystem::remove(t.dir.file("db-wal")); }, LINES, 0, ""},
    };
    for (const side_case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && geteuid() != 0) {
            ADD_FAILURE() << "skipped: planting a file as another user needs root";
            continue;
        }
        std::filesystem::remove_all(dir.path);
        std::filesystem::create_directory(dir.path);
        create("db", LINES);
        ASSERT_NO_FATAL_FAILURE(c.plant(*this));
        const string before = bytes_of(dir.file("db"));

        child_result read = zelkov({"db"});
        EXPECT_EQ(read.exit_code(), 0) << read.ending();
        EXPECT_EQ(read.out, c.reader_out);
        EXPECT_EQ(read.err, "");

        child_result write = zelkov({"-A", "db"}, "c3 cherry\n");
        EXPECT_EQ(write.exit_code(), c.writer_status) << write.ending();
        EXPECT_EQ(write.err, c.writer_err);
        if (c.writer_status != 0) {
            EXPECT_EQ(bytes_of(dir.file("db")), before);
        } else {
            EXPECT_EQ(zelkov({"db"}).out, LINES + "c3 cherry\n");
        }
        EXPECT_TRUE(outside_unchanged());
    }
}

// A log left by a deleted database (a committed run it never copied) is not
// applied to a new database of the same name: -C, and zelkov-admin load,
// discard it before their file takes the name.
TEST_F(SideFiles, LogOfADeletedDatabaseIsDiscardedByItsNamesake) {
    for (const strings &maker :
         {strings{zelkov_binary(), "-C", "db"}, strings{ZELKOV_ADMIN_BINARY, "load", "db"}}) {
        SCOPED_TRACE(maker[1]);
        std::filesystem::remove_all(dir.path);
        std::filesystem::create_directory(dir.path);
        create("db", LINES);
        ASSERT_TRUE(leave_committed_log(dir.file("db"), {{"z9", "z9 from the old one"}}));
        std::filesystem::remove(dir.file("db"));
        string fresh;
        for (int i = 0; i < 500; i++) fresh += "n" + std::to_string(1000 + i) + " new\n";
        child_result made = run_child(maker, fresh, options);
        ASSERT_EQ(made.exit_code(), 0) << made.ending();
        EXPECT_EQ(zelkov({"db"}).out, fresh);
        EXPECT_EQ(zelkov({"db"}).out, fresh);  // the log was not applied at the first open either
        child_result check = run_child({ZELKOV_ADMIN_BINARY, "check", "db"}, "", options);
        EXPECT_EQ(check.exit_code(), 0) << check.out;
    }
}

// A database reached through a symbolic link is the link's target: its log
// lives beside the target, and -C writes the new file beside the target and
// renames it over the target, so the link stays a link. A committed run
// left by a crash is finished whichever name is used next.
TEST_F(SideFiles, ADatabaseThroughASymbolicLink) {
    std::filesystem::create_directory(dir.file("real"));
    create("real/db", LINES);
    std::filesystem::create_symlink("real/db", dir.file("link"));
    ASSERT_TRUE(leave_committed_log(dir.file("real/db"), {{"c3", "c3 cherry"}}));
    EXPECT_EQ(zelkov({"link"}).out, LINES + "c3 cherry\n");
    EXPECT_EQ(zelkov({"-A", "link"}, "d4 date\n").exit_code(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("link-wal")));
    EXPECT_EQ(zelkov({"-C", "link"}, "e5 egg\n").exit_code(), 0);
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link")));
    EXPECT_EQ(zelkov({"real/db"}).out, "e5 egg\n");
    child_result loaded = run_child({ZELKOV_ADMIN_BINARY, "load", "link"}, "f6 fig\n", options);
    EXPECT_EQ(loaded.exit_code(), 0) << loaded.ending();
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link")));
    EXPECT_EQ(zelkov({"link"}).out, "f6 fig\n");
    EXPECT_EQ(run_child({ZELKOV_ADMIN_BINARY, "compact", "link"}, "", options).exit_code(), 0);
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link")));
    EXPECT_EQ(zelkov({"real/db"}).out, "f6 fig\n");
}

// A database with a second name: every writer refuses it (a crash could
// leave the other name half copied, and its log is under one name only);
// readers read it through either name.
TEST_F(SideFiles, ADatabaseWithTwoNamesIsRefusedByWriters) {
    create("a", LINES);
    ASSERT_EQ(link(dir.file("a").c_str(), dir.file("b").c_str()), 0);
    const string before = bytes_of(dir.file("a"));
    const string why = "it has more than one name, and a crash could leave the others half written";
    const struct {
        strings args;
        string input;
        string err;
    } writers[] = {
        {{"-A", "a"}, "c3 cherry\n", "zelkov: cannot open 'a': " + why + ".\n"},
        {{"-D", "a1", "b"}, "", "zelkov: cannot open 'b': " + why + ".\n"},
        {{"-D1", "apple", "a"}, "", "zelkov: cannot open 'a': " + why + ".\n"},
        {{"-C", "b"}, "c3 cherry\n", "zelkov: cannot create 'b': " + why + ".\n"},
    };
    for (const auto &w : writers) {
        SCOPED_TRACE(w.args[0]);
        child_result r = zelkov(w.args, w.input);
        EXPECT_EQ(r.exit_code(), 1);
        EXPECT_EQ(r.err, w.err);
        EXPECT_EQ(bytes_of(dir.file("a")), before);
    }
    EXPECT_EQ(zelkov({"a"}).out, LINES);
    EXPECT_EQ(zelkov({"-K", "b2", "b"}).out, "b2 banana\n");
}

// -C over what exists and is no regular file refuses it, touching nothing.
TEST_F(SideFiles, CreateOverWhatIsNoRegularFileIsRefused) {
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    for (const string &name : {dir.file("fifo"), string("/dev/null")}) {
        SCOPED_TRACE(name);
        struct stat before;
        ASSERT_EQ(lstat(name.c_str(), &before), 0);
        child_result r = zelkov({"-C", name}, "a1 apple\n");
        EXPECT_EQ(r.exit_code(), 1);
        EXPECT_EQ(r.err, "zelkov: cannot create '" + name + "'.\n");
        struct stat after;
        ASSERT_EQ(lstat(name.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_FALSE(std::filesystem::exists(name + "-wal"));
    }
}

// A database whose name is the longest that leaves room for its log's: the
// names of an old journal and of a temporary file beside it would be longer
// than any name may be, which holds nothing and leaves the database to be
// read, appended to and replaced as any other.
TEST_F(SideFiles, ADatabaseWhoseNameIsNearTheLongest) {
    const long name_max = pathconf(dir.path.c_str(), _PC_NAME_MAX);
    ASSERT_GT(name_max, 8);
    const string name(static_cast<size_t>(name_max) - std::strlen("-wal"), 'n');
    create(name, LINES);
    const struct {
        strings argv;
        string input;
        string after;  // what `zelkov NAME` prints next
    } steps[] = {
        {{zelkov_binary(), "-A", name}, "c3 cherry\n", LINES + "c3 cherry\n"},
        {{zelkov_binary(), "-C", name}, "e5 egg\n", "e5 egg\n"},
        {{ZELKOV_ADMIN_BINARY, "compact", name}, "", "e5 egg\n"},
        {{ZELKOV_ADMIN_BINARY, "load", name}, "f6 fig\n", "f6 fig\n"},
    };
    child_result read = zelkov({name});
    EXPECT_EQ(read.exit_code(), 0) << read.ending();
    EXPECT_EQ(read.out, LINES);
    for (const auto &step : steps) {
        SCOPED_TRACE(step.argv[1]);
        child_result r = run_child(step.argv, step.input, options);
        EXPECT_EQ(r.exit_code(), 0) << r.ending();
        read = zelkov({name});
        EXPECT_EQ(read.exit_code(), 0) << read.ending();
        EXPECT_EQ(read.out, step.after);
    }
    strings left;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (strings{name, name + "-wal"}));
}

}  // namespace
