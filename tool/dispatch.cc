#include "tool/dispatch.h"

#include <cerrno>

#include "tool/records.h"
#include "util/dbop.h"
#include "util/diagnostics.h"
#include "util/program.h"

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
    // A writer stops at a signal from its open on, also while it waits there
    // for its lock.
    if (mode != DBOP_MODE_READ) catch_interrupts();
    // -A and -C read their input while they wait for busy locks, so they
    // open and store in one step.
    const dbop_settings settings = program_settings();
    const bool stores = command.command == 'A' || command.command == 'C';
    dbop_handle *handle = stores ? store_input(command.db_name, mode, settings)
                                 : program_open(command.db_name, mode, 0644, settings);
    switch (command.command) {
        case 'A':
        case 'C': break;
        case 'D': delete_records(handle, command.key, command.field); break;
        case 'K': search_records(handle, command.key, command.field); break;
        case 'L': list_records(handle, command.prefix, command.list_level); break;
        default: list_records(handle, command.prefix, 0); break;
    }
    // The outcome is settled here: a signal from now on is held back.
    hold_interrupts();
    // A -C stopped by a signal leaves the database it would have replaced as
    // it was (throwing the new file away cannot touch it); with none there,
    // what was stored is committed.
    if (interrupted && mode == DBOP_MODE_CREATE && dbop_replaces_existing(handle))
        dbop_discard(handle);
    else
        dbop_close(handle);
    // Results that could not be written (a full disk, a closed descriptor) make
    // the run a failure rather than a complete command.
    finish_output();
    return interrupted;
}

int zelkov_main(int argc, char *argv[]) {
    program_start({.name = "zelkov", .explains_failed_opens = false});
    parsed_command command;
    switch (parse_command_line(argc, argv, &command)) {
        case PARSE_USAGE: show_usage();
        case PARSE_HELP: show_help();
        case PARSE_VERSION: show_version();
        case PARSE_RUN: break;
    }
    return run_command(command);
}
