/*
 * Turns argv into one entry of the command table plus its database names, or into a usage, help or
 * version outcome. A command with an option is listed twice, once per form, and a form is chosen
 * by its name and its option together. An argument starting with '-' counts only as that option,
 * and only at argv[2]. Names point into argv, or at default_name when a single name is omitted.
 * The show_ functions print and end the process.
 */
#include "admin/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "admin/admin.h"

const char admin_usage_text[] =
    "Usage: zelkov-admin check|stat|dump|load|compact [dbname]\n"
    "       zelkov-admin salvage damaged new\n";

namespace {

constexpr char help_text[] =
    "Commands:\n"
    "check [--all] [dbname]\n"
    "       Check the structure of the database. Print ok and a summary,\n"
    "       or one line per problem and the status 1: the first 100 lines,\n"
    "       then the number of the rest, or with --all every one.\n"
    "stat [dbname]\n"
    "       Print figures of the database, one 'name: value' line each.\n"
    "dump [dbname]\n"
    "       Write every record, hidden ones too, as its line in key order.\n"
    "load [--unsorted] [dbname]\n"
    "       Build the database anew from lines in key order on standard input.\n"
    "compact [dbname]\n"
    "       Rebuild the database with full pages; records and order stay.\n"
    "salvage damaged new\n"
    "       Write every record that can be read from a damaged database\n"
    "       into a new database.\n"
    "dbname\n"
    "       Database name. By default, it is btree.\n"
    "Options:\n"
    "--unsorted\n"
    "       load: take the lines in any order and sort them by key first, equal\n"
    "       keys in input order, in ZELKOV_SORT_MEMORY bytes (default 16 MiB,\n"
    "       64 KiB to 4294967295); runs go to TMPDIR, else the database's directory.\n"
    "--help\n"
    "       Print this help.\n"
    "--version\n"
    "       Print the version.\n";

// Each name and option pair occurs only once, so at most one entry can match and the order of
// entries does not matter.
const admin_command commands[] = {
    {"check", 1, [](char *const *names) { return run_check(names[0], false); }},
    {"check", 1, [](char *const *names) { return run_check(names[0], true); }, "--all"},
    {"stat", 1, [](char *const *names) { return run_stat(names[0]); }},
    {"dump", 1, [](char *const *names) { return run_dump(names[0]); }},
    {"load", 1, [](char *const *names) { return run_load(names[0]); }},
    {"load", 1, [](char *const *names) { return run_load_unsorted(names[0]); }, "--unsorted"},
    {"compact", 1, [](char *const *names) { return run_compact(names[0]); }},
    {"salvage", 2, [](char *const *names) { return run_salvage(names[0], names[1]); }},
};

// Not const because parsed_admin::names holds char *.
char default_name[] = "btree";

// Two nulls match each other, and a null never matches a string, so plain "check" selects only the
// form without --all.
bool same_option(const char *a, const char *b) {
    return a == nullptr || b == nullptr ? a == b : std::strcmp(a, b) == 0;
}

}  // namespace

admin_parse_outcome parse_admin_command_line(int argc, char *const argv[], parsed_admin *out) {
    *out = parsed_admin{};
    // This runs before any other check, so "zelkov-admin --bogus --help" still prints help.
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--help") == 0) return ADMIN_HELP;
        if (std::strcmp(argv[i], "--version") == 0) return ADMIN_VERSION;
    }
    if (argc < 2) return ADMIN_USAGE;
    // A form's option stands right after the command's name (check --all).
    const char *option = argc > 2 && argv[2][0] == '-' ? argv[2] : nullptr;
    // Example: "check --all db" gives argc 4, option argv[2] and first 3, which leaves one name.
    const int first = option != nullptr ? 3 : 2;
    // The comparison is by address, so a second "--all" at argv[3] or an option before the command
    // name is still rejected.
    for (int i = 1; i < argc; i++)
        if (argv[i][0] == '-' && argv[i] != option) return ADMIN_USAGE;
    for (const admin_command &c : commands)
        if (std::strcmp(argv[1], c.name) == 0 && same_option(c.option, option)) out->command = &c;
    if (out->command == nullptr) return ADMIN_USAGE;
    const int given = argc - first;
    // For example, "salvage a b c" gives 3 names where 2 are allowed.
    if (given > out->command->names) return ADMIN_USAGE;
    if (given < out->command->names) {
        // Only a single name may be left out.
        if (out->command->names != 1) return ADMIN_USAGE;
        // For example, "check" alone gives 0 names against 1, so the name "btree" is used;
        // "salvage a" is rejected above.
        out->names[0] = default_name;
        return ADMIN_RUN;
    }
    for (int i = 0; i < given; i++) out->names[i] = argv[first + i];
    return ADMIN_RUN;
}

void show_admin_usage() {
    std::fputs(admin_usage_text, stderr);
    // This exits directly with status 2; the output goes to standard error.
    std::exit(2);
}

void show_admin_help() {
    std::fputs(admin_usage_text, stdout);
    std::fputs(help_text, stdout);
    // Exits through exit_after_output, so a failed write to standard output is still reported.
    exit_after_output(0);
}
