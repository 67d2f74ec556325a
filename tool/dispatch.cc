#include "tool/dispatch.h"

#include <unistd.h>
#include <cerrno>
#include <cstdio>

#include "tool/records.h"
#include "tool/signals.h"
#include "util/dbop.h"
#include "util/diagnostics.h"
#include "util/environment.h"
#include "util/record_output.h"

namespace {

int open_mode(char command) {
    switch (command) {
        case 'C': return DBOP_MODE_CREATE;
        case 'A':
        case 'D': return DBOP_MODE_UPDATE;
        default: return DBOP_MODE_READ;
    }
}

}  // namespace

int run_command(const parsed_command &command) {
    int mode = open_mode(command.command);
    dbop_settings settings;
    settings_from_environment(&settings);
    dbop_handle *handle = dbop_open(command.db_name, mode, 0644, DBOP_ALLOW_DUPS, &settings);
    if (handle == nullptr) {
        if (errno == EWOULDBLOCK) fatal_error("cannot lock '%s'.", command.db_name);
        if (mode == DBOP_MODE_CREATE) fatal_error("cannot create '%s'.", command.db_name);
        fatal_error("cannot open '%s'.", command.db_name);
    }
    switch (command.command) {
        case 'A':
        case 'C': write_records(handle); break;
        case 'D': delete_records(handle, command.key, command.field); break;
        case 'K': search_records(handle, command.key, command.field); break;
        case 'L': list_records(handle, command.prefix, command.list_level); break;
        default: list_records(handle, command.prefix, 0); break;
    }
    dbop_close(handle);
    // Results that could not be written (a full disk, a closed descriptor) make
    // the run a failure rather than a complete command.
    if (out_flush() != 0 || fflush(stdout) != 0 || ferror(stdout))
        fatal_error("cannot write to standard output.");
    return interrupted;
}

int zelkov_main(int argc, char *argv[]) {
    // Records stream through standard input and output: 64 KiB buffers make one
    // system call per 64 KiB instead of one per 4 KiB. A terminal keeps its
    // line buffering.
    static char input_buffer[1 << 16];
    static char output_buffer[1 << 16];
    std::setvbuf(stdin, input_buffer, _IOFBF, sizeof input_buffer);
    if (!isatty(STDOUT_FILENO)) std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    parsed_command command;
    switch (parse_command_line(argc, argv, &command)) {
        case PARSE_USAGE: show_usage();
        case PARSE_HELP: show_help();
        case PARSE_VERSION: show_version();
        case PARSE_RUN: break;
    }
    return run_command(command);
}
