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
    "check [dbname]\n"
    "       Check the structure of the database. Print ok and a summary,\n"
    "       or one line per problem and the status 1.\n"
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

const admin_command commands[] = {
    {"check", 1, [](char *const *names) { return run_check(names[0]); }},
    {"stat", 1, [](char *const *names) { return run_stat(names[0]); }},
    {"dump", 1, [](char *const *names) { return run_dump(names[0]); }},
    {"load", 1, [](char *const *names) { return run_load(names[0]); }},
    {"compact", 1, [](char *const *names) { return run_compact(names[0]); }},
    {"salvage", 2, [](char *const *names) { return run_salvage(names[0], names[1]); }},
};

// load with --unsorted.
const admin_command load_unsorted = {
    "load", 1, [](char *const *names) { return run_load_unsorted(names[0]); }};

char default_name[] = "btree";

}  // namespace

admin_parse_outcome parse_admin_command_line(int argc, char *const argv[], parsed_admin *out) {
    *out = parsed_admin{};
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--help") == 0) return ADMIN_HELP;
        if (std::strcmp(argv[i], "--version") == 0) return ADMIN_VERSION;
    }
    // load's one option comes right after it.
    const bool unsorted =
        argc > 2 && std::strcmp(argv[1], "load") == 0 && std::strcmp(argv[2], "--unsorted") == 0;
    const int first_name = unsorted ? 3 : 2;
    for (int i = 1; i < argc; i++)
        if (argv[i][0] == '-' && !(unsorted && i == 2)) return ADMIN_USAGE;
    if (argc < 2) return ADMIN_USAGE;
    for (const admin_command &c : commands)
        if (std::strcmp(argv[1], c.name) == 0) out->command = &c;
    if (out->command == nullptr) return ADMIN_USAGE;
    if (unsorted) out->command = &load_unsorted;
    const int given = argc - first_name;
    if (given > out->command->names) return ADMIN_USAGE;
    if (given < out->command->names) {
        // Only a single name may be left out.
        if (out->command->names != 1) return ADMIN_USAGE;
        out->names[0] = default_name;
        return ADMIN_RUN;
    }
    for (int i = 0; i < given; i++) out->names[i] = argv[first_name + i];
    return ADMIN_RUN;
}

void show_admin_usage() {
    std::fputs(admin_usage_text, stderr);
    std::exit(2);
}

void show_admin_help() {
    std::fputs(admin_usage_text, stdout);
    std::fputs(help_text, stdout);
    exit_after_output(0);
}
