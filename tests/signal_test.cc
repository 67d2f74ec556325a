// The real programs stopped by a signal while they read standard input, from
// a pipe and from a terminal (Ctrl-C and Ctrl-\ typed on a pseudo-terminal):
// the signal takes effect at once, with no more input and the input left
// open; -A and a -C without an old file commit what they stored, a -C over an
// existing database and zelkov-admin load leave it as it was. Input that
// comes late on a non-blocking descriptor is waited for. The commands without
// a handler end by the signal's default action.
//
// Nothing is ordered by sleeping: the test waits until the child has taken
// everything written to it (the pipe's or terminal's pending byte count) and
// is asleep in the kernel again (its state in /proc), so it has stored every
// line it read. A stuck child fails the test after a bound, never hangs it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"
#include "tool/records.h"
#include "util/dbop.h"
#include "util/program.h"

namespace {

using std::string;
using strings = std::vector<string>;
using clock_type = std::chrono::steady_clock;

// How long a child may take for what it is waited for before the test fails.
constexpr auto patience = std::chrono::seconds(60);

// Spins (yielding) until `done` holds; false when the patience ran out.
bool wait_until(const std::function<bool()> &done) {
    const auto give_up = clock_type::now() + patience;
    while (!done()) {
        if (clock_type::now() > give_up) return false;
        sched_yield();
    }
    return true;
}

// The scheduler state of process `pid` ('R', 'S', 'D', 'Z', ...), or 0.
char state_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t paren = stat.rfind(')');
    return paren == string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

int pending_bytes(int fd) {
    int n = -1;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

enum input_kind { PIPE, TERMINAL, NONBLOCKING_PIPE };

// A program run with standard input on a pipe or on a new pseudo-terminal
// (then its controlling terminal, so typed control characters signal it),
// standard output and error on pipes.
class driven_child {
  public:
    driven_child(const strings &argv, input_kind kind, const string &dir) {
        int out[2], err[2], in[2] = {-1, -1};
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
        string slave_name;
        if (kind == TERMINAL) {
            input_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (input_ < 0 || grantpt(input_) != 0 || unlockpt(input_) != 0) return;
            slave_name = ptsname(input_);
            // The test's own descriptor of the terminal, for its pending input.
            queue_ = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (queue_ < 0) return;
        } else {
            if (pipe2(in, O_CLOEXEC) != 0) return;
            if (kind == NONBLOCKING_PIPE) fcntl(in[0], F_SETFL, O_NONBLOCK);
            input_ = in[1];
            queue_ = in[1];
        }
        std::vector<char *> args;
        for (const string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            // Opened by a session leader, the terminal becomes its controlling one.
            int stdin_fd = kind == TERMINAL ? ::open(slave_name.c_str(), O_RDWR) : in[0];
            if (stdin_fd < 0 || dup2(stdin_fd, 0) < 0 || dup2(out[1], 1) < 0 ||
                dup2(err[1], 2) < 0 || chdir(dir.c_str()) != 0)
                _exit(126);
            for (int sig = 1; sig < NSIG; sig++) signal(sig, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        if (in[0] >= 0) ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }

    ~driven_child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
        }
        for (int fd : {input_, out_, err_})
            if (fd >= 0) ::close(fd);
        if (queue_ != input_ && queue_ >= 0) ::close(queue_);
    }

    bool started() const { return pid_ > 0 && out_ >= 0; }

    // Writes `text` to the child's input: to a terminal as typed.
    void type(const string &text) {
        for (size_t done = 0; done < text.size();) {
            ssize_t n = ::write(input_, text.data() + done, text.size() - done);
            ASSERT_GT(n, 0) << std::strerror(errno);
            done += static_cast<size_t>(n);
        }
    }

    // Waits until the child has taken everything written to its input (and
    // its output has at least `output` bytes pending) and sleeps in the
    // kernel: it has done all it can with what it got. False when it ended
    // or the patience ran out.
    bool wait_until_idle(int output = 0) {
        bool ended = false;
        bool waited = wait_until([&] {
            char state = state_of(pid_);
            ended = state == 'Z' || state == 0;
            return ended ||
                   (pending_bytes(queue_) == 0 && pending_bytes(out_) >= output && state == 'S');
        });
        return waited && !ended;
    }

    // On a terminal, waits until the terminal has received all of `text`
    // typed so far: the echo of its end came back.
    bool wait_for_echo(const string &end) {
        string echoed;
        return wait_until([&] {
            pollfd p{input_, POLLIN, 0};
            char buffer[4096];
            ssize_t n = poll(&p, 1, 0) == 1 ? ::read(input_, buffer, sizeof buffer) : 0;
            if (n > 0) echoed.append(buffer, static_cast<size_t>(n));
            return echoed.find(end) != string::npos;
        });
    }

    void close_input() {
        if (queue_ == input_) queue_ = -1;
        ::close(input_);
        input_ = -1;
    }

    void send(int sig) { kill(pid_, sig); }

    // Collects the outputs until the child closed them and reaps it, without
    // closing its input. False when it did not end within the patience.
    bool finish() {
        const auto give_up = clock_type::now() + patience;
        while (out_ >= 0 || err_ >= 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(give_up - clock_type::now());
            if (left.count() <= 0) return false;
            pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
            for (int i = 0; i < 2; i++) {
                int &fd = i == 0 ? out_ : err_;
                if (fd < 0 || fds[i].revents == 0) continue;
                char buffer[65536];
                ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n > 0) {
                    (i == 0 ? out : err).append(buffer, static_cast<size_t>(n));
                } else {
                    ::close(fd);
                    fd = -1;
                }
            }
        }
        reaped_ = waitpid(pid_, &status_, 0) == pid_;
        return reaped_;
    }

    int exit_code() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
    int term_signal() const { return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

    string out, err;

  private:
    pid_t pid_ = -1;
    int input_ = -1;  // pipe's write end, or the terminal's master side
    int queue_ = -1;  // where the pending input is counted
    int out_ = -1, err_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

const string admin_binary = ZELKOV_ADMIN_BINARY;

// Lines "bNNNN v" with keys in order.
string numbered_lines(int count) {
    string out;
    for (int i = 0; i < count; i++) {
        char line[32];
        std::snprintf(line, sizeof line, "b%04d v\n", i);
        out += line;
    }
    return out;
}

class Signals : public testing::Test {
  protected:
    void SetUp() override {
        options.working_dir = scratch.path;
        // Writing to a child that has exited must give EPIPE.
        std::signal(SIGPIPE, SIG_IGN);
    }
    child_result zelkov(const strings &args, const string &input = {}) {
        return run_zelkov(args, input, options);
    }
    strings names() const {
        strings out;
        for (const auto &entry : std::filesystem::directory_iterator(scratch.path))
            out.push_back(entry.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The sequential read of "db", after checking the file is sound.
    string records() {
        child_result checked = run_child({admin_binary, "check", "db"}, {}, options);
        EXPECT_EQ(checked.exit_code(), 0) << checked.out << checked.ending();
        child_result r = zelkov({"db"});
        EXPECT_EQ(r.exit_code(), 0) << r.ending();
        return r.out;
    }

    scratch_dir scratch;
    child_options options;
};

// What stops the run: a signal sent to it, or a character typed on its
// terminal.
struct stop {
    int sig;
    char typed;  // 0: sent with kill
};

struct signal_case {
    const char *name;
    input_kind input;
    stop how;
    strings args;  // to zelkov, or to zelkov-admin when it begins with "admin"
    bool old_db;   // "db" holds "a 1" before the run
    string err;
    enum { OLD, OLD_AND_LINES, LINES } after;
};

const stop SIGINT_KILL = {SIGINT, 0}, SIGTERM_KILL = {SIGTERM, 0}, SIGHUP_KILL = {SIGHUP, 0},
           SIGQUIT_KILL = {SIGQUIT, 0}, CTRL_C = {SIGINT, '\x03'},
           CTRL_BACKSLASH = {SIGQUIT, '\x1c'};

const signal_case signal_cases[] = {
    {"-A, SIGINT", PIPE, SIGINT_KILL, {"-A", "db"}, true, "", signal_case::OLD_AND_LINES},
    {"-A, SIGTERM", PIPE, SIGTERM_KILL, {"-A", "db"}, true, "", signal_case::OLD_AND_LINES},
    {"-A, SIGHUP", PIPE, SIGHUP_KILL, {"-A", "db"}, true, "", signal_case::OLD_AND_LINES},
    {"-A, SIGQUIT", PIPE, SIGQUIT_KILL, {"-A", "db"}, true, "", signal_case::OLD_AND_LINES},
    {"-A, Ctrl-C", TERMINAL, CTRL_C, {"-A", "db"}, true, "", signal_case::OLD_AND_LINES},
    {"-C over a database, SIGTERM", PIPE, SIGTERM_KILL, {"-C", "db"}, true, "", signal_case::OLD},
    {"-C over a database, SIGHUP", PIPE, SIGHUP_KILL, {"-C", "db"}, true, "", signal_case::OLD},
    {"-C over a database, Ctrl-C", TERMINAL, CTRL_C, {"-C", "db"}, true, "", signal_case::OLD},
    {"-C over a database, Ctrl-\\",
     TERMINAL,
     CTRL_BACKSLASH,
     {"-C", "db"},
     true,
     "",
     signal_case::OLD},
    {"-C of a new database, SIGINT",
     PIPE,
     SIGINT_KILL,
     {"-C", "db"},
     false,
     "",
     signal_case::LINES},
    {"-C of a new database, Ctrl-C", TERMINAL, CTRL_C, {"-C", "db"}, false, "", signal_case::LINES},
    {"load, SIGTERM",
     PIPE,
     SIGTERM_KILL,
     {"admin", "load", "db"},
     true,
     "zelkov-admin: interrupted.\n",
     signal_case::OLD},
    {"load, Ctrl-C",
     TERMINAL,
     CTRL_C,
     {"admin", "load", "db"},
     true,
     "zelkov-admin: interrupted.\n",
     signal_case::OLD},
};

TEST_F(Signals, StopReadingStandardInput) {
    const string lines = numbered_lines(100);
    for (const signal_case &c : signal_cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(scratch.file("db"));
        std::filesystem::remove(scratch.file("db-wal"));
        if (c.old_db) {
            ASSERT_EQ(zelkov({"-C", "db"}, "a 1\n").exit_code(), 0);
        }
        strings argv{zelkov_binary()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        if (c.args[0] == "admin") argv = {admin_binary, c.args[1], c.args[2]};

        driven_child child(argv, c.input, scratch.path);
        if (!child.started() && c.input == TERMINAL)
            GTEST_SKIP() << "no pseudo-terminal on this machine (posix_openpt failed)";
        ASSERT_TRUE(child.started());
        child.type(lines);
        if (c.input == TERMINAL) {
            ASSERT_TRUE(child.wait_for_echo("b0099 v"));
        }
        ASSERT_TRUE(child.wait_until_idle()) << "the child did not take its input";
        if (c.how.typed != 0)
            child.type(string(1, c.how.typed));
        else
            child.send(c.how.sig);
        // The input stays open: only the signal can end the run.
        ASSERT_TRUE(child.finish()) << "the child did not stop at the signal";
        EXPECT_EQ(child.exit_code(), 1) << "killed by signal " << child.term_signal();
        EXPECT_EQ(child.out, "");
        EXPECT_EQ(child.err, c.err);
        EXPECT_EQ(names(), (strings{"db", "db-wal"}));
        const string expected = c.after == signal_case::OLD     ? "a 1\n"
                                : c.after == signal_case::LINES ? lines
                                                                : "a 1\n" + lines;
        EXPECT_EQ(records(), expected);
    }
}

// A non-blocking standard input with nothing to read yet is waited for, also
// in the middle of a line; it is not the end of the input.
TEST_F(Signals, InputThatComesLateIsWaitedFor) {
    ASSERT_EQ(zelkov({"-C", "db"}, "a 1\n").exit_code(), 0);
    driven_child child({zelkov_binary(), "-A", "db"}, NONBLOCKING_PIPE, scratch.path);
    ASSERT_TRUE(child.started());
    for (const char *part : {"b 2\nc", " 3", "\nd 4\n"}) {
        child.type(part);
        // Asleep with all taken: a non-blocking read cannot sleep, so the
        // run waits for input.
        ASSERT_TRUE(child.wait_until_idle()) << "after '" << part << "'";
    }
    child.close_input();
    ASSERT_TRUE(child.finish());
    EXPECT_EQ(child.exit_code(), 0) << child.err;
    EXPECT_EQ(child.err, "");
    EXPECT_EQ(records(), "a 1\nb 2\nc 3\nd 4\n");
}

// Commands that only read install no handler: the signal ends them by its
// default action, here while they wait to write their output.
TEST_F(Signals, ReadingCommandsEndByTheDefaultAction) {
    string lines;
    for (int i = 0; i < 300; i++)
        lines += "k " + std::to_string(i) + " " + string(1000, 'x') + "\n";
    ASSERT_EQ(zelkov({"-C", "db"}, lines).exit_code(), 0);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(sig);
        // Nobody reads the output: the program sleeps writing it.
        driven_child child({zelkov_binary(), "-K", "k", "db"}, PIPE, scratch.path);
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.wait_until_idle(60000));
        child.send(sig);
        ASSERT_TRUE(child.finish());
        EXPECT_EQ(child.term_signal(), sig);
    }
}

// A writer waiting for the writers' lock, which another writer holds (-D at
// its open, -A and -C while they read their input), stops at a signal as at
// any other point of its run: status 1, no message, the database as it was.
TEST_F(Signals, WriterWaitingForItsLockStops) {
    ASSERT_EQ(zelkov({"-C", "db"}, "a 1\nb 2\n").exit_code(), 0);
    const int held = ::open((scratch.path + "/db-wal").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const strings writers[] = {{"-A", "db"}, {"-D", "a", "db"}, {"-C", "db"}};
    for (const strings &args : writers) {
        for (int sig : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(args[0] + " " + std::to_string(sig));
            strings argv{zelkov_binary()};
            argv.insert(argv.end(), args.begin(), args.end());
            driven_child child(argv, PIPE, scratch.path);
            ASSERT_TRUE(child.started());
            ASSERT_TRUE(child.wait_until_idle());  // asleep waiting for the lock or input
            child.send(sig);
            ASSERT_TRUE(child.finish());
            EXPECT_EQ(child.exit_code(), 1);
            EXPECT_EQ(child.err, "");
        }
    }
    ::close(held);
    EXPECT_EQ(records(), "a 1\nb 2\n");
}

// A signal during a delete by field stops the scan before the next record,
// and what was deleted is committed. Run in a child process of the test, where
// the signal can be raised at a known point.
TEST_F(Signals, DeleteByFieldStopsTheScan) {
    ASSERT_EQ(zelkov({"-C", "db"}, "a x\nb x\nc x\n").exit_code(), 0);
    const string path = scratch.file("db");
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(sig);
        child_result r = run_in_child([&] {
            dbop_handle *h = dbop_open(path.c_str(), DBOP_MODE_UPDATE, 0644, DBOP_ALLOW_DUPS);
            if (h == nullptr) std::exit(3);
            catch_interrupts();
            std::raise(sig);  // only sets the flag
            char key[] = "x";
            delete_records(h, key, 1);
            dbop_close(h);
            std::exit(interrupted);
        });
        EXPECT_EQ(r.exit_code(), 1);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(records(), "a x\nb x\nc x\n");
    }
}

// A signal caught before a read begins ends the input too: the read does not
// wait for input that may never come.
TEST_F(Signals, InputEndsAtASignalBeforeTheRead) {
    child_result r = run_in_child([] {
        // Standard input a pipe whose write end this process holds open.
        int p[2];
        if (pipe(p) != 0 || dup2(p[0], 0) < 0) std::exit(3);
        alarm(60);  // a bound should the read wait after all
        catch_interrupts();
        std::raise(SIGTERM);
        text_buffer *buffer = text_buffer_open(80);
        size_t length = 0;
        std::exit(next_input_line(buffer, &length) == nullptr && interrupted ? 0 : 2);
    });
    EXPECT_EQ(r.exit_code(), 0) << r.ending();
}

}  // namespace
