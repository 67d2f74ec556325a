// Runs the real program as a child process with pipes on its standard input,
// output and error, and collects its status and outputs.
#ifndef ZELKOV_TESTS_SUPPORT_CHILD_PROCESS_H
#define ZELKOV_TESTS_SUPPORT_CHILD_PROCESS_H

#include <sys/types.h>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct child_options {
    std::string working_dir;         // empty: the test's own
    long long file_size_limit = -1;  // RLIMIT_FSIZE in bytes for the child; -1 keeps it
    bool ignore_sigxfsz = false;     // SIGXFSZ ignored in the child (inherited across exec)
    int open_files_limit = -1;       // RLIMIT_NOFILE for the child, which then holds only 0, 1, 2
};

struct child_result {
    int wait_status = 0;  // as returned by waitpid
    std::string out;
    std::string err;

    bool exited() const;
    int exit_code() const;    // -1 unless exited()
    int term_signal() const;  // 0 unless killed by a signal
    // How the child ended, for failure messages: "exited with status N" or
    // "killed by signal N (its description)", then its standard error if any.
    std::string ending() const;
};

// A running child. Its signals start at their default dispositions, unblocked,
// with no core files. The destructor kills and reaps a child not yet finished.
class child_process {
  public:
    child_process(const std::vector<std::string> &argv, const child_options &options = {});
    // Forks and runs `body` in the child, which then exits with status 0 unless
    // the body ended the process itself (exit, a signal).
    child_process(const std::function<void()> &body, const child_options &options = {});
    ~child_process();
    child_process(const child_process &) = delete;
    child_process &operator=(const child_process &) = delete;

    // Writes all of `data` to the child's standard input while collecting its
    // outputs. Returns false if the child stopped reading (EPIPE).
    bool write_input(std::string_view data);
    // Closes the child's standard input.
    void close_input();
    // Bytes written to standard input that the child has not read yet.
    int input_pending() const;
    // Bytes the child wrote to standard output that have not been collected.
    int output_pending() const;
    void send_signal(int signal_number);
    pid_t pid() const { return pid_; }
    // Closes standard input, collects the outputs until both close, and reaps.
    child_result finish();

  private:
    void start(const std::vector<std::string> *argv, const std::function<void()> *body,
               const child_options &options);
    // Moves whatever is readable from stdout/stderr into result_, waiting at most
    // timeout_ms; also writes pending input when `input` is non-empty. Returns the
    // number of input bytes written.
    size_t pump(std::string_view input, int timeout_ms);

    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    child_result result_;
};

// Runs the child to its end with `input` on standard input.
child_result run_child(const std::vector<std::string> &argv, std::string_view input,
                       const child_options &options = {});

// Runs `body` in a forked child to its end with `input` on standard input.
child_result run_in_child(const std::function<void()> &body, std::string_view input = {},
                          const child_options &options = {});

#ifdef ZELKOV_BINARY
// Path of the built zelkov (known to the test executables only).
inline const char *zelkov_binary() { return ZELKOV_BINARY; }

// Runs the built zelkov with `args` (argv[0] is supplied).
inline child_result run_zelkov(const std::vector<std::string> &args, std::string_view input = {},
                               const child_options &options = {}) {
    std::vector<std::string> argv{zelkov_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_child(argv, input, options);
}
#endif

#endif
