// The command line of zelkov-admin: a command and the database names it
// takes, the usage line and the help text.
#ifndef ZELKOV_ADMIN_COMMAND_LINE_H
#define ZELKOV_ADMIN_COMMAND_LINE_H

// One command of the program, in one form.
struct admin_command {
    const char *name;
    int names;  // database names it takes: 1 (optional, "btree" when left out) or 2
    int (*run)(char *const *names);
    const char *option = nullptr;  // the option that selects this form, or null
};

// A parsed command line. `names` point into the argument vector.
struct parsed_admin {
    const admin_command *command = nullptr;
    char *names[2] = {};
};

enum admin_parse_outcome {
    ADMIN_RUN,      // *out holds the command
    ADMIN_USAGE,    // usage error: show_admin_usage
    ADMIN_HELP,     // --help: show_admin_help
    ADMIN_VERSION,  // --version: show_version
};

// The usage lines, newline included.
extern const char admin_usage_text[];

// Parses argv[1..argc-1] (argv[0] is not examined): the command, then its
// names and at most one option of the command (check --all, load
// --unsorted), right after the command's name. --help or --version anywhere
// wins, the first of them; any other argument
// beginning with '-', an unknown command or a wrong number of names is a
// usage error. Touches no file, prints nothing.
admin_parse_outcome parse_admin_command_line(int argc, char *const argv[], parsed_admin *out);

// Writes the usage lines to standard error and ends the process with status 2.
[[noreturn]] void show_admin_usage();

// Writes the usage lines and the help text to standard output, status 0 (1 with
// "cannot write to standard output." when they cannot be written).
[[noreturn]] void show_admin_help();

#endif
