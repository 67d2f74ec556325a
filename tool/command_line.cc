/*
 * Turns the argument vector into one parsed_command and prints the usage and help texts. Arguments
 * beginning with '-' are read in order as commands or options. The first argument not beginning
 * with '-' becomes the database name, and scanning stops there. At most one command letter is
 * accepted, and --help or --version ends parsing at once.
 */
#include "tool/command_line.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/program.h"

namespace {

constexpr char help_text[] =
    "Commands:\n"
    "none\n"
    "       Read records sequentially.\n"
    "-A\n"
    "       Append records. If database doesn't exist, zelkov creates it.\n"
    "-C\n"
    "       Create database and write records to it.\n"
    "-D[n] key\n"
    "       Delete records by the key. By default, n is 0 (primary key).\n"
    "-K[n] key\n"
    "       Search records by the key. By default, n is 0 (primary key).\n"
    "-L[2]\n"
    "       List all primary keys.\n"
    "       If 2 is specified, list all the key and data pairs.\n"
    "dbname\n"
    "       Database name. By default, it assume btree.\n"
    "Options:\n"
    "-k prefix\n"
    "       Scan records which have the prefix as a primary key.\n"
    "       This option is valid only with sequential read operation\n"
    "       -L command or no command.\n";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Value of the decimal digits at `digits`, up to the first non-digit;
// saturates at INT_MAX rather than overflow.
int leading_number(const char *digits) {
    int value = 0;
    for (const char *p = digits; is_digit(*p); p++) {
        int digit = *p - '0';
        // With a 32-bit int, value 214748364 and digit 8 give (2147483647-8)/10 = 214748363, which
        // value exceeds, so the result is INT_MAX. Digit 7 gives 214748364, which is not exceeded,
        // so the result is 2147483647.
        value = value > (INT_MAX - digit) / 10 ? INT_MAX : value * 10 + digit;
    }
    return value;
}

}  // namespace

parse_outcome parse_command_line(int argc, char *const argv[], parsed_command *out) {
    *out = parsed_command{};
    bool have_command = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "--version") == 0) return PARSE_VERSION;
        if (std::strcmp(arg, "--help") == 0) return PARSE_HELP;
        // A lone "-" has arg[1] '\0' and reaches the usage error.
        char letter = arg[1];
        switch (letter) {
            case 'D':
            case 'K':
                // Digits after the letter set the field: -K3 key gives field 3, and -Kx key leaves
                // field 0. The key is taken before the one-command test, so the key argument is
                // never read as an option.
                if (is_digit(arg[2])) out->field = leading_number(arg + 2);
                if (i + 1 >= argc) return PARSE_USAGE;
                out->key = argv[++i];
                [[fallthrough]];
            case 'A':
            case 'C':
            case 'L':
                if (have_command) return PARSE_USAGE;
                have_command = true;
                out->command = letter;
                // Any text after -L other than a leading '2' gives level 1: -L2 gives 2, while -L
                // and -L3 give 1.
                if (letter == 'L') out->list_level = arg[2] == '2' ? 2 : 1;
                break;
            case 'k':
                if (i + 1 >= argc) return PARSE_USAGE;
                out->prefix = argv[++i];
                break;
            default: return PARSE_USAGE;
        }
    }
    // Only the first non-option is used, and any arguments after it are ignored.
    if (i < argc) out->db_name = argv[i];
    return PARSE_RUN;
}

void show_usage() {
    std::fputs(usage_text, stderr);
    std::exit(2);
}

void show_help() {
    std::fputs(usage_text, stdout);
    std::fputs(help_text, stdout);
    exit_after_output(0);
}
