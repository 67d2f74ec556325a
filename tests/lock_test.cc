// Runs of the real program that overlap on one database: writers wait for
// each other, a reader waits for a writer and then sees its whole run, a
// bounded wait fails with "cannot lock", a bad ZELKOV_LOCK_TIMEOUT is refused
// before any file is touched, and a waiter survives a -C that replaces the
// file under it. The steps are ordered by the kernel's view of the children:
// a child has read its input when its pipe is empty, and waits for the lock
// when /proc shows it inside flock(2).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "btree/btree.h"
#include "tests/support/child_process.h"
#include "tests/support/lines.h"
#include "tests/support/page_image.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tree_check.h"

namespace {

using std::string;
using strings = std::vector<string>;
using clock_type = std::chrono::steady_clock;

// How long a step may take before the test gives up on it: a hang detector,
// never a measure of speed.
constexpr auto patience = std::chrono::seconds(30);

const string timeout_var = "ZELKOV_LOCK_TIMEOUT";

// Polls `done` (a look at the kernel's state, not a pause standing in for an
// event) until it holds or patience runs out.
template <class Pred>
bool wait_for(Pred done) {
    const auto deadline = clock_type::now() + patience;
    while (!done()) {
        if (clock_type::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// True while process `pid` sleeps inside flock(2).
bool in_flock(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    in >> number;
    return number == SYS_flock;
}

// True once the child has taken everything written to its standard input.
bool input_taken(const child_process &child) { return child.input_pending() == 0; }

string numbered_lines(const char *prefix, int from, int to) {
    string out;
    char line[64];
    for (int n = from; n < to; n++) {
        std::snprintf(line, sizeof line, "%s%05d data of %s\n", prefix, n, prefix);
        out += line;
    }
    return out;
}

// Names in a directory, "." and ".." left out.
std::set<string> directory_names(const string &dir) {
    std::set<string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent *e = readdir(d)) {
        string n = e->d_name;
        if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
    return names;
}

class Lock : public ::testing::Test {
  protected:
    void SetUp() override { options.working_dir = dir; }

    // The argument vector of zelkov with `args`, run with `timeout` in the
    // environment when given (through env(1), so the pid stays zelkov's).
    strings command(const strings &args, const string *timeout = nullptr) const {
        strings argv;
        if (timeout != nullptr) argv = {"/usr/bin/env", timeout_var + "=" + *timeout};
        argv.push_back(zelkov_binary());
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    child_result run(const strings &args, const string &input = {},
                     const string *timeout = nullptr) {
        return run_child(command(args, timeout), input, options);
    }
    void create(const string &lines) {
        child_result r = run({"-C", "db"}, lines);
        ASSERT_EQ(r.exit_code(), 0) << r.err;
    }
    // Every line of the database, through a full read of the program.
    string listing() {
        child_result r = run({"db"});
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        return r.out;
    }
    void expect_sound() {
        db_handle *db = access_open(path.c_str(), O_RDONLY, 0, ACCESS_BTREE, nullptr);
        ASSERT_NE(db, nullptr);
        EXPECT_TRUE(tree_is_sound(db));
        EXPECT_EQ(db->close(db), 0);
    }
    // Takes the database's lock in the test process, as another run would.
    void hold_lock(int operation) {
        held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, operation), 0);
    }
    void release_lock() {
        if (held >= 0) ::close(held);
        held = -1;
    }
    void TearDown() override { release_lock(); }

    scratch_dir scratch;
    string dir = scratch.path;
    string path = scratch.file("db");
    string journal = path + "-journal";
    child_options options;
    int held = -1;
};

// A second -A started while the first holds the lock waits for it; both
// succeed and every record of both is stored.
TEST_F(Lock, TwoWritersAreSerialised) {
    create(numbered_lines("a", 0, 50));
    const string first_a = numbered_lines("f", 0, 300), first_b = numbered_lines("f", 300, 600);
    const string second = numbered_lines("s", 0, 600);

    child_process first(command({"-A", "db"}), options);
    ASSERT_TRUE(first.write_input(first_a));
    ASSERT_TRUE(wait_for([&] { return input_taken(first); }));  // it holds the lock now

    child_process later(command({"-A", "db"}), options);
    ASSERT_TRUE(later.write_input(second));
    ASSERT_TRUE(wait_for([&] { return in_flock(later.pid()); }));

    ASSERT_TRUE(first.write_input(first_b));
    child_result r1 = first.finish();
    child_result r2 = later.finish();
    EXPECT_EQ(r1.exit_code(), 0) << r1.err;
    EXPECT_EQ(r1.err, "");
    EXPECT_EQ(r2.exit_code(), 0) << r2.err;
    EXPECT_EQ(r2.err, "");

    EXPECT_EQ(listing(), sorted_lines(numbered_lines("a", 0, 50) + first_a + first_b + second));
    EXPECT_NE(access(journal.c_str(), F_OK), 0);
    expect_sound();
}

// A reader started during a writer's run prints nothing until the run ends,
// then the database as the run left it.
TEST_F(Lock, ReaderWaitsForTheWholeRunOfAWriter) {
    const string before = numbered_lines("b", 0, 100);
    create(before);
    const string part1 = numbered_lines("w", 0, 400), part2 = numbered_lines("w", 400, 800);

    child_process writer(command({"-A", "db"}), options);
    ASSERT_TRUE(writer.write_input(part1));
    ASSERT_TRUE(wait_for([&] { return input_taken(writer); }));

    for (const strings &args :
         {strings{"-L", "db"}, strings{"-K", "w00799", "db"}, strings{"db"}}) {
        SCOPED_TRACE(args[0]);
        child_process reader(command(args), options);
        ASSERT_TRUE(wait_for([&] { return in_flock(reader.pid()); }));
        EXPECT_EQ(reader.output_pending(), 0);
        if (args.size() == 1) {
            // The last reader: the writer ends while it waits.
            ASSERT_TRUE(writer.write_input(part2));
            child_result w = writer.finish();
            EXPECT_EQ(w.exit_code(), 0) << w.err;
            child_result r = reader.finish();
            EXPECT_EQ(r.exit_code(), 0) << r.err;
            EXPECT_EQ(r.out, sorted_lines(before + part1 + part2));
        } else {
            // Killed while still waiting: it never printed half a run.
            reader.send_signal(SIGKILL);
            child_result r = reader.finish();
            EXPECT_EQ(r.term_signal(), SIGKILL);
            EXPECT_EQ(r.out, "");
        }
    }
    expect_sound();
}

// With the lock held elsewhere a bounded wait fails: status 1, one message,
// nothing printed, the file as it was and no journal. A shared lock held
// elsewhere lets readers through and stops writers.
TEST_F(Lock, BoundedWaitFailsWithCannotLock) {
    create(numbered_lines("a", 0, 30));
    const page_bytes image = read_file(path);
    const string lock_message = "zelkov: cannot lock 'db'.\n";
    struct bounded_case {
        strings args;
        string input;
        bool reads;  // passes a shared lock
    };
    const bounded_case cases[] = {
        {{"db"}, "", true},
        {{"-L", "db"}, "", true},
        {{"-K", "a00001", "db"}, "", true},
        {{"-A", "db"}, "n1 new\n", false},
        {{"-D", "a00001", "db"}, "", false},
        {{"-D1", "data", "db"}, "", false},
        {{"-C", "db"}, "n1 new\n", false},
    };
    for (int operation : {LOCK_EX, LOCK_SH}) {
        ASSERT_NO_FATAL_FAILURE(hold_lock(operation));
        for (const string seconds : {"0", "1"}) {
            for (const bounded_case &c : cases) {
                SCOPED_TRACE((operation == LOCK_EX ? "exclusive held, " : "shared held, ") +
                             timeout_var + "=" + seconds + " " + c.args[0]);
                const auto start = clock_type::now();
                child_result r = run(c.args, c.input, &seconds);
                const auto waited = clock_type::now() - start;
                if (operation == LOCK_SH && c.reads) {
                    EXPECT_EQ(r.exit_code(), 0) << r.err;
                    EXPECT_EQ(r.err, "");
                    continue;
                }
                EXPECT_EQ(r.exit_code(), 1);
                EXPECT_EQ(r.err, lock_message);
                EXPECT_EQ(r.out, "");
                // The wait ran its full length before the failure.
                if (seconds == "1") {
                    EXPECT_GE(waited, std::chrono::milliseconds(990));
                }
                EXPECT_TRUE(read_file(path) == image);
                EXPECT_EQ(directory_names(dir), std::set<string>{"db"});
            }
        }
        release_lock();
    }
}

// An unset or empty variable waits as long as it takes: the run goes on once
// the lock is released.
TEST_F(Lock, EmptyTimeoutWaitsForTheLock) {
    create("a1 one\n");
    const string empty;
    for (bool unset : {true, false}) {
        SCOPED_TRACE(unset ? "unset" : "empty");
        ASSERT_NO_FATAL_FAILURE(hold_lock(LOCK_EX));
        child_process reader(command({"-K", "a1", "db"}, unset ? nullptr : &empty), options);
        ASSERT_TRUE(wait_for([&] { return in_flock(reader.pid()); }));
        release_lock();
        child_result r = reader.finish();
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_EQ(r.out, "a1 one\n");
    }
}

// A bad value is a fatal error naming the variable, before any file is
// touched: no database created, none changed, no journal.
TEST_F(Lock, BadTimeoutValueIsRefusedBeforeAnyFileIsTouched) {
    const string bad[] = {" 1", "-1",   "abc", "1x",         "1 ",
                          "+1", "0x10", "1.5", "2147483648", "99999999999999999999999"};
    const struct {
        strings args;
        string input;
        bool existing;  // run on an existing database, else on a missing one
    } runs[] = {
        {{"-C", "db"}, "k v\n", false}, {{"-A", "db"}, "k v\n", true},
        {{"-D", "a1", "db"}, "", true}, {{"db"}, "", true},
        {{"-L", "db"}, "", true},       {{"-C", "db"}, "k v\n", true},
    };
    for (const auto &run_case : runs) {
        if (run_case.existing)
            create("a1 one\n");
        else
            ::unlink(path.c_str());
        const std::set<string> names = directory_names(dir);
        const page_bytes image = read_file(path);
        for (const string &value : bad) {
            SCOPED_TRACE(run_case.args[0] + " with '" + value + "'");
            child_result r = run(run_case.args, run_case.input, &value);
            EXPECT_EQ(r.exit_code(), 1);
            EXPECT_EQ(r.err, "zelkov: " + timeout_var +
                                 " must be a whole number of seconds, not '" + value + "'.\n");
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(directory_names(dir), names);
            EXPECT_TRUE(read_file(path) == image);
        }
    }
}

// An -A waiting for the lock of a file that -C replaces goes on with the new
// file: its records land there, and the old inode is left as it was.
TEST_F(Lock, WaiterReopensTheFileThatReplacedTheOldOne) {
    create(numbered_lines("o", 0, 80));
    const page_bytes old_image = read_file(path);
    // Kept open so that the old inode can be read after it is unlinked.
    const int old_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old_fd, 0);
    struct stat old_st;
    ASSERT_EQ(fstat(old_fd, &old_st), 0);

    const string new_a = numbered_lines("n", 0, 300), new_b = numbered_lines("n", 300, 600);
    const string appended = numbered_lines("p", 0, 400);
    child_process replacing(command({"-C", "db"}), options);
    ASSERT_TRUE(replacing.write_input(new_a));
    ASSERT_TRUE(wait_for([&] { return input_taken(replacing); }));

    child_process waiter(command({"-A", "db"}), options);
    ASSERT_TRUE(waiter.write_input(appended));
    ASSERT_TRUE(wait_for([&] { return in_flock(waiter.pid()); }));

    ASSERT_TRUE(replacing.write_input(new_b));
    child_result rc = replacing.finish();
    EXPECT_EQ(rc.exit_code(), 0) << rc.err;
    child_result ra = waiter.finish();
    EXPECT_EQ(ra.exit_code(), 0) << ra.err;
    EXPECT_EQ(ra.err, "");

    struct stat new_st;
    ASSERT_EQ(stat(path.c_str(), &new_st), 0);
    EXPECT_NE(new_st.st_ino, old_st.st_ino);
    EXPECT_EQ(listing(), sorted_lines(new_a + new_b + appended));
    // Nothing was written into the unlinked old file.
    struct stat after;
    ASSERT_EQ(fstat(old_fd, &after), 0);
    EXPECT_EQ(after.st_nlink, 0u);
    page_bytes old_now(static_cast<size_t>(after.st_size));
    ASSERT_EQ(pread(old_fd, old_now.data(), old_now.size(), 0),
              static_cast<ssize_t>(old_now.size()));
    EXPECT_TRUE(old_now == old_image);
    ::close(old_fd);
    EXPECT_EQ(directory_names(dir), std::set<string>{"db"});
    expect_sound();
}

}  // namespace
