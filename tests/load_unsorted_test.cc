// zelkov-admin load --unsorted end to end, run as a child process with TMPDIR
// on a scratch directory that must be empty again after every run: a table of
// inputs loaded and checked by the structural verifier and against a stable
// sort by key; a table of refusals that keep the old database; signals while
// runs are on disk; the progress line of each phase on a terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "btree/btree.h"
#include "tests/support/child_process.h"
#include "tests/support/lines.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tree_check.h"

namespace {

using std::string;
using strings = std::vector<string>;

const char *admin_binary() { return ZELKOV_ADMIN_BINARY; }

// The budget that makes runs of 48 KiB merged three at a time.
const string small_budget = "ZELKOV_SORT_MEMORY=65536";

string joined(const strings &lines) {
    string text;
    for (const string &l : lines) text += l + "\n";
    return text;
}

// The key of a line as a record: one leading blank, then up to white space.
string key_of(const string &line) {
    size_t end = line.find_first_of(" \t\n\v\f\r", line.empty() || line[0] != ' ' ? 0 : 1);
    return line.substr(0, end);
}

// What a dump of the loaded lines gives: a carriage return before the line
// end dropped, then keys in the tree's order (bytes as unsigned values, a
// shorter key first, as std::string compares them), equal keys as they came.
string expected_dump(const string &input) {
    strings lines = split_lines(input);
    for (string &l : lines)
        if (!l.empty() && l.back() == '\r') l.pop_back();
    std::stable_sort(lines.begin(), lines.end(),
                     [](const string &a, const string &b) { return key_of(a) < key_of(b); });
    return joined(lines);
}

// `n` lines of keys k0..k(keys-1) in a shuffled order, each numbered in input
// order, padded to about 100 bytes.
string shuffled_lines(int n, int keys) {
    string text;
    for (int i = 0; i < n; i++) {
        int k = (i * 7919) % keys;
        text += "k" + std::to_string(k) + (i % 4 == 0 ? "\t" : " ") + std::to_string(i) + " " +
                string(80, 'd') + "\n";
    }
    return text;
}

strings names_in(const string &dir) {
    strings names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// True once the child has taken everything written to its standard input, or
// false after a long wait (a hang, not a measure of speed).
bool input_taken(const child_process &child) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (child.input_pending() != 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Files under `dir` that process `pid` holds open, as /proc names them.
int files_open_in(pid_t pid, const string &dir) {
    int n = 0;
    const string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto &e : std::filesystem::directory_iterator(fds)) {
        std::error_code ec;
        string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (!ec && target.rfind(dir + "/", 0) == 0) n++;
    }
    return n;
}

class LoadUnsorted : public testing::Test {
  protected:
    void SetUp() override { options.working_dir = work.path; }

    // zelkov-admin with `args`, TMPDIR on the scratch directory and `env`
    // ("NAME=value") set.
    strings command(const strings &args, const strings &env = {}) const {
        strings argv{"/usr/bin/env", "TMPDIR=" + tmp.path};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back(admin_binary());
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    child_result admin(const strings &args, const string &input = {},
                       const strings &env = {}) const {
        return run_child(command(args, env), input, options);
    }
    child_result load(const string &input, const strings &env = {}) const {
        return admin({"load", "--unsorted", "db"}, input, env);
    }
    string dump() const {
        child_result r = admin({"dump", "db"});
        EXPECT_EQ(r.exit_code(), 0) << r.ending();
        return r.out;
    }
    // The structural verifier over the database.
    testing::AssertionResult sound() const {
        const string path = work.file("db");
        db_handle *db = access_open(path.c_str(), O_RDONLY, 0, ACCESS_BTREE, nullptr);
        if (db == nullptr) return testing::AssertionFailure() << "cannot open " << path;
        testing::AssertionResult result = tree_is_sound(db);
        db->close(db);
        return result;
    }
    // The old database in place, sound, and nothing new beside it or in TMPDIR.
    void expect_old_database(const string &old_dump, const strings &listing) const {
        EXPECT_EQ(dump(), old_dump);
        EXPECT_TRUE(sound());
        EXPECT_EQ(names_in(work.path), listing);
        EXPECT_EQ(names_in(tmp.path), strings{});
    }
    void make_old_database() {
        child_result r = admin({"load", "db"}, "old 1\n");
        ASSERT_EQ(r.exit_code(), 0) << r.ending();
    }

    scratch_dir work;
    scratch_dir tmp;
    child_options options;
};

TEST_F(LoadUnsorted, LoadsInTheTreesOrderWithEqualKeysInInputOrder) {
    const struct {
        const char *name;
        string input;
        strings env;
    } cases[] = {
        {"hidden records, tabs, a carriage return",
         "b 2\n h 1\n \tblank key\na\tb\tc\n a hidden\nb\t1\nx 1\r\n\xff high\n\x01 low\n",
         {}},
        {"duplicates over runs and merge passes", shuffled_lines(6000, 13), {small_budget}},
        {"lines longer than a page and than the sort's block",
         "m " + string(5000, 'o') + "\nb 1\n" + shuffled_lines(500, 5) + "m " +
             string(100000, 'p') + "\na 1\nm 1\n",
         {small_budget}},
        {"keys of 300 bytes and keys beginning with others",
         string(300, 'k') + " 1\nkkkkkkkkk 2\nkkkkkkkk 3\n" + string(299, 'k') + " 4\nkkkkkkkk 5\n",
         {}},
        {"an empty input", "", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        child_result r = load(c.input, c.env);
        ASSERT_EQ(r.exit_code(), 0) << r.ending();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(sound());
        EXPECT_EQ(dump(), expected_dump(c.input));
        EXPECT_EQ(names_in(tmp.path), strings{});
    }
    // An empty input made an empty database.
    EXPECT_EQ(admin({"check", "db"}).out, "ok: 0 records, 2 pages, depth 1\n");
}

// A refused run ends with its one-line message and status 1; the old
// database stays, and nothing is left beside it or in TMPDIR.
TEST_F(LoadUnsorted, RefusalsKeepTheOldDatabase) {
    make_old_database();
    const string old_dump = dump();
    const strings listing = names_in(work.path);
    // Enough lines that runs are on disk when the bad one comes.
    const string many = shuffled_lines(3000, 17);
    const string missing = tmp.file("missing");
    const struct {
        const char *name;
        string input;
        strings env;
        long long file_size_limit;
        string err;
    } cases[] = {
        {"a key alone after many lines",
         many + "b\n",
         {small_budget},
         -1,
         "zelkov-admin: line 3001: data part not found.\n"},
        {"a leading tab", "a 1\n\tx 1\n", {}, -1, "zelkov-admin: line 2: primary key size == 0.\n"},
        {"a NUL byte",
         many + string("b \0 2\n", 6),
         {small_budget},
         -1,
         "zelkov-admin: line 3001: line contains NUL byte.\n"},
        {"two leading blanks",
         "  x 1\n",
         {},
         -1,
         "zelkov-admin: line 1: key cannot include blanks.\n"},
        {"a 301-byte key",
         "a 1\n" + string(301, 'k') + " v\n",
         {},
         -1,
         "zelkov-admin: line 2: primary key too long.\n"},
        {"runs beyond the file size limit",
         many,
         {small_budget},
         100000,
         "zelkov-admin: cannot write to a temporary file in '" + tmp.path + "'.\n"},
        {"TMPDIR that does not exist",
         many,
         {small_budget, "TMPDIR=" + missing},
         -1,
         "zelkov-admin: cannot create a temporary file in '" + missing + "'.\n"},
        {"a bad budget",
         "a 1\n",
         {"ZELKOV_SORT_MEMORY=16M"},
         -1,
         "zelkov-admin: ZELKOV_SORT_MEMORY must be a whole number of bytes up to 4294967295, "
         "not '16M'.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        child_options limited = options;
        limited.file_size_limit = c.file_size_limit;
        limited.ignore_sigxfsz = true;
        child_result r = run_child(command({"load", "--unsorted", "db"}, c.env), c.input, limited);
        EXPECT_EQ(r.exit_code(), 1) << r.ending();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        expect_old_database(old_dump, listing);
    }
    // A bad budget is refused before a new name is made.
    child_result r = admin({"load", "--unsorted", "new"}, "a 1\n", {"ZELKOV_SORT_MEMORY=x"});
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(names_in(work.path), listing);
}

// A signal once the input is read, while runs are on disk, ends the run: a
// caught one with "interrupted." and status 1, SIGKILL by itself; either way
// the old database stays and the runs are gone.
TEST_F(LoadUnsorted, SignalsWhileRunsAreOnDisk) {
    make_old_database();
    const string old_dump = dump();
    const strings listing = names_in(work.path);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        child_process child(command({"load", "--unsorted", "db"}, {small_budget}), options);
        // More than the pipe and the input buffer hold: runs have been written
        // by the time the child has taken it all.
        ASSERT_TRUE(child.write_input(shuffled_lines(3000, 11)));
        ASSERT_TRUE(input_taken(child));
        EXPECT_GE(files_open_in(child.pid(), tmp.path), 1);
        child.send_signal(sig);
        child_result r = child.finish();
        if (sig == SIGKILL) {
            EXPECT_EQ(r.term_signal(), SIGKILL) << r.ending();
        } else {
            EXPECT_EQ(r.exit_code(), 1) << r.ending();
            EXPECT_EQ(r.err, "zelkov-admin: interrupted.\n");
        }
        expect_old_database(old_dump, listing);
    }
}

TEST_F(LoadUnsorted, CommandLine) {
    const string usage =
        "Usage: zelkov-admin check|stat|dump|load|compact [dbname]\n"
        "       zelkov-admin salvage damaged new\n";
    const strings usage_errors[] = {
        {"check", "--unsorted"},          {"--unsorted", "load"},
        {"load", "db", "--unsorted"},     {"load", "--unsorted", "--unsorted"},
        {"load", "--unsorted", "a", "b"},
    };
    for (const strings &args : usage_errors) {
        SCOPED_TRACE(testing::PrintToString(args));
        child_result r = admin(args, "a 1\n");
        EXPECT_EQ(r.exit_code(), 2);
        EXPECT_EQ(r.err, usage);
    }
    EXPECT_EQ(names_in(work.path), strings{});
    // The name left out is btree.
    EXPECT_EQ(admin({"load", "--unsorted"}, "b 1\na 2\n").exit_code(), 0);
    EXPECT_EQ(admin({"dump"}).out, "a 2\nb 1\n");
    EXPECT_NE(admin({"--help"}).out.find("\n--unsorted\n"), string::npos);
}

// On a terminal the progress line shows the sort, the merge passes and the
// load in turn, and is cleared at the end. The terminal comes from script(1).
TEST_F(LoadUnsorted, ProgressLineOfEachPhase) {
    if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no script(1) on this machine";
    {
        std::ofstream in(work.file("input"));
        in << shuffled_lines(30000, 1000);
    }
    string shell;
    for (const string &word : command({"load", "--unsorted", "db"}, {small_budget}))
        shell += "'" + word + "' ";
    shell += "< input > /dev/null";
    child_result r =
        run_child({"/usr/bin/script", "-q", "-e", "-c", shell, "/dev/null"}, "", options);
    ASSERT_EQ(r.exit_code(), 0) << r.ending();
    const string &shown = r.out;
    size_t sort = shown.find("\rsort: ");
    size_t merge = shown.find("\rmerge: ");
    size_t load = shown.find("\rload: ");
    ASSERT_NE(sort, string::npos) << shown;
    ASSERT_NE(merge, string::npos) << shown;
    ASSERT_NE(load, string::npos) << shown;
    EXPECT_LT(sort, merge);
    EXPECT_LT(merge, load);
    EXPECT_EQ(shown.find('\n'), string::npos) << shown;
    // Cleared: blanks over the last line, and back to its start.
    ASSERT_EQ(shown.back(), '\r');
    size_t last = shown.rfind('\r', shown.size() - 2);
    EXPECT_EQ(shown.find_first_not_of(' ', last + 1), shown.size() - 1);
    EXPECT_EQ(names_in(tmp.path), strings{});
}

}  // namespace
