#include "admin/admin.h"

#include <unistd.h>
#include <cerrno>
#include <cstdio>

#include "admin/command_line.h"
#include "util/diagnostics.h"
#include "util/environment.h"

volatile std::sig_atomic_t interrupted = 0;

namespace {

void note_interrupt(int /*signal_number*/) { interrupted = 1; }

}  // namespace

int admin_main(int argc, char *argv[]) {
    set_program_name("zelkov-admin");
    // Records stream through standard input and output in 64 KiB blocks; a
    // terminal keeps its line buffering.
    static char input_buffer[1 << 16];
    static char output_buffer[1 << 16];
    std::setvbuf(stdin, input_buffer, _IOFBF, sizeof input_buffer);
    if (!isatty(STDOUT_FILENO)) std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    parsed_admin parsed;
    switch (parse_admin_command_line(argc, argv, &parsed)) {
        case ADMIN_USAGE: show_admin_usage();
        case ADMIN_HELP: show_admin_help();
        case ADMIN_VERSION: show_version();
        case ADMIN_RUN: break;
    }
    int status = parsed.command->run(parsed.names);
    finish_output();
    return status;
}

dbop_settings admin_settings() {
    dbop_settings settings;
    settings_from_environment(&settings);
    return settings;
}

void open_failed(const char *path, int mode, int err) {
    if (err == EWOULDBLOCK) fatal_error("cannot lock '%s'.", path);
    if (mode == DBOP_MODE_CREATE || mode == DBOP_MODE_CREATE_NEW)
        fatal_error("cannot create '%s'.", path);
    fatal_error("cannot open '%s'.", path);
}

dbop_handle *admin_open(const char *path, int mode, int perm, const dbop_settings &settings) {
    dbop_handle *handle = dbop_open(path, mode, perm, DBOP_ALLOW_DUPS, &settings);
    if (handle == nullptr) open_failed(path, mode, errno);
    return handle;
}

void check_output() {
    if (std::ferror(stdout)) fatal_error("cannot write to standard output.");
}

void finish_output() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        fatal_error("cannot write to standard output.");
}

void catch_interrupts() {
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a read waiting for input returns
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (int sig : signals) sigaction(sig, &action, nullptr);
}

void stop_if_interrupted() {
    if (interrupted) fatal_error("interrupted.");
}
