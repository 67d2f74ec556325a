// Every example of the manual pages and the README runs and does what its text
// says. The examples are read from the documents themselves: one added or
// changed there fails here until its row below says what it must do.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/lines.h"
#include "tests/support/scratch_dir.h"

namespace {

using std::string;
using strings = std::vector<string>;

// How an output is compared with the expected text.
enum class match {
    exact,
    any_order,  // the same lines in any order: records of equal keys, listings
    search,     // the expected text is a regular expression found in the output
};

struct example {
    const char *command;  // as the document gives it, without its comment
    string out{};
    match how = match::exact;
    bool quiet = true;             // nothing on standard error
    const char *before = nullptr;  // a shell command run first: the state the text assumes
    // A shell command that shows what the example did, and its expected output.
    const char *after = nullptr;
    string after_out{};  // in any order
};

struct document {
    const char *name;  // the test's name
    const char *path;  // from the source directory
    // Files in the directory where the examples run, made before the first.
    std::vector<std::pair<string, string>> files;
    std::vector<example> examples;  // in the order the document gives them
};

void PrintTo(const document &doc, std::ostream *os) { *os << doc.path; }

// The file the manual pages' examples read: a name, the key, then a year and
// a status; `extra` more people follow, the first half of them retired.
string people(int extra) {
    string text =
        "smith 1962 retired\nsmithers 1980 active\njones 1955 retired\n"
        "brown 1990 active\nsmith 1971 active\n";
    char line[64];
    for (int i = 0; i < extra; i++) {
        std::snprintf(line, sizeof line, "p%d %d %s\n", 10000 + i, 1940 + i % 60,
                      i < extra / 2 ? "retired" : "active");
        text += line;
    }
    return text;
}

const string admin_people = people(3000);

const document documents[] = {
    {"README",
     "README.md",
     {},
     {
         {.command = "printf 'apple red fruit\\nbanana yellow fruit\\napple green fruit\\n' | "
                     "zelkov -C fruit.db"},
         {.command = "zelkov -K apple fruit.db",
          .out = "apple red fruit\napple green fruit\n",
          .how = match::any_order},
         {.command = "zelkov -K1 yellow fruit.db", .out = "banana yellow fruit\n"},
         {.command = "zelkov -L fruit.db", .out = "apple\nbanana\n"},
         {.command = "printf 'cherry red fruit\\n' | zelkov -A fruit.db",
          .after = "zelkov fruit.db",
          .after_out =
              "apple red fruit\napple green fruit\nbanana yellow fruit\ncherry red fruit\n"},
         {.command = "zelkov -D1 red fruit.db",
          .after = "zelkov fruit.db",
          .after_out = "apple green fruit\nbanana yellow fruit\n"},
         {.command = "zelkov -k b fruit.db", .out = "banana yellow fruit\n"},
     }},
    {"zelkov_1",
     "man/zelkov.1",
     {{"people.txt", people(0)}},
     {
         {.command = "zelkov -C people.db < people.txt",
          .after = "zelkov people.db",
          .after_out = people(0)},
         {.command = "zelkov -K smith people.db",
          .out = "smith 1962 retired\nsmith 1971 active\n",
          .how = match::any_order},
         {.command = "zelkov -L people.db", .out = "brown\njones\nsmith\nsmithers\n"},
         {.command = "printf 'jones 1970 active\\n' | zelkov -A people.db",
          .after = "zelkov -K jones people.db",
          .after_out = "jones 1955 retired\njones 1970 active\n"},
         {.command = "zelkov -D2 retired people.db",
          .after = "zelkov people.db",
          .after_out = "brown 1990 active\njones 1970 active\nsmith 1971 active\n"
                       "smithers 1980 active\n"},
         {.command = "ZELKOV_LOCK_TIMEOUT=10 zelkov -k sm people.db",
          .out = "smith 1971 active\nsmithers 1980 active\n"},
     }},
    {"zelkov_admin_1",
     "man/zelkov-admin.1",
     {{"people.txt", admin_people}},
     {
         {.command = "zelkov-admin check people.db",
          .out = "^ok: 3005 records, [0-9]+ pages, depth [0-9]+\n$",
          .how = match::search,
          .before = "zelkov -C people.db < people.txt"},
         {.command = "zelkov-admin stat people.db",
          .out = "(^|\n)records: 3005\n",
          .how = match::search},
         {.command = "zelkov-admin dump people.db | zelkov-admin load copy.db",
          .after = "zelkov-admin dump copy.db",
          .after_out = admin_people},
         {.command = "zelkov-admin load --unsorted people.db < people.txt",
          .after = "zelkov-admin dump people.db",
          .after_out = admin_people},
         {.command = "zelkov-admin salvage people.db people.saved.db",
          .out = "",
          .quiet = false,
          .after = "zelkov-admin dump people.saved.db",
          .after_out = admin_people},
         {.command = "zelkov-admin check people.saved.db",
          .out = "^ok: 3005 records, ",
          .how = match::search},
         // Deleting a run of keys leaves free pages; compact takes them back.
         {.command = "zelkov-admin compact people.db",
          .before =
              "zelkov -D2 retired people.db && "
              "zelkov-admin stat people.db | grep -v '^free pages: 0$' | grep '^free pages: '",
          .after = "zelkov-admin stat people.db | grep -e '^records: ' -e '^free pages: '",
          .after_out = "free pages: 0\nrecords: 1503\n"},
     }},
};

string trimmed(const string &s) {
    const size_t from = s.find_first_not_of(" \t");
    if (from == string::npos) return "";
    return s.substr(from, s.find_last_not_of(" \t") - from + 1);
}

// A roff line as it reads on the page (the escapes the examples use).
string unescaped(const string &line) {
    static const std::pair<const char *, const char *> escapes[] = {
        {"\\-", "-"}, {"\\(aq", "'"}, {"\\(dq", "\""}, {"\\e", "\\"}};
    string out = line;
    for (const auto &[from, to] : escapes)
        for (size_t at = 0; (at = out.find(from, at)) != string::npos; at += strlen(to))
            out.replace(at, strlen(from), to);
    return out;
}

// The lines of the EXAMPLES section's no-fill blocks of a manual page.
strings man_examples(const string &page) {
    strings out;
    bool in_section = false, in_block = false;
    for (const string &line : split_lines(page)) {
        if (line.rfind(".SH", 0) == 0) in_section = line == ".SH EXAMPLES";
        if (!in_section) continue;
        if (line == ".nf" || line == ".fi")
            in_block = line == ".nf";
        else if (in_block)
            out.push_back(unescaped(line));
    }
    return out;
}

// True when a stage of the pipeline `command` runs zelkov or zelkov-admin.
bool runs_a_program(const string &command) {
    for (const string &stage : split_lines(std::regex_replace(command, std::regex("\\|"), "\n"))) {
        // The first word after any NAME=value settings.
        std::smatch m;
        const string s = trimmed(stage);
        if (std::regex_search(s, m, std::regex("^([A-Za-z_]+=\\S*\\s+)*(\\S+)")) &&
            (m[2] == "zelkov" || m[2] == "zelkov-admin"))
            return true;
    }
    return false;
}

// The commands of the README's shell blocks that run the programs, each
// without its comment.
strings readme_examples(const string &readme) {
    strings out;
    bool in_block = false;
    for (const string &line : split_lines(readme)) {
        if (line.rfind("```", 0) == 0) {
            in_block = !in_block && line == "```sh";
            continue;
        }
        if (!in_block) continue;
        const string command = trimmed(line.substr(0, line.find(" #")));
        if (runs_a_program(command)) out.push_back(command);
    }
    return out;
}

bool matches(const string &got, const string &expected, match how) {
    switch (how) {
        case match::exact: return got == expected;
        case match::any_order: return sorted_lines(got) == sorted_lines(expected);
        case match::search: return std::regex_search(got, std::regex(expected));
    }
    return false;
}

class DocExamples : public testing::TestWithParam<document> {
  protected:
    // Runs `command` with sh in the scratch directory, the built programs
    // first on the PATH.
    child_result shell(const string &command) {
        const string bin = std::filesystem::path(zelkov_binary()).parent_path();
        child_options options;
        options.working_dir = dir.path;
        return run_child({"/bin/sh", "-c", "PATH='" + bin + "':\"$PATH\"; " + command}, {},
                         options);
    }

