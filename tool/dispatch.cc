#include "tool/dispatch.h"

#include "tool/signals.h"
#include "util/diagnostics.h"

int run_command(const parsed_command &command)
{
    // The database layer is not connected yet: every command fails to open.
    if (command.command == 'C')
        fatal_error("cannot create '%s'.", command.db_name);
    fatal_error("cannot open '%s'.", command.db_name);
}

int zelkov_main(int argc, char *argv[])
{
    parsed_command command;
    switch (parse_command_line(argc, argv, &command)) {
    case PARSE_USAGE: show_usage();
    case PARSE_HELP: show_help();
    case PARSE_VERSION: show_version();
    case PARSE_RUN: break;
    }
    return run_command(command);
}
