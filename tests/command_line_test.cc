// The command-line parser on its own, and the usage, help and version texts
// through the built program.
#include "tool/command_line.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace {

// The exact line the built program writes to stderr on every usage error; cases ending with status
// 2 compare stderr against it whole, so stderr must hold nothing else.
constexpr char usage_line[] =
    "Usage: zelkov [-A][-C][-D[n] key][-K[n] key][-L[2]][-k prefix][dbname]\n";

// Hands the parser an argv like the one main receives: the program name in front and a null
// pointer at the end, with argc counting the name but not the null.
parse_outcome parse(std::vector<std::string> args, parsed_command *out) {
    // Static because the parser may keep pointers into these strings in out (key, prefix,
    // db_name). They must outlive this call. Each call overwrites them, so a result must be
    // checked before the next parse.
    static std::vector<std::string> storage;
    storage = std::move(args);
    storage.insert(storage.begin(), "zelkov");
    std::vector<char *> argv;
    // The non-const std::string::data() gives the writable char pointers the parser's argv type
    // needs.
    for (std::string &s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    return parse_command_line(static_cast<int>(storage.size()), argv.data(), out);
}

std::string text_or_none(const char *s) { return s == nullptr ? "<none>" : s; }

// One command line that parses to PARSE_RUN, with every field expected afterwards. field is the n
// of -K[n] or -D[n]. list_level is 1 or 2 for -L and 0 otherwise.
struct parse_case {
    std::vector<std::string> args;
    char command;
    std::string key;  // "<none>" when absent
    int field;
    int list_level;
    std::string prefix;
    std::string db_name;
};

TEST(ParseCommandLine, AcceptedForms) {
    // Rules the rows pin down: with no name the database is "btree". Digits after -K or -D are
    // read up to the first non-digit, so "-K3x" gives 3. A value too large is clamped, so
    // "-K99999999999999" gives 2147483647. -L takes level 2 only when its first suffix character
    // is 2, and any other suffix gives 1. With several -k options the last prefix wins, and -k
    // alone leaves command 'R'.
    const parse_case cases[] = {
        {{}, 'R', "<none>", 0, 0, "<none>", "btree"},
        {{"db"}, 'R', "<none>", 0, 0, "<none>", "db"},
        {{"-A", "db"}, 'A', "<none>", 0, 0, "<none>", "db"},
        {{"-Axyz"}, 'A', "<none>", 0, 0, "<none>", "btree"},
        {{"-C", "db"}, 'C', "<none>", 0, 0, "<none>", "db"},
        {{"-K", "k", "db"}, 'K', "k", 0, 0, "<none>", "db"},
        {{"-K0", "k"}, 'K', "k", 0, 0, "<none>", "btree"},
        {{"-K3", "k"}, 'K', "k", 3, 0, "<none>", "btree"},
        {{"-K3x", "k"}, 'K', "k", 3, 0, "<none>", "btree"},
        {{"-K12", "k"}, 'K', "k", 12, 0, "<none>", "btree"},
        {{"-Kx", "k"}, 'K', "k", 0, 0, "<none>", "btree"},
        {{"-K99999999999999", "k"}, 'K', "k", 2147483647, 0, "<none>", "btree"},
        {{"-D", "k", "db"}, 'D', "k", 0, 0, "<none>", "db"},
        {{"-D1", "k"}, 'D', "k", 1, 0, "<none>", "btree"},
        // The argument after -K is the key whatever it begins with.
        {{"-K", "-L", "db"}, 'K', "-L", 0, 0, "<none>", "db"},
        {{"-K", "--help"}, 'K', "--help", 0, 0, "<none>", "btree"},
        {{"-K", ""}, 'K', "", 0, 0, "<none>", "btree"},
        {{"-L"}, 'L', "<none>", 0, 1, "<none>", "btree"},
        {{"-Lx"}, 'L', "<none>", 0, 1, "<none>", "btree"},
        {{"-L2"}, 'L', "<none>", 0, 2, "<none>", "btree"},
        {{"-L25"}, 'L', "<none>", 0, 2, "<none>", "btree"},
        {{"-L3"}, 'L', "<none>", 0, 1, "<none>", "btree"},
        {{"-k", "ab", "-L", "db"}, 'L', "<none>", 0, 1, "ab", "db"},
        {{"-kzzz", "ab"}, 'R', "<none>", 0, 0, "ab", "btree"},
        {{"-k", "a", "-k", "b"}, 'R', "<none>", 0, 0, "b", "btree"},
        {{"-k", "-L"}, 'R', "<none>", 0, 0, "-L", "btree"},
        {{"-k", "p", "-K", "k"}, 'K', "k", 0, 0, "p", "btree"},
        // Everything after the database name is ignored unchecked.
        {{"db", "-A", "-C", "--bogus"}, 'R', "<none>", 0, 0, "<none>", "db"},
        {{"-L", "db", "-K"}, 'L', "<none>", 0, 1, "<none>", "db"},
        {{"-L", "%s%n"}, 'L', "<none>", 0, 1, "<none>", "%s%n"},
    };
    for (const parse_case &c : cases) {
        std::string shown;
        // Brackets each argument so that an empty one still shows in the failure trace, as
        // "[-K][]".
        for (const std::string &a : c.args) shown += "[" + a + "]";
        SCOPED_TRACE(shown);
        parsed_command out;
        ASSERT_EQ(parse(c.args, &out), PARSE_RUN);
        EXPECT_EQ(out.command, c.command);
        EXPECT_EQ(text_or_none(out.key), c.key);
        EXPECT_EQ(out.field, c.field);
        EXPECT_EQ(out.list_level, c.list_level);
        EXPECT_EQ(text_or_none(out.prefix), c.prefix);
        EXPECT_EQ(text_or_none(out.db_name), c.db_name);
    }
}

// Rules the rows pin down: a second command, a missing key or prefix, and any unknown option give
// usage. --help and --version count only as exact words. The first of an error and --help or
// --version decides: "-x --help" is usage, while "--help -x" is help.
TEST(ParseCommandLine, EndsEarly) {
    const struct {
        std::vector<std::string> args;
        parse_outcome outcome;
    } cases[] = {
        {{"-A", "-C"}, PARSE_USAGE},
        {{"-K", "k", "-L"}, PARSE_USAGE},
        {{"-L", "-L"}, PARSE_USAGE},
        {{"-L", "-D", "k"}, PARSE_USAGE},
        {{"-D"}, PARSE_USAGE},
        {{"-K"}, PARSE_USAGE},
        {{"-K3"}, PARSE_USAGE},
        {{"-k"}, PARSE_USAGE},
        {{"-L", "-k"}, PARSE_USAGE},
        {{"-"}, PARSE_USAGE},
        {{"--"}, PARSE_USAGE},
        {{"--helpx"}, PARSE_USAGE},
        {{"--hel"}, PARSE_USAGE},
        {{"--versionx"}, PARSE_USAGE},
        {{"-x"}, PARSE_USAGE},
        {{"-a"}, PARSE_USAGE},
        {{"--help"}, PARSE_HELP},
        {{"--version"}, PARSE_VERSION},
        {{"-L", "--version"}, PARSE_VERSION},
        {{"-A", "-C", "--version"}, PARSE_USAGE},
        {{"-x", "--help"}, PARSE_USAGE},
        {{"--help", "-x"}, PARSE_HELP},
        // --version after the database name is just an ignored argument.
        {{"db", "--version"}, PARSE_RUN},
    };
    for (const auto &c : cases) {
        std::string shown;
        for (const std::string &a : c.args) shown += "[" + a + "]";
        SCOPED_TRACE(shown);
        parsed_command out;
        EXPECT_EQ(parse(c.args, &out), c.outcome);
    }
}

// The whole stdout of --help, compared byte for byte, so any change to the program's text must be
// copied here.
constexpr char help_output[] =
    "Usage: zelkov [-A][-C][-D[n] key][-K[n] key][-L[2]][-k prefix][dbname]\n"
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

// The texts as the built program writes them, whatever directory it runs in
// (no database is touched before the command line is fully parsed).
TEST(ProgramTexts, HelpVersionAndUsage) {
    // Each case checks exit status, stdout and stderr in full. It is 0 with the text on stdout for
    // help and version, and 2 with only the usage line on stderr for usage errors.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{"--help"}, 0, help_output, ""},
        {{"--help", "-x"}, 0, help_output, ""},
        {{"--version"}, 0, "4.5\n", ""},
        {{"-L", "--version"}, 0, "4.5\n", ""},
        {{"-k", "p", "--version"}, 0, "4.5\n", ""},
        {{"-x", "--version"}, 2, "", usage_line},
        {{"-A", "-C"}, 2, "", usage_line},
        {{"-K", "k", "-L"}, 2, "", usage_line},
        {{"-L", "-L"}, 2, "", usage_line},
        {{"-D"}, 2, "", usage_line},
        {{"-K"}, 2, "", usage_line},
        {{"-k"}, 2, "", usage_line},
        {{"-"}, 2, "", usage_line},
        {{"--"}, 2, "", usage_line},
        {{"--helpx"}, 2, "", usage_line},
        {{"--versio"}, 2, "", usage_line},
        {{"-Z"}, 2, "", usage_line},
    };
    // mkdtemp creates a new empty directory and fills in the Xs. Every child runs in it, so a file
    // created by mistake would land there, and the closing rmdir would then fail because the
    // directory is not empty.
    char dir_template[] = "/tmp/zelkov-cl-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    child_options options;
    options.working_dir = dir_template;
    for (const auto &c : cases) {
        std::string shown;
        for (const std::string &a : c.args) shown += "[" + a + "]";
        SCOPED_TRACE(shown);
        child_result r = run_zelkov(c.args, {}, options);
        EXPECT_EQ(r.exit_code(), c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    // A usage error touches no file: the directory is still empty.
    EXPECT_EQ(rmdir(dir_template), 0);
}

// The program name in diagnostics is fixed, whatever argv[0] says.
TEST(ProgramTexts, ProgramNameIgnoresArgvZero) {
    // The child replaces itself with the built program, passing an argv[0] unrelated to the
    // program's path.
    child_result r = run_in_child([] {
        char name[] = "/some/other-name";
        char command[] = "-K";
        char key[] = "k";
        char db[] = "/nonexistent-dir/db";
        char *argv[] = {name, command, key, db, nullptr};
        execv(zelkov_binary(), argv);
    });
    // Status 1 marks a failed open, unlike 2 for usage. The diagnostic names the program by its
    // fixed name, not by argv[0]. The path is absolute, so the open fails whatever directory the
    // child runs in.
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zelkov: cannot open '/nonexistent-dir/db'.\n");
}

}  // namespace
