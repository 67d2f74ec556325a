// The built program end to end: each case runs it as a child process with pipes
// and compares its status, standard output and standard error exactly.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/lines.h"
#include "tests/support/scratch_dir.h"

namespace {

using std::string;
using strings = std::vector<string>;

// Each test gets its own scratch directory, which also becomes the child's working directory.
// Relative names such as "db" therefore land in a directory no other test shares.
class Cli : public ::testing::Test {
  protected:
    // Every run reads options, so the working directory has to be set here, before any test body
    // calls run or create.
    void SetUp() override { options.working_dir = dir; }
    // The empty default input means the child is given no lines on standard input.
    child_result run(const strings &args, const string &input = {}) {
        return run_zelkov(args, input, options);
    }
    // Creates database `name` from `lines`, which must all be accepted.
    void create(const string &lines, const string &name = "db") {
        // -C takes its records from standard input. An ASSERT in a helper returns from the helper
        // only, so the calling test goes on, but the failure is recorded.
        child_result r = run({"-C", name}, lines);
        ASSERT_EQ(r.exit_code(), 0) << r.err;
        ASSERT_EQ(r.err, "");
    }
    // F_OK checks that the name exists, not whether it can be read or written.
    bool exists(const string &name) const { return access((dir + "/" + name).c_str(), F_OK) == 0; }
    // Reads the whole file in binary mode so that bytes can be compared exactly before and after a
    // run. A missing file leaves the stream failed, so both iterators meet at once and the result
    // is empty.
    string file_bytes(const string &name) const {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        return string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The names in the directory, sorted.
    strings names() const {
        // Directory iteration has no set order, so the names are sorted before they are compared
        // with an expected list.
        strings out;
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            out.push_back(entry.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    mode_t mode_of(const string &name) const {
        struct stat st;
        EXPECT_EQ(stat((dir + "/" + name).c_str(), &st), 0);
        // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
        // file-type bits. For example, a regular file with mode 0100644 gives 0644.
        return st.st_mode & 07777;
    }

    // The declaration order matters here: scratch comes before dir, so dir is initialised from a
    // path that already exists.
    scratch_dir scratch;
    string dir = scratch.path;
    child_options options;
};

// A null setup reads in the table as "no database is made before the run".
constexpr const char *no_db = nullptr;

// Each row is one run with exact expectations for the status, standard output and standard error.
// Fields left out after err take their defaults.
struct cli_case {
    const char *name;
    const char *setup;  // lines of a database "db" made with -C first, or none
    strings args;
    string input;
    int status;
    string out;
    string err;
    // When this is set, both the actual and the expected output go through sorted_lines before
    // comparison.
    bool unordered = false;   // records of one key come in the tree's order
    // An empty after_args means no second run. Otherwise the second run must exit 0, and its
    // standard output must equal after_out.
    strings after_args = {};  // a second run to show the database afterwards
    string after_out = {};
};

// These two lengths sit on either side of the accepted key length: 300 bytes is stored, and 301 is
// rejected with "primary key too long" by -C as well as by -K.
string key300 = string(300, 'k');
string key301 = string(301, 'k');

// Cases are grouped by topic. The NUL case builds its input with an explicit length of 14, because
// a plain literal would stop at the NUL: "a 1\n" is 4 bytes, "b 2" is 3, the NUL is 1, "x\n" is 2
// and "c 3\n" is 4.
const cli_case cases[] = {
    // Opening.
    {"no arguments on a missing btree", no_db, {}, "", 1, "", "zelkov: cannot open 'btree'.\n"},
    {"-K on a missing file", no_db, {"-K", "k", "db"}, "", 1, "", "zelkov: cannot open 'db'.\n"},
    {"-L on a missing file", no_db, {"-L", "db"}, "", 1, "", "zelkov: cannot open 'db'.\n"},
    {"-D on a missing file", no_db, {"-D", "k", "db"}, "", 1, "", "zelkov: cannot open 'db'.\n"},
    {"a database name with percent signs",
     no_db,
     {"-L", "a%sb%d%n"},
     "",
     1,
     "",
     "zelkov: cannot open 'a%sb%d%n'.\n"},
    {"-C on a directory", no_db, {"-C", "."}, "", 1, "", "zelkov: cannot create '.'.\n"},
    {"-C of the empty name, before any input",
     no_db,
     {"-C", ""},
     "k v\nbad\n",
     1,
     "",
     "zelkov: cannot create ''.\n"},
    {"a file that is not a database",
     no_db,
     {"-L", "/etc/passwd"},
     "",
     1,
     "",
     "zelkov: cannot open '/etc/passwd'.\n"},
    {"an empty create", no_db, {"-C", "db"}, "", 0, "", "", false, {"db"}, ""},

    // Input lines of -C and -A.
    {"key and data", no_db, {"-C", "db"}, "k v\n", 0, "", "", false, {"-K", "k", "db"}, "k v\n"},
    {"key alone", no_db, {"-C", "db"}, "k\n", 1, "", "zelkov: data part not found.\n"},
    {"key and blanks", no_db, {"-C", "db"}, "k   \n", 1, "", "zelkov: data part is null.\n"},
    {"empty line", no_db, {"-C", "db"}, "\n", 1, "", "zelkov: data part not found.\n"},
    {"two leading blanks",
     no_db,
     {"-C", "db"},
     "  x v\n",
     1,
     "",
     "zelkov: key cannot include blanks.\n"},
    {"leading tab", no_db, {"-C", "db"}, "\tv w\n", 1, "", "zelkov: primary key size == 0.\n"},
    {"one blank alone", no_db, {"-C", "db"}, " \n", 1, "", "zelkov: data part not found.\n"},
    {"one leading blank is hidden",
     no_db,
     {"-C", "db"},
     " h v\na 1\n",
     0,
     "",
     "",
     false,
     {"db"},
     "a 1\n"},
    {"blank then tab is the hidden key of one blank",
     no_db,
     {"-C", "db"},
     " \tv\n",
     0,
     "",
     "",
     false,
     {"-K", " ", "db"},
     " \tv\n"},
    {"CR LF line ends",
     no_db,
     {"-C", "db"},
     "b 2\r\na 1\r\n",
     0,
     "",
     "",
     false,
     {"db"},
     "a 1\nb 2\n"},
    {"last line without newline",
     no_db,
     {"-C", "db"},
     "b 2\na 1",
     0,
     "",
     "",
     false,
     {"db"},
     "a 1\nb 2\n"},
    {"last line ending in CR",
     no_db,
     {"-C", "db"},
     "b 2\r\na 1\r",
     0,
     "",
     "",
     false,
     {"-L2", "db"},
     "a a 1\nb b 2\n"},
    {"other white space ends the key",
     no_db,
     {"-C", "db"},
     "a\v1\nb\f2\nc\r3\n",
     0,
     "",
     "",
     false,
     {"-L", "db"},
     "a\nb\nc\n"},
    {"bytes above 0x7f belong to the key",
     no_db,
     {"-C", "db"},
     "\xe9t\xe9\xa0x y\n",
     0,
     "",
     "",
     false,
     {"-K", "\xe9t\xe9\xa0x", "db"},
     "\xe9t\xe9\xa0x y\n"},
    {"300-byte key",
     no_db,
     {"-C", "db"},
     key300 + " v\n",
     0,
     "",
     "",
     false,
     {"-L", "db"},
     key300 + "\n"},
    {"301-byte key",
     no_db,
     {"-C", "db"},
     key301 + " v\n",
     1,
     "",
     "zelkov: primary key too long.\n"},
    {"-K with a 301-byte key",
     "a 1\n",
     {"-K", key301, "db"},
     "",
     1,
     "",
     "zelkov: primary key too long.\n"},
    // The records before a rejected line stay, and the file stays readable.
    {"NUL byte in a line",
     "x 9\n",
     {"-A", "db"},
     string("a 1\nb 2\0x\nc 3\n", 14),
     1,
     "",
     "zelkov: line contains NUL byte.\n",
     false,
     {"db"},
     "x 9\n"},
    // A failed run leaves the database as it was before it.
    {"a bad line in -C leaves the old database",
     "x 9\n",
     {"-C", "db"},
     "b 2\na 1\nbad\nc 3\n",
     1,
     "",
     "zelkov: data part not found.\n",
     false,
     {"db"},
     "x 9\n"},
    {"a bad line in -A leaves no record of the run",
     "x 9\n",
     {"-A", "db"},
     "b 2\na 1\nbad\nc 3\n",
     1,
     "",
     "zelkov: data part not found.\n",
     false,
     {"db"},
     "x 9\n"},
    {"append", "a 1\n", {"-A", "db"}, "c 3\nb 2\n", 0, "", "", false, {"db"}, "a 1\nb 2\nc 3\n"},

    // Tabs are expanded when listing, kept by -K and -L2.
    {"tab in sequential read", "k\tv\n", {"db"}, "", 0, "k       v\n", ""},
    {"tab under -K", "k\tv\n", {"-K", "k", "db"}, "", 0, "k\tv\n", ""},
    {"tab under -L2", "k\tv\n", {"-L2", "db"}, "", 0, "k k\tv\n", ""},
    {"tab under -L", "k\tv\n", {"-L", "db"}, "", 0, "k\n", ""},

    // Duplicates.
    {"duplicates under -K", "k 1\nk 2\nm 3\n", {"-K", "k", "db"}, "", 0, "k 1\nk 2\n", "", true},
    {"duplicates under -L", "k 1\nk 2\nm 3\n", {"-L", "db"}, "", 0, "k\nm\n", ""},
    {"duplicates under -D",
     "k 1\nk 2\nm 3\n",
     {"-D", "k", "db"},
     "",
     0,
     "",
     "",
     false,
     {"db"},
     "m 3\n"},
    {"duplicates in sequential read",
     "k 1\nm 3\nk 2\n",
     {"db"},
     "",
     0,
     "k 1\nk 2\nm 3\n",
     "",
     true},
    {"-K of an absent key", "k 1\n", {"-K", "j", "db"}, "", 0, "", ""},
    {"-K never returns a longer key", "ab 1\nabc 2\n", {"-K", "ab", "db"}, "", 0, "ab 1\n", ""},
    {"-K with an empty key", "ab 1\n", {"-K", "", "db"}, "", 0, "", ""},
    {"-D of an absent key", "k 1\n", {"-D", "j", "db"}, "", 0, "", "", false, {"db"}, "k 1\n"},

    // Field matching.
    {"-K1", "a x y\nb y x\nc x\nd xx y\n", {"-K1", "x", "db"}, "", 0, "a x y\nc x\n", ""},
    {"-K1 trims its key",
     "a x y\nb y x\nc x\n",
     {"-K1", " \tx  ", "db"},
     "",
     0,
     "a x y\nc x\n",
     ""},
    {"-K1 with an empty key", "a x y\n", {"-K1", "  ", "db"}, "", 0, "", ""},
    // A key with white space inside spans fields, that white space included.
    {"-K1 with a key of two fields",
     "a x y\nb x\ty\nc x yz\nd x\n",
     {"-K1", "x y", "db"},
     "",
     0,
     "a x y\n",
     ""},
    {"-K1 prints tabs expanded", "a\tx\ty\n", {"-K1", "x", "db"}, "", 0, "a       x       y\n", ""},
    {"-K0 is the key", "a x\nb a\n", {"-K0", "a", "db"}, "", 0, "a x\n", ""},
    // A record without field n does not match; the scan goes on.
    {"-K2 passes over short lines",
     "a x y\nb y x\nc x\nd z y\ne f\n",
     {"-K2", "y", "db"},
     "",
     0,
     "a x y\nd z y\n",
     ""},
    {"-K2 behind lines without the field",
     "aa 1/tcp\ndiscard 9/tcp sink null\nzz 2/tcp\n",
     {"-K2", "sink", "db"},
     "",
     0,
     "discard 9/tcp sink null\n",
     ""},
    {"-K2 matching nothing", "a x\nb x y\n", {"-K2", "x", "db"}, "", 0, "", ""},
    {"-K2 on a line ending in blanks", "a x   \n", {"-K2", "x", "db"}, "", 0, "", ""},
    {"-K2", "a x y\nb y x\nd z y\n", {"-K2", "y", "db"}, "", 0, "a x y\nd z y\n", ""},
    {"-K3x is field 3", "a b c d\nb c d e\n", {"-K3x", "d", "db"}, "", 0, "a b c d\n", ""},
    {"-D1 deletes exact fields",
     "a x y\nb y x\nc x\nd xx y\n",
     {"-D1", "x", "db"},
     "",
     0,
     "",
     "",
     false,
     {"db"},
     "b y x\nd xx y\n"},
    {"-D1 over duplicates",
     "a x\na y\na x\nb x\n",
     {"-D1", "x", "db"},
     "",
     0,
     "",
     "",
     false,
     {"db"},
     "a y\n"},
    {"-D2 passes over short lines",
     "aa one two\nbb one two\ncc x\ndd one two\n",
     {"-D2", "two", "db"},
     "",
     0,
     "",
     "",
     false,
     {"db"},
     "cc x\n"},
    {"-D2 matching nothing",
     "a x\nb x y\n",
     {"-D2", "x", "db"},
     "",
     0,
     "",
     "",
     false,
     {"db"},
     "a x\nb x y\n"},
    {"field scans skip hidden records", " h\tx\na x\n", {"-K1", "x", "db"}, "", 0, "a x\n", ""},

    // Prefix.
    {"-k", "ab 1\nabc 2\nac 3\nb 4\n", {"-k", "ab", "db"}, "", 0, "ab 1\nabc 2\n", ""},
    {"-k with -L", "ab 1\nabc 2\nab 5\nac 3\n", {"-k", "ab", "-L", "db"}, "", 0, "ab\nabc\n", ""},
    {"-k with -L2",
     "ab 1\nabc 2\nac 3\n",
     {"-L2", "-k", "ab", "db"},
     "",
     0,
     "ab ab 1\nabc abc 2\n",
     ""},
    {"-k is ignored with -K", "ab 1\nac 3\n", {"-k", "ab", "-K", "ac", "db"}, "", 0, "ac 3\n", ""},
    {"-k matching nothing", "ab 1\n", {"-k", "b", "db"}, "", 0, "", ""},
    {"-k with an empty prefix",
     "ab 1\n",
     {"-k", "", "db"},
     "",
     1,
     "",
     "zelkov: dbop_first failed.\n"},
    {"a later -k wins", "ab 1\nb 2\n", {"-k", "a", "-k", "b", "db"}, "", 0, "b 2\n", ""},

    // Hidden records.
    {"hidden record in sequential read", " h 1\na 2\n", {"db"}, "", 0, "a 2\n", ""},
    {"hidden record under -L", " h 1\na 2\n", {"-L", "db"}, "", 0, "a\n", ""},
    {"hidden record under -L2", " h 1\na 2\n", {"-L2", "db"}, "", 0, "a a 2\n", ""},
    {"hidden record under -K", " h 1\na 2\n", {"-K", " h", "db"}, "", 0, " h 1\n", ""},
    {"hidden record under -D",
     " h 1\na 2\n",
     {"-D", " h", "db"},
     "",
     0,
     "",
     "",
     false,
     {"-K", " h", "db"},
     ""},

    // Command-line forms that reach a database.
    {"-K -L takes -L as the key", "-L x\n", {"-K", "-L", "db"}, "", 0, "-L x\n", ""},
    {"arguments after the name are ignored",
     "a 1\n",
     {"-L", "db", "-Z", "--bogus"},
     "",
     0,
     "a\n",
     ""},
    {"-k ignored with -A",
     "a 1\n",
     {"-A", "-k", "x", "db"},
     "b 2\n",
     0,
     "",
     "",
     false,
     {"db"},
     "a 1\nb 2\n"},
};

// A gtest parameter prints as its case's name.
void PrintTo(const cli_case &c, std::ostream *os) { *os << '"' << c.name << '"'; }

// The test name of a case: the letters and digits of its name, every other run
// of characters one underscore.
string case_test_name(const testing::TestParamInfo<cli_case> &info) {
    // The name is built from the case name. For example, "-K1 trims its key" becomes
    // "K1_trims_its_key": the leading '-' is dropped while the name is still empty, and each blank
    // becomes one underscore.
    string name;
    for (const char *p = info.param.name; *p != '\0'; ++p) {
        // std::isalnum needs a value that fits in unsigned char, so the char is cast before the
        // call.
        if (std::isalnum(static_cast<unsigned char>(*p)))
            name += *p;
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    // Trailing underscores were trimmed above. A name with no letters or digits at all falls back
    // to case_ followed by its index, so the test name is never empty.
    return name.empty() ? "case_" + std::to_string(info.index) : name;
}

// Each case of the table in a fresh directory of its own.
class CliCase : public Cli, public testing::WithParamInterface<cli_case> {};

// A test runs in three steps: the optional setup database, then the main run checked on status,
// output and error output, then the optional second run that shows the database afterwards.
TEST_P(CliCase, Run) {
    const cli_case &c = GetParam();
    // If setup fails, the failure is recorded inside create, but the main run still goes ahead.
    if (c.setup != nullptr) create(c.setup);
    child_result r = run(c.args, c.input);
    // r.ending() is streamed into the failure message only when the status differs from the
    // expected one.
    EXPECT_EQ(r.exit_code(), c.status) << r.ending();
    // The ternary applies sorted_lines to both sides only for unordered rows. This lets records of
    // one key appear in either order.
    EXPECT_EQ(c.unordered ? sorted_lines(r.out) : r.out, c.unordered ? sorted_lines(c.out) : c.out);
    EXPECT_EQ(r.err, c.err);
    if (!c.after_args.empty()) {
        // The second run gets no input, and its error output is not checked.
        child_result after = run(c.after_args);
        EXPECT_EQ(after.exit_code(), 0) << after.ending();
        EXPECT_EQ(after.out, c.after_out);
    }
}

// Each element of cases becomes one parameterised test, named by case_test_name.
INSTANTIATE_TEST_SUITE_P(Table, CliCase, testing::ValuesIn(cases), case_test_name);

// With no arguments, the program reads the database named "btree". The records were given as b
// then a, but they come out in key order.
TEST_F(Cli, NoArgumentsReadsBtree) {
    create("b 2\na 1\n", "btree");
    child_result r = run({});
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.out, "a 1\nb 2\n");
    EXPECT_EQ(r.err, "");
}

// Results that never reached standard output are a failure, not a complete run.
TEST_F(Cli, OutputThatCannotBeWrittenFails) {
    create("k v\n");
    // The same check is made for three read modes: -K, the sequential read, and -L2.
    for (const string &args : {string("-K k db"), string("db"), string("-L2 db")}) {
        // A shell runs the binary with its standard output redirected to /dev/full, where every
        // write fails. args is unquoted, so the shell splits it into words.
        child_result r = run_child(
            {"/bin/sh", "-c", string(zelkov_binary()) + " " + args + " > /dev/full"}, {}, options);
        EXPECT_EQ(r.exit_code(), 1) << args;
        EXPECT_EQ(r.err, "zelkov: cannot write to standard output.\n") << args;
    }
}

// Standard streams that are closed, a directory, or a full disk. A closed
// descriptor is taken by no file of the run, so an error message never lands
// in the database, and a closed or unreadable input is an error, never an
// empty input. Each row starts from the database "db" holding "old 1".
struct stream_case {
    // Each stream row picks a program and arguments, then the shell redirections that close or
    // replace its standard streams.
    const char *name;
    const char *program;  // "zelkov" or "zelkov-admin"
    const char *args;     // to the shell, unquoted
    // "<&-" closes standard input, ">&-" closes standard output, "2>&-" closes standard error, and
    // "< /" or "< ." makes standard input a directory.
    const char *redirections;
    string input;
    int status;
    string err;
    // The default is the unchanged database, and it also switches on the byte-for-byte check in
    // StandardStreams.
    string after = "old 1\n";  // the sequential read of db afterwards
};

// Rows that close error output expect an empty err, since nothing can reach the pipe. The "-A,
// error output closed" row expects "new 2" before "old 1" because the sequential read is in key
// order.
const stream_case stream_cases[] = {
    {"-A, input closed", "zelkov", "-A db", "<&-", "", 1, "zelkov: cannot read standard input.\n"},
    {"-C, input closed", "zelkov", "-C db", "<&-", "", 1, "zelkov: cannot read standard input.\n"},
    {"-A, input a directory", "zelkov", "-A db", "< /", "", 1,
     "zelkov: cannot read standard input.\n"},
    {"-C, input a directory", "zelkov", "-C db", "< .", "", 1,
     "zelkov: cannot read standard input.\n"},
    {"-A, all three closed", "zelkov", "-A db", "<&- >&- 2>&-", "", 1, ""},
    {"-A, a bad line, error output closed", "zelkov", "-A db", "2>&-", "new 2\nbad\n", 1, ""},
    {"-C, a bad line, error output closed", "zelkov", "-C db", "2>&-", "bad\n", 1, ""},
    {"-A, error output closed", "zelkov", "-A db", "2>&-", "new 2\n", 0, "", "new 2\nold 1\n"},
    {"-C, output and error output closed", "zelkov", "-C db", ">&- 2>&-", "new 2\n", 0, "",
     "new 2\n"},
    {"-K, output closed", "zelkov", "-K old db", ">&-", "", 1,
     "zelkov: cannot write to standard output.\n"},
    {"--help to a full disk", "zelkov", "--help", "> /dev/full", "", 1,
     "zelkov: cannot write to standard output.\n"},
    {"--version to a full disk", "zelkov", "--version", "> /dev/full", "", 1,
     "zelkov: cannot write to standard output.\n"},
    {"load, input closed", "zelkov-admin", "load db", "<&-", "", 1,
     "zelkov-admin: cannot read standard input.\n"},
    {"load, input a directory", "zelkov-admin", "load db", "< .", "", 1,
     "zelkov-admin: cannot read standard input.\n"},
    {"dump, output closed", "zelkov-admin", "dump db", ">&-", "", 1,
     "zelkov-admin: cannot write to standard output.\n"},
    {"admin --help to a full disk", "zelkov-admin", "--help", "> /dev/full", "", 1,
     "zelkov-admin: cannot write to standard output.\n"},
    {"admin --version to a full disk", "zelkov-admin", "--version", "> /dev/full", "", 1,
     "zelkov-admin: cannot write to standard output.\n"},
};

TEST_F(Cli, StandardStreams) {
    for (const stream_case &c : stream_cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from a fresh "old 1" database; the -C run inside create replaces
        // whatever the previous row left behind. Its bytes are saved before the row runs.
        create("old 1\n");
        const string before = file_bytes("db");
        // The program name picks between zelkov_binary() and the ZELKOV_ADMIN_BINARY path.
        const string binary = string(c.program) == "zelkov" ? zelkov_binary() : ZELKOV_ADMIN_BINARY;
        // exec makes the binary replace the shell. The status and the closed or redirected streams
        // are then those of the binary itself, not of a wrapping shell.
        child_result r =
            run_child({"/bin/sh", "-c", "exec " + binary + " " + c.args + " " + c.redirections},
                      c.input, options);
        EXPECT_EQ(r.exit_code(), c.status) << r.ending();
        EXPECT_EQ(r.err, c.err);
        child_result after = run({"db"});
        EXPECT_EQ(after.out, c.after);
        if (c.after == "old 1\n") {
            // When the row expects no change, the file must be identical byte for byte, not only
            // read back the same. EXPECT_TRUE keeps the raw bytes out of the failure message.
            EXPECT_TRUE(file_bytes("db") == before);
        }
        // The directory must hold exactly db and db-wal afterwards, so the run made no other file
        // in it.
        EXPECT_EQ(names(), (strings{"db", "db-wal"}));
    }
}

TEST_F(Cli, AppendToMissingFileCreatesNothing) {
    // -A on a name that does not exist must fail, and the check below requires that it leaves no
    // file behind.
    child_result r = run({"-A", "db"}, "k v\n");
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_FALSE(exists("db"));
}

TEST_F(Cli, CreateReplacesAnExistingFileAndSetsPermission) {
    // The file starts as plain text with mode 0600. The -C in create must replace it with a
    // database that the read below can open.
    std::ofstream(dir + "/db") << "some old text that is not a database\n";
    ASSERT_EQ(chmod((dir + "/db").c_str(), 0600), 0);
    create("k v\n");
    // After -C the mode is 0644, whatever the replaced file had.
    EXPECT_EQ(mode_of("db"), 0644u);
    child_result r = run({"db"});
    EXPECT_EQ(r.out, "k v\n");
    // A second create replaces the database itself.
    create("j w\n");
    EXPECT_EQ(run({"db"}).out, "j w\n");
    // Append and delete leave the permission alone.
    ASSERT_EQ(chmod((dir + "/db").c_str(), 0640), 0);
    EXPECT_EQ(run({"-A", "db"}, "a b\n").exit_code(), 0);
    EXPECT_EQ(run({"-D", "a", "db"}).exit_code(), 0);
    EXPECT_EQ(mode_of("db"), 0640u);
}

TEST_F(Cli, DuplicatesUnderL2ShowOneRecordOfTheKey) {
    create("k 1\nk 2\nm 3\n");
    child_result r = run({"-L2", "db"});
    EXPECT_EQ(r.exit_code(), 0);
    // -L2 prints one record per key. For the duplicated key k, either of its two records is
    // accepted.
    EXPECT_TRUE(r.out == "k k 1\nm m 3\n" || r.out == "k k 2\nm m 3\n") << r.out;
}

// Writes past a small file-size limit fail with EFBIG (SIGXFSZ ignored): the
// run must end with a fatal message, never with status 0.
TEST_F(Cli, FileSizeLimitDuringCreate) {
    child_options limited = options;
    // With SIGXFSZ ignored, a write past the limit returns EFBIG instead of killing the child, so
    // the program's own handling of the failed write is what gets tested.
    limited.ignore_sigxfsz = true;
    // 20,000 records overflow the buffer pool: writes fail while storing.
    // 2,000 records stay in the pool: every write happens at the close.
    for (int count : {20000, 2000}) {
        SCOPED_TRACE(count);
        string lines;
        for (int i = 0; i < count; i++)
            lines +=
                "key" + std::to_string(i) + " some data for record " + std::to_string(i) + "\n";
        // The 2,000-record input is far over its limit. A line such as "key1999 some data for
        // record 1999\n" is 34 bytes, so the input is roughly 66,000 bytes against 16 KiB.
        limited.file_size_limit = count == 20000 ? 64 * 1024 : 16 * 1024;
        child_result r = run_zelkov({"-C", "db"}, lines, limited);
        EXPECT_EQ(r.exit_code(), 1);
        EXPECT_EQ(r.err, "zelkov: cannot write to database.\n");
    }
    child_result r;
    // A small create under the same limit works.
    r = run_zelkov({"-C", "small"}, "a 1\nb 2\n", limited);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
}

// ---------------------------------------------------------------------------
// A larger run checked against a simple model: 200,000 generated records with
// duplicate keys, hidden records, keys of every length up to 300 and some lines
// of a few KiB, loaded with -C, extended with -A, then thinned with -D by key and
// by field. After each step the sequential read, -L, -L2 and -K of sampled keys
// must agree with the model. The order of records of one key is the tree's, so
// records are compared sorted within each key.

struct record {
    // key is the first word of line, and field1 is its second word, of the form "g" followed by 0
    // to 49. field1 is what the model uses to predict -D1.
    string key;
    string line;
    string field1;
};

// The generator is driven only by its seed, so the same seed always yields the same sequence of
// records.
class record_generator {
  public:
    explicit record_generator(uint32_t seed) : random_(seed) {}

    // About one record in 100 gets a hidden key: a blank followed by 1 to 8 letters. Otherwise,
    // once visible keys exist, one in 5 reuses an earlier key to make a duplicate. The rest get a
    // new key.
    record next(int i) {
        record r;
        if (chance(100)) {
            r.key = " " + word(1, 8);
        } else if (!keys_.empty() && chance(5)) {
            r.key = keys_[pick(keys_.size())];
        } else {
            // Every 40th index cycles the length through 1 to 300. For example, i=0 gives 1, i=40
            // gives 2, i=11960 gives 300, and i=12000 gives 1 again. All other new keys are 2 to
            // 12 bytes long.
            size_t length = i % 40 == 0 ? 1 + (i / 40) % 300 : 2 + pick(11);
            while (r.key.size() < length) {
                // The two-byte sequence is added only when both bytes fit, so the key never grows
                // past length.
                if (r.key.size() + 2 <= length && chance(50))
                    r.key += "\xc3\xa9";
                else
                    r.key += alphabet[pick(sizeof alphabet - 1)];
            }
            // Only newly made visible keys are kept, so reuse never duplicates a hidden key.
            keys_.push_back(r.key);
        }
        r.field1 = "g" + std::to_string(pick(50));
        // Every line has at least three fields: the key, field1, and a word of 1 to 10 letters.
        r.line = r.key + " " + r.field1 + " " + word(1, 10);
        // About one line in 100 gets a run of 1000 to 3999 'p' bytes, which makes a line of a few
        // KiB. The others get 0 to 4 more words, each after one or two blanks.
        if (chance(100)) {
            r.line += " " + string(1000 + pick(3000), 'p');
        } else {
            size_t words = pick(5);
            for (size_t w = 0; w < words; w++) r.line += string(1 + pick(2), ' ') + word(1, 8);
        }
        return r;
    }

  private:
    // sizeof includes the terminating NUL, which is why callers use sizeof alphabet - 1, which is
    // 36.
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // pick(n) returns a uniform value from 0 to n-1, so n must be at least 1.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
    bool chance(size_t one_in) { return pick(one_in) == 0; }
    string word(size_t min, size_t max) {
        string w;
        size_t length = min + pick(max - min + 1);
        // pick(26) draws only from the first 26 characters, the letters.
        for (size_t k = 0; k < length; k++) w += alphabet[pick(26)];
        return w;
    }

    std::mt19937 random_;
    strings keys_;
};

// The model: every record by key; std::string orders bytes as unsigned values,
// the shorter first, as the tree does.
using model = std::multimap<string, string>;

string key_of_line(const string &line) {
    // The search starts at position 1, so the leading blank of a hidden key stays in it. For
    // example, " h 1" gives " h". If no white space is found, the whole line is the key.
    size_t end = line.find_first_of(" \t\n\v\f\r", 1);
    return line.substr(0, end);
}

// Lines sorted by (key, line), after checking their keys never go down.
strings canonical(const strings &lines) {
    for (size_t i = 1; i < lines.size(); i++)
        if (key_of_line(lines[i]) < key_of_line(lines[i - 1])) {
            ADD_FAILURE() << "out of key order at line " << i;
            break;
        }
    std::vector<std::pair<string, string>> keyed;
    for (const string &l : lines) keyed.emplace_back(key_of_line(l), l);
    std::sort(keyed.begin(), keyed.end());
    strings out;
    for (auto &k : keyed) out.push_back(k.second);
    return out;
}

class CliModel : public Cli {
  protected:
    // The multimap is iterated in key order. Visible lines and the distinct visible keys are
    // therefore collected in the order the program should print them.
    void check_against(const model &m, const strings &sample_keys) {
        strings visible;
        strings keys;
        for (const auto &[key, line] : m)
            if (key[0] != ' ') {
                visible.push_back(line);
                if (keys.empty() || keys.back() != key) keys.push_back(key);
            }

        child_result all = run({"db"});
        ASSERT_EQ(all.exit_code(), 0) << all.ending();
        // The sequential read is compared after canonical, so records of one key may come in
        // either order.
        EXPECT_EQ(canonical(split_lines(all.out)), canonical(visible)) << "sequential read";

        child_result listed = run({"-L", "db"});
        ASSERT_EQ(listed.exit_code(), 0) << listed.ending();
        // -L must list each visible key once, in order, and nothing else.
        EXPECT_EQ(split_lines(listed.out), keys) << "-L";

        child_result pairs = run({"-L2", "db"});
        ASSERT_EQ(pairs.exit_code(), 0) << pairs.ending();
        strings pair_lines = split_lines(pairs.out);
        ASSERT_EQ(pair_lines.size(), keys.size()) << "-L2";
        for (size_t i = 0; i < keys.size(); i++) {
            const string &key = keys[i];
            // Each -L2 line must start with its key and a blank. The rest must be one whole stored
            // line of that key, any of them.
            ASSERT_EQ(pair_lines[i].compare(0, key.size() + 1, key + " "), 0) << pair_lines[i];
            string data = pair_lines[i].substr(key.size() + 1);
            auto [from, to] = m.equal_range(key);
            bool found = std::any_of(from, to, [&](const auto &r) { return r.second == data; });
            EXPECT_TRUE(found) << "-L2 data of " << key;
        }

        for (const string &key : sample_keys) {
            child_result r = run({"-K", key, "db"});
            ASSERT_EQ(r.exit_code(), 0) << r.ending();
            strings got = split_lines(r.out);
            // A sampled key may have no records, for example an absent key or one not loaded yet.
            // Its expected list is then empty.
            auto [from, to] = m.equal_range(key);
            strings expected;
            for (auto it = from; it != to; ++it) expected.push_back(it->second);
            if (key[0] == ' ' && !expected.empty()) {
                // A hidden key yields its first record only; the rest are
                // passed over as hidden.
                ASSERT_EQ(got.size(), 1u) << "-K '" << key << "'";
                EXPECT_NE(std::find(expected.begin(), expected.end(), got[0]), expected.end());
            } else {
                // For visible keys, the order within the key does not matter, so both lists are
                // sorted before comparison.
                std::sort(got.begin(), got.end());
                std::sort(expected.begin(), expected.end());
                EXPECT_EQ(got, expected) << "-K '" << key << "'";
            }
        }
    }
};

// The model follows every step exactly: -C with the first 150,000 records, -A with the other
// 50,000, then -D by key and -D1 by field. check_against is run after each stage.
TEST_F(CliModel, LoadAppendDeleteAgainstModel) {
    const uint32_t seed = 20240611;
    const int total = 200000;
    const int created = 150000;
    SCOPED_TRACE("seed " + std::to_string(seed));
    record_generator generator(seed);
    std::vector<record> records;
    // All records are generated up front, so sampling can pick keys that are not loaded yet or
    // that will be deleted.
    for (int i = 0; i < total; i++) records.push_back(generator.next(i));

    // Sampling uses its own generator seeded differently, so drawing samples never changes the
    // records.
    std::mt19937 sampler(seed + 1);
    auto sample_keys = [&](size_t n) {
        strings keys;
        for (size_t k = 0; k < n; k++) keys.push_back(records[sampler() % records.size()].key);
        // Each sample also includes a key that is not expected to exist and a 300-byte key, to
        // cover a miss and the longest accepted key.
        keys.push_back("absent-key");
        keys.push_back(string(300, 'z'));
        return keys;
    };

    model m;
    string input;
    for (int i = 0; i < created; i++) {
        input += records[i].line + "\n";
        // emplace keeps every record, so duplicate keys stay as separate entries in the multimap.
        m.emplace(records[i].key, records[i].line);
    }
    child_result r = run({"-C", "db"}, input);
    ASSERT_EQ(r.exit_code(), 0) << r.ending();
    check_against(m, sample_keys(20));

    input.clear();
    for (int i = created; i < total; i++) {
        input += records[i].line + "\n";
        m.emplace(records[i].key, records[i].line);
    }
    r = run({"-A", "db"}, input);
    ASSERT_EQ(r.exit_code(), 0) << r.ending();
    check_against(m, sample_keys(20));

    strings deleted = sample_keys(40);
    for (const string &key : deleted) {
        r = run({"-D", key, "db"});
        ASSERT_EQ(r.exit_code(), 0) << r.ending();
        // -D removes every record of the key, and erase by key does the same in the model.
        m.erase(key);
    }
    for (const char *group : {"g7", "g13"}) {
        r = run({"-D1", group, "db"});
        ASSERT_EQ(r.exit_code(), 0) << r.ending();
        // Field scans pass over hidden records.
        string field = string(" ") + group + " ";
        for (auto it = m.begin(); it != m.end();) {
            // Every line starts with its key, so its second field begins exactly at key.size().
            // Hidden records are skipped, to match the program.
            bool match = it->first[0] != ' ' &&
                         it->second.compare(it->first.size(), field.size(), field) == 0;
            it = match ? m.erase(it) : std::next(it);
        }
    }
    // The last check includes the deleted keys, which -K must now report as having no records,
    // along with fresh samples.
    strings checked = deleted;
    strings more = sample_keys(20);
    checked.insert(checked.end(), more.begin(), more.end());
    check_against(m, checked);
}

}  // namespace
