// The run of the program: parse the command line, open the database in the
// mode the command needs, run the one command, close.
#ifndef ZELKOV_TOOL_DISPATCH_H
#define ZELKOV_TOOL_DISPATCH_H

#include "tool/command_line.h"

// Opens the database named in `command`, runs its work, closes the database and
// returns the exit status (the value of `interrupted`). A -C that a signal
// stopped leaves an existing database as it was. Failures end the process
// through fatal_error with status 1.
int run_command(const parsed_command &command);

// The whole program: returns the exit status, or ends the process itself for
// --help, --version (status 0), a usage error (2) and fatal errors (1).
int zelkov_main(int argc, char *argv[]);

#endif
