// The parsed command line of one run, its parser, and the usage and help texts.
#ifndef ZELKOV_TOOL_COMMAND_LINE_H
#define ZELKOV_TOOL_COMMAND_LINE_H

// What one run of the tool is asked to do. Strings point into the argument
// vector and live as long as it does.
struct parsed_command {
    char command = 'R';   // A, C, D, K, L, or R (sequential read, no command given)
    char *key = nullptr;  // the argument after -D[n] or -K[n] (trimmed in place by field scans)
    int field = 0;        // n of -D[n] / -K[n]; 0 is the primary key
    int list_level = 0;   // 1 for -L, 2 for -L2
    const char *prefix = nullptr;   // the argument after -k
    const char *db_name = "btree";  // first argument not beginning with '-'
};

// Outcome of parsing: a command to run, or one of the ways the run ends at once.
enum parse_outcome {
    PARSE_RUN,      // *out holds the command
    PARSE_USAGE,    // usage error: show_usage
    PARSE_HELP,     // --help: show_help
    PARSE_VERSION,  // --version: show_version
};

// The usage line, newline included.
inline constexpr char usage_text[] =
    "Usage: zelkov [-A][-C][-D[n] key][-K[n] key][-L[2]][-k prefix][dbname]\n";

// Parses argv[1..argc-1] (argv[0] is not examined) into *out, stopping at the
// first of --help, --version or a usage error. Touches no file, prints nothing.
parse_outcome parse_command_line(int argc, char *const argv[], parsed_command *out);

// Writes the usage line to standard error and ends the process with status 2.
[[noreturn]] void show_usage();

// Writes the usage line and the help text to standard output, status 0 (1 with
// "cannot write to standard output." when they cannot be written).
[[noreturn]] void show_help();

#endif
