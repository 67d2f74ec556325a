// Runs of the real program that overlap on one database: writers wait for
// each other, a reader does not wait for a writer's run, only for its copy
// into the database, and readers arriving then do not starve it; a bounded
// wait fails with "cannot lock", a copy that cannot get its lock in time is
// left to the next open, a bad ZELKOV_LOCK_TIMEOUT is refused before any
// file is touched, and a waiter survives a -C that replaces the file under
// it. The steps are ordered by the kernel's view of the children: a child
// has read its input when its pipe is empty, and waits for a lock when /proc
// shows it inside flock(2) or asleep between two looks.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "btree/btree.h"
#include "mpool/file_lock.h"
#include "tests/support/child_process.h"
#include "tests/support/committed_log.h"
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

// True while process `pid` waits for a lock: inside flock(2), or asleep
// between two looks of a wait that polls (a writer's always does, so that a
// signal ends it).
bool waits_for_lock(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    in >> number;
    return number == SYS_flock || number == SYS_nanosleep || number == SYS_clock_nanosleep;
}

// True while process `pid` sleeps reading its standard input.
bool reads_input(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    string first_arg;
    in >> number >> first_arg;
    return number == SYS_read && first_arg == "0x0";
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
    // Takes the lock of the database (or of its log: the writers' lock) in
    // the test process, as another run would.
    void hold_lock(int operation, const string &file = {}) {
        held = ::open((file.empty() ? path : file).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, operation), 0);
    }
    // The log holds no run waiting to be copied.
    void expect_log_retired() { EXPECT_TRUE(log_holds_no_run(read_file(wal))); }
    void release_lock() {
        if (held >= 0) ::close(held);
        held = -1;
    }
    void TearDown() override { release_lock(); }

    scratch_dir scratch;
    string dir = scratch.path;
    string path = scratch.file("db");
    string wal = path + "-wal";
    const std::set<string> db_and_log{"db", "db-wal"};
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
    later.close_input();  // a waiting -A reads its input to its end first
    ASSERT_TRUE(wait_for([&] { return waits_for_lock(later.pid()); }));

    ASSERT_TRUE(first.write_input(first_b));
    child_result r1 = first.finish();
    child_result r2 = later.finish();
    EXPECT_EQ(r1.exit_code(), 0) << r1.err;
    EXPECT_EQ(r1.err, "");
    EXPECT_EQ(r2.exit_code(), 0) << r2.err;
    EXPECT_EQ(r2.err, "");

    EXPECT_EQ(listing(), sorted_lines(numbered_lines("a", 0, 50) + first_a + first_b + second));
    expect_log_retired();
    expect_sound();
}

// A reader started during a writer's run answers at once from the database
// as it was before the run, while the writer goes on; once the writer has
// committed, a reader sees the whole run.
TEST_F(Lock, ReaderDoesNotWaitForTheRunOfAWriter) {
    const string before = numbered_lines("b", 0, 100);
    create(before);
    const string part1 = numbered_lines("w", 0, 400), part2 = numbered_lines("w", 400, 800);

    child_process writer(command({"-A", "db"}), options);
    ASSERT_TRUE(writer.write_input(part1));
    ASSERT_TRUE(wait_for([&] { return input_taken(writer); }));

    const struct {
        strings args;
        string out;
    } reads[] = {
        {{"db"}, before},
        {{"-K", "w00001", "db"}, ""},
        {{"-K", "b00001", "db"}, "b00001 data of b\n"},
    };
    for (const auto &c : reads) {
        SCOPED_TRACE(c.args[0]);
        child_result r = run(c.args);  // returns while the writer still runs
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
    ASSERT_TRUE(writer.write_input(part2));
    child_result w = writer.finish();
    EXPECT_EQ(w.exit_code(), 0) << w.err;
    EXPECT_EQ(listing(), sorted_lines(before + part1 + part2));
    expect_sound();
}

// A writer whose copy waits for a reader is not starved by readers that come
// after its commit: they wait for the copy (and only for it), then see the
// whole run.
TEST_F(Lock, ReadersWaitForACopyAndDoNotStarveIt) {
    const string before = numbered_lines("b", 0, 100);
    create(before);
    const string added = numbered_lines("w", 0, 300);
    ASSERT_NO_FATAL_FAILURE(hold_lock(LOCK_SH));  // a reader in the middle of its run

    child_process writer(command({"-A", "db"}), options);
    ASSERT_TRUE(writer.write_input(added));
    writer.close_input();
    ASSERT_TRUE(
        wait_for([&] { return waits_for_lock(writer.pid()); }));  // committed, waits to copy

    child_process reader(command({"db"}), options);
    ASSERT_TRUE(wait_for([&] { return waits_for_lock(reader.pid()); }));
    EXPECT_EQ(reader.output_pending(), 0);
    release_lock();
    child_result w = writer.finish();
    EXPECT_EQ(w.exit_code(), 0) << w.err;
    child_result r = reader.finish();
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.out, sorted_lines(before + added));
    expect_log_retired();
}