    scratch_dir dir;
};

TEST_P(DocExamples, EachDoesWhatItsTextSays) {
    const document &doc = GetParam();
    const string path = doc.path;
    const string text = file_text(string(ZELKOV_SOURCE_DIR) + "/" + path);
    ASSERT_FALSE(text.empty()) << path;
    strings commands;
    for (const example &e : doc.examples) commands.push_back(e.command);
    const bool manual_page = path.ends_with(".1");
    ASSERT_EQ(manual_page ? man_examples(text) : readme_examples(text), commands)
        << "the examples of " << doc.path << " and this test's rows differ";

    for (const auto &[name, contents] : doc.files) std::ofstream(dir.file(name)) << contents;
    for (const example &e : doc.examples) {
        SCOPED_TRACE(e.command);
        if (e.before != nullptr) {
            child_result r = shell(e.before);
            ASSERT_EQ(r.exit_code(), 0) << e.before << ": " << r.ending();
        }
        child_result r = shell(e.command);
        EXPECT_EQ(r.exit_code(), 0) << r.ending();
        EXPECT_TRUE(matches(r.out, e.out, e.how)) << "output:\n" << r.out << "expected:\n" << e.out;
        if (e.quiet) {
            EXPECT_EQ(r.err, "");
        }
        if (e.after != nullptr) {
            child_result shown = shell(e.after);
            EXPECT_EQ(shown.exit_code(), 0) << e.after << ": " << shown.ending();
            EXPECT_TRUE(matches(shown.out, e.after_out, match::any_order))
                << e.after << " printed:\n"
                << shown.out << "expected:\n"
                << e.after_out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Documents, DocExamples, testing::ValuesIn(documents),
                         [](const testing::TestParamInfo<document> &info) {
                             return string(info.param.name);
                         });

}  // namespace
