/*
 * Runs zelkov-admin: parses the command line, ends the process for usage errors or help, then runs
 * the chosen command on its database names. The remaining functions wrap the shared program
 * helpers for the commands.
 */
#include "admin/admin.h"

#include <cerrno>

#include "admin/command_line.h"
#include "util/diagnostics.h"
#include "util/environment.h"

int admin_main(int argc, char *argv[]) {
    program_start({.name = "zelkov-admin", .explains_failed_opens = true});
    parsed_admin parsed;
    switch (parse_admin_command_line(argc, argv, &parsed)) {
        // The cases fall through, but the header says the run ends here for usage, help and
        // version.
        case ADMIN_USAGE: show_admin_usage();
        case ADMIN_HELP: show_admin_help();
        case ADMIN_VERSION: show_version();
        case ADMIN_RUN: break;
    }
    // names holds as many names as the command takes, with "btree" filled in when a single name
    // was omitted.
    int status = parsed.command->run(parsed.names);
    finish_output();
    return status;
}

dbop_settings admin_settings() { return program_settings(); }

void walk_failed() {
    // errno is read before fatal_error writes anything.
    if (errno == ENOMEM) report_out_of_memory();
    fatal_error("cannot read from database.");
}

dbop_handle *admin_open(const char *path, int mode, int perm, const dbop_settings &settings) {
    return program_open(path, mode, perm, settings);
}