// A committed run left in the log while a reader runs: a writer that would
// copy it must wait for readers, so it reads its input meanwhile, holding no
// lock, and a reader that comes then copies the run itself rather than wait
// for the writer, whose input may be what that reader prints
// (`zelkov db | zelkov -A db`).
TEST_F(Lock, ReaderWaitsForARecoveryCopyNotForTheRunAfterIt) {
    const string before = numbered_lines("b", 0, 50);
    const string left = "n1 left in the log\n";
    const string added = numbered_lines("w", 0, 100);
    const struct {
        const char *name;
        strings args;
        string after;  // the listing once the writer is done
    } writers[] = {
        {"update", {"-A", "db"}, sorted_lines(before + left + added)},
        {"replacement", {"-C", "db"}, added},
    };
    for (const auto &c : writers) {
        SCOPED_TRACE(c.name);
        create(before);
        ASSERT_NO_FATAL_FAILURE(hold_lock(LOCK_SH));  // a reader in the middle of its run
        const string zero = "0";
        child_result l = run({"-A", "db"}, left, &zero);  // its copy is left to the next open
        ASSERT_EQ(l.exit_code(), 0) << l.err;

        // The writer reads its input until it can copy.
        child_process writer(command(c.args), options);
        ASSERT_TRUE(
            wait_for([&] { return waits_for_lock(writer.pid()) || reads_input(writer.pid()); }));
        child_process reader(command({"db"}), options);
        ASSERT_TRUE(wait_for([&] { return waits_for_lock(reader.pid()); }));
        release_lock();
        // The writer has copied and now waits for its input, the reader's end.
        ASSERT_TRUE(wait_for([&] {
            siginfo_t info{};
            return waitid(P_PID, static_cast<id_t>(reader.pid()), &info,
                          WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == reader.pid();
        })) << "the reader waits for the writer's run";
        child_result r = reader.finish();
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_EQ(r.out, sorted_lines(before + left));
        ASSERT_TRUE(writer.write_input(added));
        child_result w = writer.finish();
        EXPECT_EQ(w.exit_code(), 0) << w.err;
        EXPECT_EQ(listing(), c.after);
        expect_log_retired();
    }
}

// With a lock held elsewhere a bounded wait fails: status 1, one message,
// nothing printed, the files as they were. The writers' lock (on the log)
// stops writers and lets readers through; the database's exclusive lock (a
// copy going on) stops readers.
TEST_F(Lock, BoundedWaitFailsWithCannotLock) {
    create(numbered_lines("a", 0, 30));
    const page_bytes image = read_file(path);
    const string lock_message = "zelkov: cannot lock 'db'.\n";
    struct bounded_case {
        strings args;
        string input;
        bool reads;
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
    for (bool log_held : {true, false}) {
        ASSERT_NO_FATAL_FAILURE(hold_lock(LOCK_EX, log_held ? wal : path));
        for (const string seconds : {"0", "1"}) {
            for (const bounded_case &c : cases) {
                if (!log_held && !c.reads) continue;  // a copy is never held apart from the log
                SCOPED_TRACE((log_held ? "writers' lock held, " : "database locked, ") +
                             timeout_var + "=" + seconds + " " + c.args[0]);
                const auto start = clock_type::now();
                child_result r = run(c.args, c.input, &seconds);
                const auto waited = clock_type::now() - start;
                if (log_held && c.reads) {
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
                EXPECT_EQ(directory_names(dir), db_and_log);
                expect_log_retired();
            }
        }
        release_lock();
    }
}

// A writer whose copy cannot get the database's lock in time (a reader holds
// it) has committed all the same: it ends with status 0 and leaves the copy
// to the next open, which any run makes.
TEST_F(Lock, CopyThatCannotLockIsLeftToTheNextOpen) {
    const string before = numbered_lines("b", 0, 50);
    create(before);
    const page_bytes image = read_file(path);
    ASSERT_NO_FATAL_FAILURE(hold_lock(LOCK_SH));
    const string zero = "0";
    child_result w = run({"-A", "db"}, "n1 new\n", &zero);
    EXPECT_EQ(w.exit_code(), 0) << w.err;
    EXPECT_EQ(w.err, "");
    EXPECT_TRUE(read_file(path) == image);
    release_lock();
    EXPECT_EQ(listing(), sorted_lines(before + "n1 new\n"));
    expect_log_retired();
    expect_sound();
}

// A wait for the lock that passes a second is told once on standard error
// when it is a terminal, and not at all otherwise; the run then goes on as
// usual when the lock comes. A run that waits twice (a writer for the
// writers' lock, then for its copy) is told once too, and so is a -C that
// waits while it reads its input.
TEST_F(Lock, LongWaitIsToldOnATerminalOnly) {
    create("a1 one\n");
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        GTEST_SKIP() << "no pseudo-terminal on this machine";
    const string slave_name = ptsname(master);
    struct told_case {
        const char *name;
        strings args;
        string input;
        std::vector<std::pair<string, int>> locks;  // held from the start, let go in turn
    };
    const told_case cases[] = {
        {"reader", {"-K", "a1", "db"}, "", {{path, LOCK_EX}}},  // a copy going on
        {"writer", {"-A", "db"}, "n1 new\n", {{wal, LOCK_EX}, {path, LOCK_SH}}},
        // Reads its input while it waits; told once that is read.
        {"replacement", {"-C", "db"}, "a1 one\n", {{wal, LOCK_EX}}},
    };
    for (const told_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> held_fds;
        for (const auto &[file, operation] : c.locks) {
            held_fds.push_back(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_GE(held_fds.back(), 0);
            ASSERT_EQ(flock(held_fds.back(), operation), 0);
        }
        const string input = scratch.file("input");
        std::ofstream(input) << c.input;
        strings argv = command(c.args);
        // Standard error on the terminal; the outputs of a terminal's reader
        // are collected from its master side.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
            int in = ::open(input.c_str(), O_RDONLY);
            int null = ::open("/dev/null", O_RDWR);
            if (slave < 0 || in < 0 || null < 0 || chdir(dir.c_str()) != 0) _exit(126);
            dup2(in, 0);
            dup2(null, 1);
            dup2(slave, 2);
            std::vector<char *> args;
            for (string &a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        // Everything the terminal has received so far.
        string told;
        const auto take_told = [&] {
            char buf[256];
            for (;;) {
                struct pollfd p = {master, POLLIN, 0};
                if (poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) return;
                ssize_t n = read(master, buf, sizeof buf);
                if (n <= 0) return;
                told.append(buf, static_cast<size_t>(n));
            }
        };
        for (size_t i = 0; i < held_fds.size(); i++) {
            if (i == 0) {
                // The first wait goes on until it is told.
                ASSERT_TRUE(wait_for([&] {
                    take_told();
                    return !told.empty() && waits_for_lock(pid);
                }));
            } else {
                // A later wait, once the run has committed, lasts over a
                // second too: it could be told again.
                ASSERT_TRUE(wait_for([&] {
                    struct stat st;
                    return stat(wal.c_str(), &st) == 0 && st.st_size > 1024 && waits_for_lock(pid);
                }));
                const auto long_wait = clock_type::now() + std::chrono::milliseconds(1500);
                ASSERT_TRUE(wait_for([&] { return clock_type::now() > long_wait; }));
                ASSERT_TRUE(waits_for_lock(pid));
            }
            ::close(held_fds[i]);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        take_told();
        EXPECT_EQ(told, "zelkov: waiting for the lock on 'db'...\r\n");
    }
    ::close(master);

    // Standard error on a pipe: the same wait says nothing.
    ASSERT_NO_FATAL_FAILURE(hold_lock(LOCK_EX));
    child_process reader(command({"-K", "a1", "db"}), options);
    ASSERT_TRUE(wait_for([&] { return waits_for_lock(reader.pid()); }));
    release_lock();
    child_result r = reader.finish();
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "a1 one\n");
}

// A pipeline that reads a database into a command rebuilding it never waits
// for itself: the rebuild takes only the writers' lock while it builds, so
// the reader keeps its shared lock and finishes.
TEST_F(Lock, PipelinesThatRebuildTheDatabaseTheyReadGoThrough) {
    const string lines = numbered_lines("p", 0, 3000);
    const string zelkov = zelkov_binary();
    const string admin = ZELKOV_ADMIN_BINARY;
    const string pipelines[] = {
        admin + " dump db | LC_ALL=C sort | " + admin + " load db",
        zelkov + " db | " + zelkov + " -C db",
        zelkov + " db | " + admin + " load --unsorted db",
    };
    for (const string &pipeline : pipelines) {
        SCOPED_TRACE(pipeline);
        create(lines);
        for (int round = 0; round < 5; round++) {
            child_process shell({"/bin/sh", "-c", pipeline}, options);
            // A deadlock would show as a pipeline that never ends.
            ASSERT_TRUE(wait_for([&] {
                int status;
                return waitpid(shell.pid(), &status, WNOHANG) == shell.pid() && WIFEXITED(status) &&
                       WEXITSTATUS(status) == 0;
            }));
        }
        EXPECT_EQ(listing(), lines);
        expect_sound();
    }
}

// A pipeline that reads a database into a run that writes it goes through
// also when a third writer commits while the pipeline's reader holds its
// lock: that writer then waits for the reader to copy its run (keeping the
// writers' lock), or leaves the copy to the next open. The pipeline's writer
// reads its input while it waits for the locks, so the reader, and then the
// third writer, can finish.
TEST_F(Lock, PipelinesGoThroughAThirdWritersRun) {
    const string lines = numbered_lines("p", 0, 20000);  // more than a pipe and a buffer hold
    const string zelkov = zelkov_binary();
    const string admin = ZELKOV_ADMIN_BINARY;
    const string gate = scratch.file("gate");
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    const struct {
        string writer;
        string after;  // what the database holds once the pipeline is done
    } writers[] = {
        // The rebuilds put back what their reader read, before the third run.
        {zelkov + " -C db", lines},
        {admin + " load db", lines},
        {admin + " load --unsorted db", lines},
        {zelkov + " -A db", sorted_lines(lines + lines + "n1 new\n")},
    };
    const string zero = "0";
    for (const auto &w : writers) {
        for (bool leaves_copy : {false, true}) {
            SCOPED_TRACE(w.writer + (leaves_copy ? ", the copy left" : ", the copy waiting"));
            create(lines);
            // The rebuilding command starts once the gate opens.
            child_process shell(
                {"/bin/sh", "-c", zelkov + " db | { cat gate >/dev/null; exec " + w.writer + "; }"},
                options);
            ASSERT_TRUE(wait_for([&] {  // the pipeline's reader holds its lock
                const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                const bool held_by_reader = flock(fd, LOCK_EX | LOCK_NB) != 0;
                ::close(fd);
                return held_by_reader;
            }));
            child_process third(command({"-A", "db"}, leaves_copy ? &zero : nullptr), options);
            ASSERT_TRUE(third.write_input("n1 new\n"));
            third.close_input();
            if (leaves_copy) {
                child_result t = third.finish();
                ASSERT_EQ(t.exit_code(), 0) << t.err;
            } else {
                ASSERT_TRUE(wait_for([&] {  // committed, waits to copy
                    return !log_holds_no_run(read_file(wal)) && waits_for_lock(third.pid());
                }));
            }
            ASSERT_FALSE(log_holds_no_run(read_file(wal)));
            ::close(::open(gate.c_str(), O_WRONLY | O_CLOEXEC));
            ASSERT_TRUE(wait_for([&] {
                int status;
                return waitpid(shell.pid(), &status, WNOHANG) == shell.pid() && WIFEXITED(status) &&
                       WEXITSTATUS(status) == 0;
            })) << "the pipeline did not end well";
            if (!leaves_copy) {
                child_result t = third.finish();
                EXPECT_EQ(t.exit_code(), 0) << t.err;
            }
            EXPECT_EQ(listing(), w.after);
            expect_sound();
            expect_log_retired();
        }
    }
}

// An -A that waits for its locks reads its input meanwhile: it stores what
// one that did not wait stores (carriage returns, tabs, a long line, a last
// line without its newline), and a bad line, or a temporary file that
// cannot take the input, ends it at once, the locks still held elsewhere,
// with nothing done.
TEST_F(Lock, AnAppendThatWaitsStoresWhatOneThatDidNotStores) {
    const string input =
        "c1 one\r\nc2 two\r\r\nc3\tthree\nc4 " + string(100000, 'x') + "\nc5 last, no newline";
    const auto dump = [&] {
        child_result r = run_child({ZELKOV_ADMIN_BINARY, "dump", "db"}, "", options);
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        return r.out;
    };
    create("a1 one\n");
    ASSERT_EQ(run({"-A", "db"}, input).exit_code(), 0);
    const string stored = dump();

    create("a1 one\n");
    ASSERT_NO_FATAL_FAILURE(hold_lock(LOCK_EX, wal));
    child_process waiting(command({"-A", "db"}), options);
    ASSERT_TRUE(waiting.write_input(input));
    waiting.close_input();
    ASSERT_TRUE(wait_for([&] { return waits_for_lock(waiting.pid()); }));
    release_lock();
    child_result w = waiting.finish();
    EXPECT_EQ(w.exit_code(), 0) << w.err;
    EXPECT_EQ(dump(), stored);

    const string before = dump();
    ASSERT_NO_FATAL_FAILURE(hold_lock(LOCK_EX, wal));
    const string patient = "60";  // a wait for the lock would end in "cannot lock"
    child_result bad = run({"-A", "db"}, "c6 fine\nbad\n", &patient);
    child_options small_files = options;
    small_files.file_size_limit = 4096;
    child_result full = run_child(command({"-A", "db"}, &patient), input, small_files);
    release_lock();
    EXPECT_EQ(bad.exit_code(), 1);
    EXPECT_EQ(bad.err, "zelkov: data part not found.\n");
    EXPECT_EQ(full.exit_code(), 1);
    EXPECT_EQ(full.err, "zelkov: cannot write to a temporary file in '.'.\n");
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(directory_names(dir), db_and_log);
}

// An unset or empty variable waits as long as it takes: the run goes on once
// the lock is released.
TEST_F(Lock, EmptyTimeoutWaitsForTheLock) {
    create("a1 one\n");
    const string empty;
    for (bool unset : {true, false}) {
        SCOPED_TRACE(unset ? "unset" : "empty");
        ASSERT_NO_FATAL_FAILURE(hold_lock(LOCK_EX));  // a copy going on
        child_process reader(command({"-K", "a1", "db"}, unset ? nullptr : &empty), options);
        ASSERT_TRUE(wait_for([&] { return waits_for_lock(reader.pid()); }));
        release_lock();
        child_result r = reader.finish();
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_EQ(r.out, "a1 one\n");
    }
}

// A bad value is a fatal error naming the variable, before any file is
// touched: no database created, none changed, no log made.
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
                                 " must be a whole number of seconds up to 2147483647, not '" +
                                 value + "'.\n");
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
    waiter.close_input();  // a waiting -A reads its input to its end first
    ASSERT_TRUE(wait_for([&] { return waits_for_lock(waiter.pid()); }));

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
    EXPECT_EQ(directory_names(dir), db_and_log);
    expect_sound();
}

// A writer that waited for the lock while the file was replaced, and finds
// in the log a committed run of the new file (a writer on the new file got
// the lock first and left its copy), opens the new file and copies the run,
// rather than taking the run for another database's.
TEST_F(Lock, WaiterOnAReplacedFileFindsTheNewFilesRunInTheLog) {
    create(numbered_lines("o", 0, 30));
    // The new file and a committed run of it, made beside and moved in: a
    // rename keeps the inode the log's run names.
    const string beside = scratch.file("beside");
    ASSERT_EQ(mkdir(beside.c_str(), 0700), 0);
    const string base = numbered_lines("n", 0, 40);
    child_options there = options;
    there.working_dir = beside;
    ASSERT_EQ(run_child(command({"-C", "db"}), base, there).exit_code(), 0);
    ASSERT_NO_FATAL_FAILURE(hold_lock(LOCK_SH, beside + "/db"));
    const string zero = "0";
    child_result l = run_child(command({"-A", "db"}, &zero), "n99999 left\n", there);
    ASSERT_EQ(l.exit_code(), 0) << l.err;
    release_lock();
    const page_bytes run = read_file(beside + "/db-wal");
    ASSERT_GT(run.size(), 1024u);  // the copy was left in the log

    ASSERT_NO_FATAL_FAILURE(hold_lock(LOCK_EX, wal));  // another writer's run
    child_process waiter(command({"-D", "n00001", "db"}), options);
    ASSERT_TRUE(wait_for([&] { return waits_for_lock(waiter.pid()); }));
    // The log the waiter holds now carries the new file's run.
    const int log_fd = ::open(wal.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(log_fd, 0);
    ASSERT_EQ(write(log_fd, run.data(), run.size()), static_cast<ssize_t>(run.size()));
    ::close(log_fd);
    ASSERT_EQ(rename((beside + "/db").c_str(), path.c_str()), 0);
    release_lock();

    child_result w = waiter.finish();
    EXPECT_EQ(w.exit_code(), 0) << w.err;
    EXPECT_EQ(w.err, "");
    string after = base + "n99999 left\n";
    after.erase(after.find("n00001 "), std::strlen("n00001 data of n\n"));
    EXPECT_EQ(listing(), after);
    expect_log_retired();
    expect_sound();
}

// A look of the wait below: the lock never comes; the second look stands for
// a signal that comes after a look found the lock taken, before the pause.
struct signalled_look {
    volatile std::sig_atomic_t stop = 0;
    int looks = 0;
    bool blocked = false;
};

int look_then_signal(void *arg, bool block) {
    auto *l = static_cast<signalled_look *>(arg);
    if (block) l->blocked = true;
    if (++l->looks == 2) l->stop = 1;
    return l->looks >= 20 ? 1 : 0;  // ends a wait that missed the signal
}

void no_notice(void *, const char *) {}

// A signal between two looks ends the wait before its next look, whether the
// wait is bounded or not and the waiter told or not: a look that blocks
// could wait for ever, and a missed signal would leave a writer waiting.
TEST(LockWait, SignalBetweenTwoLooksEndsTheWait) {
    for (int lock_wait : {LOCK_WAIT_UNBOUNDED, 30}) {
        for (bool told : {false, true}) {
            SCOPED_TRACE(std::to_string(lock_wait) + (told ? " told" : ""));
            signalled_look l;
            lock_waiter waiter = {no_notice, nullptr, "db", told, &l.stop};
            errno = 0;
            EXPECT_EQ(wait_until(look_then_signal, &l, lock_wait, &waiter), -1);
            EXPECT_EQ(errno, EINTR);
            EXPECT_EQ(l.looks, 2);
            EXPECT_FALSE(l.blocked);
        }
    }
}

}  // namespace
