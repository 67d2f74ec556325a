/*
 * Starts a test child with pipes on its standard input, output and error, and collects how it
 * ended. start makes three close-on-exec pipes and tries spawn_child first; when that returns
 * false, or a body must run, it forks and the child goes through exec_child. pump is the one place
 * that moves bytes: it polls the parent's pipe ends, reads each output once and writes one slice
 * of input. write_input and finish both loop over pump. finish clears pid_ so the destructor,
 * which otherwise kills and reaps, leaves the reaped child alone.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

// Must be called right after the failing call, while errno still holds its error.
[[noreturn]] void fail(const char *what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Setting -1 is what pump, finish and the destructor test for "closed", so a second call is
// harmless.
void close_fd(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// In the child after fork: set up the descriptors, signals and limits, then
// exec the program or run the body.
[[noreturn]] void exec_child(const std::vector<char *> &argv, const std::function<void()> *body,
                             const child_options &options, const int in[2], const int out[2],
                             const int err[2]) {
    // dup2 clears close-on-exec on 0, 1 and 2 only, so these survive exec while the original pipe
    // ends close.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Without exec the close-on-exec flags do not act: close the pipe ends here,
    // or the child would hold its own standard input open.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
        if (fd > 2) ::close(fd);
    // Ignored dispositions survive exec (start ignores SIGPIPE), so every signal goes back to
    // default; the calls for SIGKILL and SIGSTOP just fail.
    for (int sig = 1; sig < NSIG; sig++) signal(sig, SIG_DFL);
    // After the reset, so this is the one signal left ignored.
    if (options.ignore_sigxfsz) signal(SIGXFSZ, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    // A blocked mask is inherited across fork and exec, so the test's mask is cleared.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.file_size_limit >= 0) {
        struct rlimit fsize;
        // Soft and hard limits alike: with 4096, a write past byte 4096 raises SIGXFSZ, or fails
        // with EFBIG when it is ignored.
        fsize.rlim_cur = fsize.rlim_max = static_cast<rlim_t>(options.file_size_limit);
        setrlimit(RLIMIT_FSIZE, &fsize);
    }
    if (options.open_files_limit >= 0) {
        // Descriptors the test holds would take numbers below the limit.
        close_range(3, ~0U, 0);
        struct rlimit nofile;
        nofile.rlim_cur = nofile.rlim_max = static_cast<rlim_t>(options.open_files_limit);
        setrlimit(RLIMIT_NOFILE, &nofile);
    }
    // Status 126 tells a failed chdir apart from a failed exec (127).
    if (!options.working_dir.empty() && chdir(options.working_dir.c_str()) != 0) _exit(126);
    if (body != nullptr) {
        (*body)();
        // std::exit flushes stdio; the fflush in start keeps the test's own buffered output from
        // being written a second time here.
        std::exit(0);
    }
    // argv[0] is used as a path with no PATH search; the environment is inherited.
    execv(argv[0], argv.data());
    _exit(127);
}

// Starts the program with posix_spawn, which does not copy the test's address
// space as fork does (slow for a large sanitized test), with the descriptors,
// signals and working directory exec_child sets. Returns false, having started
// nothing, when the options need exec_child or the spawn failed.
bool spawn_child(const std::vector<char *> &argv, const child_options &options, const int in[2],
                 const int out[2], const int err[2], pid_t *pid) {
    // Spawn attributes can only reset signals to default and cannot set limits, so these options
    // need the fork path.
    if (options.file_size_limit >= 0 || options.ignore_sigxfsz || options.open_files_limit >= 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!options.working_dir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // The full set with POSIX_SPAWN_SETSIGDEF resets every signal, as the loop in exec_child does.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // posix_spawn returns an error number instead of setting errno; on failure start forks
    // instead, where a bad path ends as exit code 127.
    const int failed = posix_spawn(pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0;
}

}  // namespace

bool child_result::exited() const { return WIFEXITED(wait_status); }

int child_result::exit_code() const {
    // A child killed by a signal gives -1, never a code that could be mistaken for a real exit.
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

int child_result::term_signal() const {
    return WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
}

// A wait_status of 256 reads as "exited with status 1"; any other status is printed raw.
std::string child_result::ending() const {
    std::string text;
    if (WIFEXITED(wait_status)) {
        text = "exited with status " + std::to_string(WEXITSTATUS(wait_status));
    } else if (WIFSIGNALED(wait_status)) {
        const int sig = WTERMSIG(wait_status);
        text = "killed by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
    } else {
        text = "wait status " + std::to_string(wait_status);
    }
    if (!err.empty()) text += "; standard error: " + err;
    return text;
}

child_process::child_process(const std::vector<std::string> &argv, const child_options &options) {
    start(&argv, nullptr, options);
}

child_process::child_process(const std::function<void()> &body, const child_options &options) {
    start(nullptr, &body, options);
}

void child_process::start(const std::vector<std::string> *argv, const std::function<void()> *body,
                          const child_options &options) {
    // Writing to a child that has exited must give EPIPE, not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    // No child leaves a core file: the limit is inherited (and this process
    // leaves none either).
    struct rlimit core;
    // Only the soft limit drops to zero; the hard limit is left as it was.
    if (getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur != 0) {
        core.rlim_cur = 0;
        setrlimit(RLIMIT_CORE, &core);
    }
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        fail("pipe2");
    std::vector<char *> args;
    if (argv != nullptr)
        for (const std::string &a : *argv) args.push_back(const_cast<char *>(a.c_str()));
    // The null terminator execv and posix_spawn require; for a body it is the only element and is
    // never used.
    args.push_back(nullptr);
    std::fflush(nullptr);
    // A body always needs fork; a program is spawned first and forked only when spawn_child
    // declines or fails.
    if (body != nullptr || !spawn_child(args, options, in, out, err, &pid_)) {
        pid_ = fork();
        if (pid_ < 0) fail("fork");
        if (pid_ == 0) exec_child(args, body, options, in, out, err);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent keeps only its own ends; with the child's ends closed above, the output pipes
    // reach end of file once the child exits.
    in_fd_ = in[1];
    out_fd_ = out[0];
    err_fd_ = err[0];
}

child_process::~child_process() {
    close_fd(in_fd_);
    close_fd(out_fd_);
    close_fd(err_fd_);
    // Killing after closing the pipes, then waiting, leaves no zombie; after finish pid_ is -1 and
    // this is skipped.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
}

size_t child_process::pump(std::string_view input, int timeout_ms) {
    pollfd fds[3];
    int n = 0;
    int out_index = -1, err_index = -1, in_index = -1;
    if (out_fd_ >= 0) {
        fds[n] = {out_fd_, POLLIN, 0};
        out_index = n++;
    }
    if (err_fd_ >= 0) {
        fds[n] = {err_fd_, POLLIN, 0};
        err_index = n++;
    }
    if (!input.empty() && in_fd_ >= 0) {
        fds[n] = {in_fd_, POLLOUT, 0};
        in_index = n++;
    }
    // With every pipe closed and no input there is nothing to wait for, so no timeout is spent.
    if (n == 0) return 0;
    int ready = poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (ready < 0) {
        // An interrupted poll counts as nothing written; callers simply loop again.
        if (errno == EINTR) return 0;
        fail("poll");
    }
    char chunk[65536];
    // One read per ready pipe per call; a hang-up also sets revents, so the read returns 0 and the
    // pipe is closed.
    auto drain = [&](int index, int &fd, std::string &sink) {
        if (index < 0 || fds[index].revents == 0) return;
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got > 0)
            sink.append(chunk, static_cast<size_t>(got));
        else if (got == 0 || errno != EINTR)
            close_fd(fd);
    };
    drain(out_index, out_fd_, result_.out);
    drain(err_index, err_fd_, result_.err);
    size_t written = 0;
    if (in_index >= 0 && fds[in_index].revents != 0) {
        // A pipe reports writable when at least a page fits; write that much.
        size_t count = input.size() < 4096 ? input.size() : 4096;
        // A 10000-byte input goes out over three calls: 4096, 4096, then 1808.
        ssize_t put = write(in_fd_, input.data(), count);
        if (put > 0)
            written = static_cast<size_t>(put);
        else if (put < 0 && errno != EINTR && errno != EAGAIN)
            close_fd(in_fd_);
    }
    return written;
}

// Output is read between writes, so a child blocked on a full output pipe cannot stall the input;
// empty data returns true at once.
bool child_process::write_input(std::string_view data) {
    while (!data.empty()) {
        if (in_fd_ < 0) return false;
        data.remove_prefix(pump(data, 1000));
    }
    return true;
}

void child_process::close_input() { close_fd(in_fd_); }

int child_process::input_pending() const {
    int count = 0;
    // 0 once the pipe is closed, -1 when the ioctl fails.
    if (in_fd_ >= 0 && ioctl(in_fd_, FIONREAD, &count) != 0) return -1;
    return count;
}

int child_process::output_pending() const {
    int count = 0;
    if (out_fd_ >= 0 && ioctl(out_fd_, FIONREAD, &count) != 0) return -1;
    return count;
}

void child_process::send_signal(int signal_number) {
    if (pid_ > 0) kill(pid_, signal_number);
}

child_result child_process::finish() {
    close_input();
    while (out_fd_ >= 0 || err_fd_ >= 0) pump({}, 1000);
    if (pid_ > 0) {
        // pid_ becomes -1 so the destructor does not signal a reaped pid; a second finish returns
        // the same result_.
        while (waitpid(pid_, &result_.wait_status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    return result_;
}

child_result run_child(const std::vector<std::string> &argv, std::string_view input,
                       const child_options &options) {
    child_process child(argv, options);
    // The result of write_input is not checked: an early stop still shows in the collected outputs
    // and the status.
    child.write_input(input);
    return child.finish();
}

child_result run_in_child(const std::function<void()> &body, std::string_view input,
                          const child_options &options) {
    child_process child(body, options);
    child.write_input(input);
    return child.finish();
}
