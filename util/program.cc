#include "util/program.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/diagnostics.h"
#include "util/environment.h"
#include "util/record_output.h"

volatile std::sig_atomic_t interrupted = 0;

namespace {

constexpr int caught_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

bool explain_opens = false;
bool catching = false;
// Put in place of standard input by the handler: once a signal came, the
// input ends.
int ended_input = -1;

void note_interrupt(int /*signal_number*/) {
    int saved = errno;
    interrupted = 1;
    if (ended_input >= 0) dup2(ended_input, STDIN_FILENO);
    errno = saved;
}

// Opens /dev/null as descriptor `fd`, which is closed, with `access`.
void open_as(int fd, int access) {
    int got = open("/dev/null", access);
    if (got >= 0 && got != fd) {
        int moved = dup2(got, fd);
        close(got);
        got = moved;
    }
    if (got != fd) fatal_error("cannot open '%s'.", "/dev/null");
}

sigset_t caught_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : caught_signals) sigaddset(&set, sig);
    return set;
}

}  // namespace

void program_start(const program_traits &traits) {
    set_program_name(traits.name);
    // In order 0, 1, 2: open() takes the lowest free number.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            open_as(fd, fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    explain_opens = traits.explains_failed_opens;
    // A write past the file-size limit then fails with EFBIG, which the run
    // reports and undoes like a full disk, instead of ending it half way.
    std::signal(SIGXFSZ, SIG_IGN);
    // Records stream through standard input and output: 64 KiB buffers make
    // one system call per 64 KiB instead of one per 4 KiB.
    static char input_buffer[1 << 16];
    static char output_buffer[1 << 16];
    std::setvbuf(stdin, input_buffer, _IOFBF, sizeof input_buffer);
    if (!isatty(STDOUT_FILENO)) std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
}

void catch_interrupts() {
    if (ended_input < 0) ended_input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    action.sa_mask = caught_set();
    action.sa_flags = 0;  // no SA_RESTART
    for (int sig : caught_signals) sigaction(sig, &action, nullptr);
    catching = true;
}

void hold_interrupts() {
    if (!catching) return;
    sigset_t set = caught_set();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

void stop_if_interrupted() {
    if (interrupted) fatal_error("interrupted.");
}

char *next_input_line(text_buffer *buffer, size_t *length) {
    char *line = text_buffer_get_line(buffer, stdin, LINE_STRIP_EOL, length);
    if (interrupted) return nullptr;
    if (line == nullptr && std::ferror(stdin)) fatal_error("cannot read standard input.");
    return line;
}

const char *open_failure_reason(int err, int mode, open_refusal why) {
    switch (why) {
        case REFUSED_NOTHING: break;
        case REFUSED_NOT_REGULAR: return "not a regular file";
        case REFUSED_HARD_LINKS:
            return "it has more than one name, and a crash could leave the others half written";
        case REFUSED_LOG_NOT_REGULAR:
            return "its log's name holds a link, a FIFO, a device or a directory";
        case REFUSED_LOG_OWNER: return "its log is not, or cannot be, the database owner's";
        case REFUSED_LOG_MODE: return "its log may be written by others";
        case REFUSED_LOG_LINKS: return "its log has more than one name";
        case REFUSED_LOG_FOREIGN: return "its log holds committed changes of another database";
        case REFUSED_LOG_UNKNOWN: return "its log's name holds a file that is no log";
        case REFUSED_LOG_UNREADABLE: return "its log cannot be read";
        case REFUSED_RECOVERY:
            return "a crashed run left committed changes that only a run allowed to write it can "
                   "finish";
    }
    bool create = mode == DBOP_MODE_CREATE || mode == DBOP_MODE_CREATE_NEW;
    switch (err) {
        case ENOENT: return create ? "no such directory" : "no such file";
        case EINVAL: return "not a database";
        case EISDIR: return "it is a directory";
        case EEXIST: return "it already exists";
        case ENOSPC:
        case EDQUOT: return "the disk is full";
        case EACCES:
        case EPERM: return "permission denied";
        default: return std::strerror(err);
    }
}

void open_failed(const char *path, int mode, int err, open_refusal why) {
    if (err == EWOULDBLOCK) fatal_error("cannot lock '%s'.", path);
    bool create = mode == DBOP_MODE_CREATE || mode == DBOP_MODE_CREATE_NEW;
    const char *verb = create ? "create" : "open";
    // A file that is no regular file, and a crashed run a reader may not
    // finish, are refused as the tool always refused them; the other
    // refusals (the log, hard links) are new cases that only the reason
    // explains.
    const bool always_refused =
        why == REFUSED_NOTHING || why == REFUSED_NOT_REGULAR || why == REFUSED_RECOVERY;
    if (explain_opens || !always_refused)
        fatal_error("cannot %s '%s': %s.", verb, path, open_failure_reason(err, mode, why));
    fatal_error("cannot %s '%s'.", verb, path);
}

namespace {

void tell_lock_wait(void *, const char *path) {
    if (isatty(STDERR_FILENO))
        std::fprintf(stderr, "%s: waiting for the lock on '%s'...\n", program_name, path);
}

}  // namespace

dbop_settings program_settings() {
    dbop_settings settings;
    settings_from_environment(&settings);
    settings.lock_notice = tell_lock_wait;
    settings.lock_stop = &interrupted;
    return settings;
}

namespace {

// program_open, but null when a lock was busy and `busy_is_null`.
dbop_handle *open_database(const char *path, int mode, int perm, dbop_settings settings,
                           bool busy_is_null) {
    open_refusal why = REFUSED_NOTHING;
    settings.refusal = &why;
    dbop_handle *handle = dbop_open(path, mode, perm, DBOP_ALLOW_DUPS, &settings);
    if (handle == nullptr && !(busy_is_null && errno == EWOULDBLOCK)) {
        // A caught signal that ended the wait for a lock ends the run as it
        // does anywhere else in a writer's run: status 1, and no message.
        if (interrupted) exit_after_output(1);
        open_failed(path, mode, errno, why);
    }
    return handle;
}

}  // namespace

dbop_handle *program_open(const char *path, int mode, int perm, dbop_settings settings) {
    return open_database(path, mode, perm, settings, false);
}

dbop_handle *program_open_unless_busy(const char *path, int mode, int perm,
                                      dbop_settings settings) {
    if (settings.lock_wait == LOCK_WAIT_NONE) return program_open(path, mode, perm, settings);
    settings.open_without_waiting = true;
    return open_database(path, mode, perm, settings, true);
}

void check_output() {
    if (out_failed() || std::ferror(stdout)) fatal_error("cannot write to standard output.");
}

void finish_output() {
    if (out_flush() != 0 || std::fflush(stdout) != 0)
        fatal_error("cannot write to standard output.");
    check_output();
}

void exit_after_output(int status) {
    finish_output();
    std::exit(status);
}

void show_version() {
    std::printf("%s\n", version_number);
    exit_after_output(0);
}
