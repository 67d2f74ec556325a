// The companion program end to end: zelkov-admin and zelkov run as child
// processes on files in a scratch directory. check over a table of files
// damaged page by page; stat of a file whose every figure is known; dump and
// load round trips; compact against every zelkov command; the errors of load;
// the command line; the progress line on a terminal and nowhere else.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "btree/btree_int.h"
#include "mpool/mpool_int.h"
#include "tests/support/child_process.h"
#include "tests/support/committed_log.h"
#include "tests/support/lines.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/page_image.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tree_pages.h"
#include "util/program.h"

namespace {

using std::string;
using strings = std::vector<string>;

const char *admin_binary() { return ZELKOV_ADMIN_BINARY; }

class Admin : public testing::Test {
  protected:
    void SetUp() override { options.working_dir = dir; }

    // zelkov-admin with `args`, optionally under environment settings
    // ("NAME=value", through env(1)).
    child_result admin(const strings &args, const string &input = {}, const strings &env = {}) {
        strings argv;
        if (!env.empty()) {
            argv.push_back("/usr/bin/env");
            argv.insert(argv.end(), env.begin(), env.end());
        }
        argv.push_back(admin_binary());
        argv.insert(argv.end(), args.begin(), args.end());
        return run_child(argv, input, options);
    }
    child_result zelkov(const strings &args, const string &input = {}) {
        return run_zelkov(args, input, options);
    }
    // zelkov-admin as an ordinary user (tests/support/ordinary_user.h).
    child_result admin_unprivileged(const strings &args, const string &input = {}) {
        strings argv{admin_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        return built_programs_user().run(argv, input, options);
    }
    // Runs zelkov-admin or zelkov and expects status 0 and nothing on stderr.
    string ok_admin(const strings &args, const string &input = {}) {
        child_result r = admin(args, input);
        EXPECT_EQ(r.exit_code(), 0) << r.ending();
        EXPECT_EQ(r.err, "");
        return r.out;
    }
    string ok_zelkov(const strings &args, const string &input = {}) {
        child_result r = zelkov(args, input);
        EXPECT_EQ(r.exit_code(), 0) << r.ending();
        EXPECT_EQ(r.err, "");
        return r.out;
    }
    string path(const string &name) const { return dir + "/" + name; }
    mode_t mode_of(const string &name) const {
        struct stat st;
        EXPECT_EQ(stat(path(name).c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    // Names in the directory, sorted: nothing may be left behind.
    strings listing() const {
        strings names;
        for (const auto &e : std::filesystem::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    scratch_dir scratch;
    string dir = scratch.path;
    child_options options;
};

// ---------------------------------------------------------------------------
// A multi-level database made by zelkov: 600 records whose keys share a long
// prefix (so separators are long and internal pages hold few), every 50th
// with a line of 2500 bytes on an overflow chain, every 7th with a tab, 20
// hidden records; one big record deleted, so one page is free.

string long_key(int i) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04d", i);
    return "key" + string(200, 'x') + digits;
}

string multi_level_input() {
    string lines;
    for (int i = 0; i < 600; i++)
        lines += long_key(i) + (i % 7 != 0 ? " " : "\t") +
                 (i % 50 != 0 ? string(50, 'd') : string(2500, 'o')) + "\n";
    for (int i = 0; i < 20; i++) lines += " h" + std::to_string(100 + i) + " hidden\n";
    return lines;
}

// Where the pages of a database are: the tree level by level (root first),
// the first pages of the data chains, the free list.
struct page_map {
    uint32_t page_size = 0;
    uint32_t pages = 0;
    std::vector<std::vector<uint32_t>> levels;
    std::vector<uint32_t> chains;
    std::vector<uint32_t> free_list;
    // For each leaf, left to right: for each record, the highest page it
    // needs (its leaf, or the last page of a chain of its).
    std::vector<std::vector<uint32_t>> leaf_reach;
    uint32_t leaf(size_t i) const { return levels.back().at(i); }
    uint32_t inner(size_t i) const { return levels.at(levels.size() - 2).at(i); }
};

page_map map_pages(const string &path) {
    page_map m;
    db_handle *db = access_open(path.c_str(), O_RDONLY, 0, ACCESS_BTREE, nullptr);
    EXPECT_NE(db, nullptr) << std::strerror(errno);
    if (db == nullptr) return m;
    btree_state *t = tree_of(db);
    m.page_size = t->page_size;
    m.pages = mpool_page_count(t->pool);
    std::vector<uint32_t> level{ROOT_PGNO};
    for (;;) {
        m.levels.push_back(level);
        std::vector<uint32_t> below;
        for (uint32_t p : level) {
            std::vector<uint8_t> pg = tb_page(t, p);
            if (pg_is_leaf(pg.data())) m.leaf_reach.emplace_back();
            for (unsigned i = 0; i < pg_entry_count(pg.data()); i++) {
                const uint8_t *e = pg_entry(pg.data(), i);
                if (pg_is_leaf(pg.data())) {
                    uint32_t reach = p;
                    if (ent_flags(e) & ENTRY_BIGDATA) {
                        m.chains.push_back(oref_first_page(ent_data(e)));
                        for (uint32_t c = m.chains.back(); c != 0;
                             c = pg_next(tb_page(t, c).data()))
                            reach = std::max(reach, c);
                    }
                    m.leaf_reach.back().push_back(reach);
                } else {
                    below.push_back(ent_child(e));
                }
            }
        }
        if (below.empty()) break;
        level = below;
    }
    m.free_list = tb_free_list(t);
    EXPECT_EQ(db->close(db), 0);
    return m;
}

// A file's bytes, edited in host order (the order zelkov writes here).
struct file_image {
    page_bytes bytes;
    uint32_t page_size;

    uint8_t *page(uint32_t p) { return bytes.data() + size_t{p} * page_size; }
    uint8_t *entry(uint32_t p, unsigned i) { return pg_entry(page(p), i); }
};

struct check_case {
    const char *fault;
    // Damages the file; returns the page the line of the fault names.
    uint32_t (*damage)(file_image &f, const page_map &m);
    int status;
    const char *says;  // in the line "page N: ..." of that page
};

const check_case check_cases[] = {
    {"a sound file", [](file_image &, const page_map &) { return 0u; }, 0, ""},
    {"a key out of order in a page",
     [](file_image &f, const page_map &m) {
         ent_key(f.entry(m.leaf(3), 1))[203] = '9';
         return m.leaf(3);
     },
     1, "is not at most entry 2"},
    {"a key above the next separator",
     [](file_image &f, const page_map &m) {
         uint8_t *pg = f.page(m.leaf(3));
         ent_key(pg_entry(pg, pg_entry_count(pg) - 1))[203] = '9';
         return m.leaf(3);
     },
     1, "is above the next separator"},
    {"a leaf at the wrong depth",
     [](file_image &f, const page_map &m) {
         const uint32_t leaf = ent_child(f.entry(m.inner(1), 0));
         ent_set_child(f.entry(ROOT_PGNO, 1), leaf);
         return leaf;
     },
     1, "leaf at depth 1, other leaves at depth 2"},
    {"a page reached twice",
     [](file_image &f, const page_map &m) {
         ent_set_child(f.entry(m.inner(1), 1), m.leaf(0));
         return m.leaf(0);
     },
     1, "already part of the tree"},
    {"a next_page the next page disowns",
     [](file_image &f, const page_map &m) {
         pg_set_next(f.page(m.leaf(0)), m.leaf(2));
         return m.leaf(0);
     },
     1, "has prev_page"},
    {"a leaf chain cycle",
     [](file_image &f, const page_map &m) {
         pg_set_next(f.page(m.levels.back().back()), m.leaf(0));
         return m.levels.back().back();
     },
     1, "but it is the last page of its level"},
    {"a child pointing back at the root",
     [](file_image &f, const page_map &m) {
         ent_set_child(f.entry(m.inner(0), 1), ROOT_PGNO);
         return m.inner(0);
     },
     1, "entry 1 leads back to page 1, the root"},
    {"a child past the end of the file",
     [](file_image &f, const page_map &m) {
         ent_set_child(f.entry(m.inner(1), 2), 99999);
         return m.inner(1);
     },
     1, "entry 2 leads to page 99999, past the last page"},
    {"an overflow page of no known kind",
     [](file_image &f, const page_map &m) {
         pg_set_flags(f.page(m.chains.at(1)), 0);
         return m.chains.at(1);
     },
     1, "damaged page: flags 0x0 name no page kind"},
    {"a free-list cycle",
     [](file_image &f, const page_map &m) {
         pg_set_next(f.page(m.free_list.at(0)), m.free_list.at(0));
         return m.free_list.at(0);
     },
     1, "on the free list twice"},
    {"a free page that is also in the tree",
     [](file_image &f, const page_map &m) {
         pg_set_next(f.page(m.free_list.at(0)), m.leaf(5));
         return m.leaf(5);
     },
     1, "on the free list after page"},
    {"a damaged page header",
     [](file_image &f, const page_map &m) {
         pg_set_free_lower(f.page(m.leaf(4)), 21);
         return m.leaf(4);
     },
     1, "damaged page: free_lower 21 and free_upper"},
    {"a page with another page's number",
     [](file_image &f, const page_map &m) {
         pg_set_page_no(f.page(m.leaf(6)), m.leaf(7));
         return m.leaf(6);
     },
     1, "it says it is page"},
    {"a leaf of random bytes",
     [](file_image &f, const page_map &m) {
         std::mt19937 random(7);
         uint8_t *pg = f.page(m.leaf(8));
         for (uint32_t i = 0; i < f.page_size; i++) pg[i] = static_cast<uint8_t>(random());
         return m.leaf(8);
     },
     1, "damaged page"},
    {"a meta record of no database",
     [](file_image &f, const page_map &) {
         std::memcpy(f.page(0), "ABCD", 4);
         return 0u;
     },
     1, "are not the magic number of a database file"},
    {"bytes after the last whole page",
     [](file_image &f, const page_map &) {
         f.bytes.resize(f.bytes.size() + 100);
         return 0u;
     },
     1, "100 bytes after the last whole"},
    {"a file cut in the middle of a page",
     [](file_image &f, const page_map &m) {
         f.bytes.resize(size_t{m.pages / 2} * f.page_size + 10);
         return 0u;
     },
     1, "10 bytes after the last whole"},
    {"a free page no longer on the list is leaked, not damage",
     [](file_image &f, const page_map &m) {
         store32(f.page(0) + META_FREE_HEAD_OFF, 0);
         return m.free_list.at(0);
     },
     0, "in no structure: overflow page"},
};

// Runs check over every damaged copy of the multi-level database.
TEST_F(Admin, CheckNamesEachFault) {
    ok_zelkov({"-C", "base"}, multi_level_input());
    ok_zelkov({"-D", long_key(50), "base"});
    const page_map m = map_pages(path("base"));
    ASSERT_EQ(m.levels.size(), 3u);
    ASSERT_GE(m.levels[1].size(), 2u);
    ASSERT_GE(m.levels[2].size(), 10u);
    ASSERT_GE(m.chains.size(), 2u);
    ASSERT_EQ(m.free_list.size(), 1u);
    const page_bytes sound = read_file(path("base"));
    for (const check_case &c : check_cases) {
        SCOPED_TRACE(c.fault);
        file_image f{sound, m.page_size};
        const uint32_t page = c.damage(f, m);
        write_pages(path("damaged"), {f.bytes});
        child_result r = admin({"check", "damaged"});
        EXPECT_EQ(r.exit_code(), c.status) << r.ending();
        EXPECT_EQ(r.err, "");
        strings lines = split_lines(r.out);
        ASSERT_FALSE(lines.empty());
        if (*c.says != '\0') {
            const string head = "page " + std::to_string(page) + ": ";
            bool named = std::any_of(lines.begin(), lines.end() - 1, [&](const string &l) {
                return l.compare(0, head.size(), head) == 0 && l.find(c.says) != string::npos;
            });
            EXPECT_TRUE(named) << "no line \"" << head << "..." << c.says << "\" in:\n" << r.out;
        }
        const string summary = lines.back();
        if (c.status == 0) {
            EXPECT_EQ(summary.compare(0, 4, "ok: "), 0) << r.out;
            if (*c.says != '\0') {
                EXPECT_NE(summary.find(", 1 leaked page"), string::npos) << r.out;
            }
        } else {
            EXPECT_EQ(summary.compare(0, 9, "damaged: "), 0) << r.out;
        }
    }
    // The sound file in full.
    child_result r = admin({"check", "base"});
    EXPECT_EQ(r.out, "ok: 619 records, " + std::to_string(m.pages) + " pages, depth 3\n");
}

// Files that are no database, or none at all.
TEST_F(Admin, CheckOfFilesThatAreNoDatabase) {
    std::ofstream(path("text")) << "some text\n";
    struct {
        const char *name;
        int status;
        string out, err;
    } cases[] = {
        {"text", 1,
         "page 0: the file has 10 bytes, fewer than the 24 of the meta record\n"
         "damaged: 1 problem\n",
         ""},
        {"missing", 1, "", "zelkov-admin: cannot open 'missing': no such file.\n"},
        {".", 1, "", "zelkov-admin: cannot open '.': it is a directory.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        child_result r = admin({"check", c.name});
        EXPECT_EQ(r.exit_code(), c.status) << r.ending();
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// Files that every zelkov command opens as an empty database: the empty file
// -C leaves from no input, and a meta record without a whole page behind it.
// check and stat take them as zelkov does.
TEST_F(Admin, CheckAndStatOfEmptyDatabases) {
    ok_zelkov({"-C", "empty"}, "");
    ok_zelkov({"-C", "full"}, "a 1\n");
    string record = file_text(path("full")).substr(0, 100);
    std::ofstream(path("record"), std::ios::binary) << record;
    for (const char *name : {"empty", "record"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ok_zelkov({name}), "");
        EXPECT_EQ(ok_admin({"check", name}), "ok: 0 records, 2 pages, depth 1\n");
        const string stat = ok_admin({"stat", name});
        EXPECT_NE(stat.find("\nrecords: 0\n"), string::npos) << stat;
        EXPECT_NE(stat.find("\nproblems: 0\n"), string::npos) << stat;
    }
    EXPECT_EQ(file_text(path("empty")), "");
}

// Lines check lists before it counts the rest.
constexpr size_t LISTED = 100;

// Lines naming a page ("page N: ...").
size_t page_lines(const strings &lines) {
    size_t n = 0;
    for (const string &l : lines) n += l.compare(0, 5, "page ") == 0;
    return n;
}

// The number after `prefix` in `line`, or 0.
size_t number_after(const string &line, const string &prefix) {
    const size_t at = line.find(prefix);
    return at == string::npos ? 0 : std::stoul(line.substr(at + prefix.size()));
}

// Every leaf says it is another page: one problem each. Returns how many.
size_t misnumber_leaves(page_bytes &f, uint32_t page_size) {
    size_t n = 0;
    for (size_t off = 2 * size_t{page_size}; off < f.size(); off += page_size) {
        if (pg_flags(f.data() + off) != PG_LEAF) continue;
        pg_set_page_no(f.data() + off, 1000000);
        n++;
    }
    return n;
}

// Pages of zeros after the last: leaked, no problem.
void append_zero_pages(page_bytes &f, uint32_t page_size, size_t count) {
    f.resize(f.size() + count * page_size, 0);
}

// What check lists of a badly damaged file: the first 100 lines of problems
// and leaked pages, then one line with the number of the rest, the status as
// the problems say; check --all lists every one.
TEST_F(Admin, CheckListsTheFirstHundredLinesAndCountsTheRest) {
    string input;
    char line[64];
    for (int i = 0; i < 40000; i++) {  // a few hundred leaves
        std::snprintf(line, sizeof line, "key%06d value %d\n", i, i % 977);
        input += line;
    }
    ok_zelkov({"-C", "db"}, input);
    const page_bytes sound = read_file(path("db"));
    const uint32_t page_size = load32(sound.data() + META_PAGE_SIZE_OFF);
    const struct {
        const char *name;
        bool misnumbered;
        size_t leaks;
        int status;
    } cases[] = {
        {"150 leaked pages", false, 150, 0},
        {"every leaf misnumbered", true, 0, 1},
        {"every leaf misnumbered and 150 leaked pages", true, 150, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        page_bytes f = sound;
        const size_t problems = c.misnumbered ? misnumber_leaves(f, page_size) : 0;
        append_zero_pages(f, page_size, c.leaks);
        write_pages(path("damaged"), {f});

        const child_result all = admin({"check", "--all", "damaged"});
        EXPECT_EQ(all.exit_code(), c.status) << all.ending();
        const strings every = split_lines(all.out);
        ASSERT_FALSE(every.empty());
        const string summary = every.back();
        EXPECT_EQ(summary.compare(0, 4, "ok: ") == 0, problems == 0) << summary;
        EXPECT_EQ(number_after(summary, "damaged: "), problems) << summary;
        EXPECT_EQ(page_lines(every), problems + c.leaks);
        EXPECT_EQ(every.size(), page_lines(every) + 1) << "only page lines and the summary";
        ASSERT_GT(page_lines(every), LISTED);

        const child_result some = admin({"check", "damaged"});
        EXPECT_EQ(some.exit_code(), c.status) << some.ending();
        const strings listed = split_lines(some.out);
        ASSERT_EQ(listed.size(), LISTED + 2) << some.out.substr(0, 2000);
        EXPECT_EQ(strings(listed.begin(), listed.begin() + LISTED),
                  strings(every.begin(), every.begin() + LISTED));
        EXPECT_EQ(listed.back(), summary);

        const size_t more_problems = problems > LISTED ? problems - LISTED : 0;
        const size_t more_leaks = problems + c.leaks - LISTED - more_problems;
        string rest = "... and ";
        if (more_problems != 0) rest += std::to_string(more_problems) + " more problems";
        if (more_problems != 0 && more_leaks != 0) rest += " and ";
        if (more_leaks != 0) rest += std::to_string(more_leaks) + " more leaked pages";
        EXPECT_EQ(listed[LISTED], rest + " not listed (--all lists them)");
        const string leaked = ", " + std::to_string(c.leaks) + " leaked pages";
        EXPECT_EQ(summary.find(leaked) != string::npos, c.leaks != 0) << summary;
    }
}

// A file of the other byte order made through the engine: 512-byte pages,
// the tree given, one record with big data deleted so that two pages are free.
void write_big_endian_file(const string &path) {
    btree_params p{};
    p.flags = PARAM_ALLOW_DUPS;
    p.page_size = 512;
    p.byte_order = BYTE_ORDER_BIG;
    db_handle *db = access_open(path.c_str(), O_RDWR | O_CREAT, 0644, ACCESS_BTREE, &p);
    ASSERT_NE(db, nullptr) << std::strerror(errno);
    const string lines[] = {
        " h x", "a 1", "a 2", "b " + string(600, 'y'), "c\t3", "d " + string(600, 'z')};
    for (const string &line : lines) {
        string key = line.substr(0, line.find_first_of(" \t", 1));
        db_item k{key.data(), static_cast<uint32_t>(key.size() + 1)};
        db_item d{const_cast<char *>(line.c_str()), static_cast<uint32_t>(line.size() + 1)};
        ASSERT_EQ(db->put(db, &k, &d, 0), 0);
    }
    char d[] = "d";
    db_item k{d, 2};
    ASSERT_EQ(db->remove(db, &k, 0), 0);
    ASSERT_EQ(db->close(db), 0);
}

// Every figure of a known file. One 512-byte root leaf holding five records
// (slot and entry bytes: 22 + 18 + 18 + 22 + 18 = 98 of 492), the data of "b"
// on a chain of two pages, the two pages of "d" free.
TEST_F(Admin, StatOfAKnownFile) {
    write_big_endian_file(path("be"));
    EXPECT_EQ(ok_admin({"stat", "be"}),
              "page size: 512\n"
              "byte order: big-endian\n"
              "depth: 1\n"
              "pages: 6\n"
              "leaf pages: 1\n"
              "internal pages: 0\n"
              "overflow pages: 2\n"
              "free pages: 2\n"
              "unused pages: 0\n"
              "leaf fill percent: 19.9\n"
              "internal fill percent: 0.0\n"
              "records: 5\n"
              "hidden records: 1\n"
              "distinct keys: 4\n"
              "record bytes: 620\n"
              "file size: 3072\n"
              "problems: 0\n");
    EXPECT_EQ(ok_admin({"check", "be"}), "ok: 5 records, 6 pages, depth 1\n");
    // The second "a" went in before the first: the tree's order, which dump keeps.
    EXPECT_EQ(ok_admin({"dump", "be"}), " h x\na 2\na 1\nb " + string(600, 'y') + "\nc\t3\n");
}

TEST_F(Admin, StatOfADamagedFileCountsItsProblems) {
    write_big_endian_file(path("be"));
    file_image f{read_file(path("be")), 512};
    f.bytes[512 + PH_FREE_LOWER] = 0;  // the big-endian free_lower of the root: 21
    f.bytes[512 + PH_FREE_LOWER + 1] = 21;
    write_pages(path("be"), {f.bytes});
    child_result r = admin({"stat", "be"});
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_NE(r.out.find("\nproblems: 1\n"), string::npos) << r.out;
    EXPECT_EQ(r.err, "zelkov-admin: 'be' is damaged: see zelkov-admin check.\n");
}

// ---------------------------------------------------------------------------
// dump and load.

// Records that -C and -A store in an order of their own: equal keys appended
// come out in the tree's order, not the order written.
string shuffled_duplicates() {
    string lines;
    for (int i = 0; i < 300; i++)
        lines += "k" + std::to_string(i % 7) + " " + std::to_string(i) + " " + string(i % 40, 'p') +
                 "\n";
    return lines;
}

TEST_F(Admin, DumpAndLoadGiveBackTheSameRecordsInTheSameOrder) {
    string lines = " h1 hidden\n \tblank key\na\tb\tc\n" + shuffled_duplicates() + "z " +
                   string(5000, 'o') + "\n" + "y\t" + string(3000, 't') + "\n" + "x 1\r\r\n";
    ok_zelkov({"-C", "db"}, lines);
    ok_zelkov({"-A", "db"}, shuffled_duplicates());
    const string dump = ok_admin({"dump", "db"});

    // The dump holds every record, hidden ones too, in the tree's order,
    // which for the appended duplicates is not the order written.
    strings dumped = split_lines(dump);
    ASSERT_EQ(dumped.size(), 3u + 600 + 3);
    EXPECT_EQ(dumped[0], " \tblank key");
    EXPECT_EQ(dumped[1], " h1 hidden");
    EXPECT_EQ(dumped[2], "a\tb\tc");
    strings k0;
    for (const string &l : dumped)
        if (l.compare(0, 3, "k0 ") == 0) k0.push_back(l.substr(0, l.find(' ', 3)));
    strings written;
    for (int i = 0; i < 300; i += 7) written.push_back("k0 " + std::to_string(i));
    for (int i = 0; i < 300; i += 7) written.push_back("k0 " + std::to_string(i));
    ASSERT_EQ(k0.size(), written.size());
    EXPECT_NE(k0, written) << "the tree kept the order written: the case shows nothing";
    // A record ending in a carriage return gets one more, which load drops.
    EXPECT_NE(dump.find("x 1\r\r\n"), string::npos);
    // stat's record bytes are the size of the dump, that carriage return too.
    const string stat = ok_admin({"stat", "db"});
    EXPECT_NE(stat.find("\nrecord bytes: " + std::to_string(dump.size()) + "\n"), string::npos)
        << stat;

    ok_admin({"load", "copy"}, dump);
    EXPECT_EQ(ok_admin({"dump", "copy"}), dump);
    EXPECT_EQ(ok_zelkov({"copy"}), ok_zelkov({"db"}));
    EXPECT_EQ(ok_zelkov({"-K", "x", "copy"}), "x 1\r\n");
    EXPECT_EQ(split_lines(ok_admin({"check", "copy"})).back().compare(0, 4, "ok: "), 0);
    EXPECT_EQ(mode_of("copy"), 0644u);

    // Loading over an existing database replaces it.
    ok_admin({"load", "db"}, "a 1\n");
    EXPECT_EQ(ok_admin({"dump", "db"}), "a 1\n");
    // An empty input makes an empty database.
    ok_admin({"load", "db"}, "");
    EXPECT_EQ(ok_admin({"dump", "db"}), "");
    EXPECT_EQ(ok_admin({"check", "db"}), "ok: 0 records, 2 pages, depth 1\n");
}

TEST_F(Admin, DumpOfTheMultiLevelDatabase) {
    const string input = multi_level_input();
    ok_zelkov({"-C", "db"}, input);
    const string dump = ok_admin({"dump", "db"});
    strings expected = split_lines(input);
    std::rotate(expected.begin(), expected.begin() + 600, expected.end());  // hidden keys first
    EXPECT_EQ(split_lines(dump), expected);
    ok_admin({"load", "copy"}, dump);
    EXPECT_EQ(ok_admin({"dump", "copy"}), dump);
}

TEST_F(Admin, DumpToOutputThatCannotBeWritten) {
    ok_zelkov({"-C", "db"}, "a 1\n");
    child_result r =
        run_child({"/bin/sh", "-c", string(admin_binary()) + " dump db > /dev/full"}, {}, options);
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.err, "zelkov-admin: cannot write to standard output.\n");
}

struct load_error_case {
    const char *name;
    string input;
    string err;
};

const load_error_case load_errors[] = {
    {"out of order", "a 1\nb 2\nb 3\nc 4\nb 5\n", "zelkov-admin: line 5: not in key order.\n"},
    {"a longer key before its prefix", "ab 1\na 2\n", "zelkov-admin: line 2: not in key order.\n"},
    {"a hidden key after a visible one", "a 1\n h 2\n",
     "zelkov-admin: line 2: not in key order.\n"},
    {"a key alone", "a 1\nb\n", "zelkov-admin: line 2: data part not found.\n"},
    {"a key and blanks", "a 1\nb   \n", "zelkov-admin: line 2: data part is null.\n"},
    {"an empty line", "a 1\n\n", "zelkov-admin: line 2: data part not found.\n"},
    {"two leading blanks", "  x 1\n", "zelkov-admin: line 1: key cannot include blanks.\n"},
    {"a leading tab", "\tx 1\n", "zelkov-admin: line 1: primary key size == 0.\n"},
    {"a NUL byte", string("a 1\nb \0 2\n", 10), "zelkov-admin: line 2: line contains NUL byte.\n"},
    {"a 301-byte key", string(301, 'k') + " v\n", "zelkov-admin: line 1: primary key too long.\n"},
};

// A refused line ends the run and leaves the old database as it was, with
// nothing beside it.
TEST_F(Admin, LoadRefusesBadInputAndKeepsTheOldFile) {
    ok_zelkov({"-C", "db"}, "old 1\n");
    const strings before = listing();
    for (const load_error_case &c : load_errors) {
        SCOPED_TRACE(c.name);
        child_result r = admin({"load", "db"}, c.input);
        EXPECT_EQ(r.exit_code(), 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(ok_admin({"dump", "db"}), "old 1\n");
        EXPECT_EQ(listing(), before);
    }
    // A new name is not created.
    child_result r = admin({"load", "new"}, "b 1\na 2\n");
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(listing(), before);
    // Keys of 300 bytes and lines beginning with one blank are fine.
    ok_admin({"load", "db"}, " \tblank\n h 1\n" + string(300, 'k') + " v\n");
    EXPECT_EQ(split_lines(ok_admin({"dump", "db"})).size(), 3u);
}

TEST_F(Admin, LoadIntoADirectoryOrAMissingDirectory) {
    child_result r = admin({"load", "."}, "a 1\n");
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.err, "zelkov-admin: cannot create '.': it is a directory.\n");
    r = admin({"load", "no/such/db"}, "a 1\n");
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.err, "zelkov-admin: cannot create 'no/such/db': no such directory.\n");
}

// Why an open failed, as zelkov-admin says it after the name: the engine's
// reason where it gave one, else one meaning per errno of the open, the mode
// telling a missing file from a missing directory.
TEST(OpenFailureReason, OneMeaningPerError) {
    const struct {
        int err;
        int mode;
        open_refusal why;
        string reason;
    } cases[] = {
        {ENOENT, DBOP_MODE_READ, REFUSED_NOTHING, "no such file"},
        {ENOENT, DBOP_MODE_UPDATE, REFUSED_NOTHING, "no such file"},
        {ENOENT, DBOP_MODE_CREATE, REFUSED_NOTHING, "no such directory"},
        {ENOENT, DBOP_MODE_CREATE_NEW, REFUSED_NOTHING, "no such directory"},
        {EINVAL, DBOP_MODE_READ, REFUSED_NOTHING, "not a database"},
        {EISDIR, DBOP_MODE_CREATE, REFUSED_NOTHING, "it is a directory"},
        {EEXIST, DBOP_MODE_CREATE_NEW, REFUSED_NOTHING, "it already exists"},
        {ENOSPC, DBOP_MODE_CREATE, REFUSED_NOTHING, "the disk is full"},
        {EDQUOT, DBOP_MODE_UPDATE, REFUSED_NOTHING, "the disk is full"},
        {EACCES, DBOP_MODE_UPDATE, REFUSED_NOTHING, "permission denied"},
        {EPERM, DBOP_MODE_CREATE, REFUSED_NOTHING, "permission denied"},
        {EACCES, DBOP_MODE_READ, REFUSED_RECOVERY,
         "a crashed run left committed changes that only a run allowed to write it can finish"},
        {EINVAL, DBOP_MODE_CREATE, REFUSED_NOT_REGULAR, "not a regular file"},
        {EXDEV, DBOP_MODE_UPDATE, REFUSED_LOG_FOREIGN,
         "its log holds committed changes of another database"},
        {EIO, DBOP_MODE_READ, REFUSED_NOTHING, std::strerror(EIO)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.err) + " mode " + std::to_string(c.mode));
        EXPECT_EQ(open_failure_reason(c.err, c.mode, c.why), c.reason);
    }
}

// The reasons end to end, where a file or directory refuses an ordinary user
// (zelkov-admin is run as "nobody" when the test runs as root).
TEST_F(Admin, OpenFailuresSayWhyTheFileWasRefused) {
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ok_zelkov({"-C", "locked"}, "a 1\n");
    ASSERT_EQ(chmod(path("locked").c_str(), 0), 0);
    ASSERT_EQ(mkdir(path("ro").c_str(), 0755), 0);
    ok_zelkov({"-C", "ro/db"}, "a 1\n");
    ASSERT_EQ(chmod(path("ro").c_str(), 0555), 0);
    // A run that committed but could not copy its changes into the database
    // (its writes there failed): the log holds them for a run that may write
    // the database.
    ok_zelkov({"-C", "crashed"}, "a 1\n");
    const string crashed = path("crashed");
    ASSERT_TRUE(leave_committed_log(crashed, {{"k1", "k1 committed, not copied"}}));
    ASSERT_GT(std::filesystem::file_size(path("crashed-wal")), 1024u);
    ASSERT_EQ(chmod(crashed.c_str(), 0644), 0);

    const struct {
        strings args;
        string err;
    } cases[] = {
        {{"dump", "locked"}, "zelkov-admin: cannot open 'locked': permission denied.\n"},
        {{"load", "ro/db"}, "zelkov-admin: cannot create 'ro/db': permission denied.\n"},
        {{"compact", "ro/db"}, "zelkov-admin: cannot create 'ro/db': permission denied.\n"},
        {{"dump", "crashed"},
         "zelkov-admin: cannot open 'crashed': a crashed run left committed changes that only a "
         "run allowed to write it can finish.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        child_result r = admin_unprivileged(c.args, "b 1\n");
        if (r.exit_code() == 125 || r.exit_code() == 127)
            GTEST_SKIP() << "cannot run zelkov-admin as \"nobody\" here (status " << r.exit_code()
                         << ")";
        EXPECT_EQ(r.exit_code(), 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    ASSERT_EQ(chmod(path("ro").c_str(), 0755), 0);
    ASSERT_EQ(chmod(path("locked").c_str(), 0644), 0);
    EXPECT_EQ(ok_admin({"dump", "ro/db"}), "a 1\n");
    EXPECT_EQ(ok_admin({"dump", "locked"}), "a 1\n");
}

// Another process holds the locks a copy into the database takes (the
// writers' lock on the log, the database's own): with ZELKOV_LOCK_TIMEOUT=0
// every command gives up at once, and the file stays as it was.
TEST_F(Admin, CommandsGiveUpOnAHeldLock) {
    ok_zelkov({"-C", "db"}, "a 1\n");
    int fd = ::open(path("db").c_str(), O_RDONLY);
    int wal = ::open(path("db-wal").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_GE(wal, 0);
    ASSERT_EQ(flock(wal, LOCK_EX), 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    for (const char *command : {"check", "stat", "dump", "load", "compact"}) {
        SCOPED_TRACE(command);
        child_result r = admin({command, "db"}, "b 1\n", {"ZELKOV_LOCK_TIMEOUT=0"});
        EXPECT_EQ(r.exit_code(), 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "zelkov-admin: cannot lock 'db'.\n");
    }
    ::close(fd);
    ::close(wal);
    EXPECT_EQ(ok_admin({"dump", "db"}), "a 1\n");
    child_result r = admin({"dump", "db"}, "", {"ZELKOV_LOCK_TIMEOUT=soon"});
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.err,
              "zelkov-admin: ZELKOV_LOCK_TIMEOUT must be a whole number of seconds up to "
              "2147483647, not 'soon'.\n");
}

// ---------------------------------------------------------------------------
// compact.

// Every zelkov command gives the same output on the compacted database as on
// the original; the compacted file is smaller and sound.
TEST_F(Admin, CompactChangesNoCommandsOutput) {
    ok_zelkov({"-C", "db"}, multi_level_input());
    ok_zelkov({"-A", "db"}, shuffled_duplicates());
    for (int i = 0; i < 600; i += 3) ok_zelkov({"-D", long_key(i), "db"});
    ASSERT_EQ(chmod(path("db").c_str(), 0640), 0);
    ASSERT_TRUE(std::filesystem::copy_file(path("db"), path("orig")));
    const page_map before = map_pages(path("db"));
    ASSERT_FALSE(before.free_list.empty());

    ok_admin({"compact", "db"});
    EXPECT_EQ(mode_of("db"), 0640u);
    EXPECT_EQ(split_lines(ok_admin({"check", "db"})).back().compare(0, 4, "ok: "), 0);
    const page_map after = map_pages(path("db"));
    EXPECT_LT(after.pages, before.pages);
    EXPECT_TRUE(after.free_list.empty());
    EXPECT_EQ(ok_admin({"dump", "db"}), ok_admin({"dump", "orig"}));

    const std::vector<strings> reads = {
        {},
        {"-k", "k1"},
        {"-k", "key"},
        {"-K", "k3"},
        {"-K", long_key(4)},
        {"-K", " h101"},
        {"-K1", "hidden"},
        {"-K2", "p"},
        {"-L"},
        {"-L2"},
        {"-L", "-k", "k"},
    };
    for (const strings &args : reads) {
        SCOPED_TRACE(testing::PrintToString(args));
        strings on_db = args, on_orig = args;
        on_db.push_back("db");
        on_orig.push_back("orig");
        child_result a = zelkov(on_db), b = zelkov(on_orig);
        EXPECT_EQ(a.exit_code(), b.exit_code());
        EXPECT_EQ(a.out, b.out);
        EXPECT_EQ(a.err, b.err);
    }
    // Changes: the same deletions leave the same records; appends the same
    // records, equal keys in an order of each tree's own.
    for (const char *name : {"db", "orig"}) {
        ok_zelkov({"-D", "k2", name});
        ok_zelkov({"-D1", "17", name});
        ok_zelkov({"-A", name}, "k2 again\nm 1\n" + long_key(7) + " back\n");
    }
    auto sorted = [](strings v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(split_lines(ok_admin({"dump", "db"}))),
              sorted(split_lines(ok_admin({"dump", "orig"}))));
    EXPECT_EQ(ok_zelkov({"-L", "db"}), ok_zelkov({"-L", "orig"}));
}

TEST_F(Admin, CompactOfWhatIsNoDatabase) {
    std::ofstream(path("text")) << "some text that is not a database\n";
    const strings before = listing();
    const std::pair<string, string> cases[] = {
        {"missing", "no such file"}, {"text", "not a database"}, {".", "it is a directory"}};
    for (const auto &[name, why] : cases) {
        SCOPED_TRACE(name);
        child_result r = admin({"compact", name});
        EXPECT_EQ(r.exit_code(), 1);
        EXPECT_EQ(r.err, "zelkov-admin: cannot open '" + name + "': " + why + ".\n");
        EXPECT_EQ(listing(), before);
    }
    EXPECT_EQ(file_text(path("text")), "some text that is not a database\n");
}

// ---------------------------------------------------------------------------
// salvage.

// The report salvage writes on standard error, by name.
std::vector<std::pair<string, string>> report_of(const string &err) {
    std::vector<std::pair<string, string>> report;
    for (const string &line : split_lines(err)) {
        size_t colon = line.find(": ");
        if (colon != string::npos)
            report.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    return report;
}

string value_of(const std::vector<std::pair<string, string>> &report, const string &name) {
    for (const auto &[n, v] : report)
        if (n == name) return v;
    return "(missing)";
}

size_t records_in(const page_map &m) {
    size_t n = 0;
    for (const auto &leaf : m.leaf_reach) n += leaf.size();
    return n;
}

struct salvage_case {
    const char *fault;
    void (*damage)(file_image &f, const page_map &m);
    // Records that must come back.
    size_t (*recovered)(const page_map &m);
    bool walk_complete;
};

const salvage_case salvage_cases[] = {
    {"a sound file", [](file_image &, const page_map &) {}, records_in, true},
    {"an internal page zeroed",
     [](file_image &f, const page_map &m) { std::memset(f.page(m.inner(1)), 0, f.page_size); },
     records_in, false},
    {"a leaf zeroed",
     [](file_image &f, const page_map &m) { std::memset(f.page(m.leaf(4)), 0, f.page_size); },
     [](const page_map &m) { return records_in(m) - m.leaf_reach[4].size(); }, false},
    {"a leaf chain cycle",
     [](file_image &f, const page_map &m) {
         pg_set_next(f.page(m.levels.back().back()), m.leaf(0));
     },
     records_in, true},
    {"a child pointing back at the root",
     [](file_image &f, const page_map &m) { ent_set_child(f.entry(m.inner(0), 1), ROOT_PGNO); },
     records_in, false},
    {"the file cut in the middle of a page",
     [](file_image &f, const page_map &m) {
         f.bytes.resize(size_t{m.pages / 2} * f.page_size + 100);
     },
     [](const page_map &m) {
         size_t n = 0;
         for (const auto &leaf : m.leaf_reach)
             for (uint32_t reach : leaf) n += reach < m.pages / 2 ? 1 : 0;
         return n;
     },
     false},
    {"a leaf of random bytes",
     [](file_image &f, const page_map &m) {
         std::mt19937 random(11);
         uint8_t *pg = f.page(m.leaf(6));
         for (uint32_t i = 0; i < f.page_size; i++) pg[i] = static_cast<uint8_t>(random());
     },
     [](const page_map &m) { return records_in(m) - m.leaf_reach[6].size(); }, false},
    {"a free page that still holds a leaf's records",
     [](file_image &f, const page_map &m) {
         const uint32_t free_page = m.free_list.at(0);
         const uint32_t next = pg_next(f.page(free_page));
         std::memcpy(f.page(free_page), f.page(m.leaf(2)), f.page_size);
         pg_set_page_no(f.page(free_page), free_page);
         pg_set_prev(f.page(free_page), 0);
         pg_set_next(f.page(free_page), next);
     },
     records_in, true},
    {"a record whose data chain is another record's",
     [](file_image &f, const page_map &m) {
         for (uint32_t leaf : m.levels.back())
             for (unsigned i = 0; i < pg_entry_count(f.page(leaf)); i++) {
                 uint8_t *e = f.entry(leaf, i);
                 if ((ent_flags(e) & ENTRY_BIGDATA) &&
                     oref_first_page(ent_data(e)) == m.chains.at(1))
                     store32(ent_data(e) + OREF_FIRST_PAGE, m.chains.at(0));
             }
     },
     [](const page_map &m) { return records_in(m) - 1; }, true},
};

// Each fault of one multi-level database with overflow records and a free
// page: how many records come back, what the report says, and the new
// database is sound and holds only records of the old one.
TEST_F(Admin, SalvageRecoversWhatCanBeRead) {
    ok_zelkov({"-C", "base"}, multi_level_input());
    ok_zelkov({"-D", long_key(50), "base"});
    const page_map m = map_pages(path("base"));
    ASSERT_EQ(m.levels.size(), 3u);
    ASSERT_EQ(m.free_list.size(), 1u);
    ASSERT_EQ(records_in(m), 619u);
    const string base_dump = ok_admin({"dump", "base"});
    strings base_lines = split_lines(base_dump);
    std::sort(base_lines.begin(), base_lines.end());
    const page_bytes sound = read_file(path("base"));
    for (const salvage_case &c : salvage_cases) {
        SCOPED_TRACE(c.fault);
        file_image f{sound, m.page_size};
        c.damage(f, m);
        write_pages(path("damaged"), {f.bytes});
        std::filesystem::remove(path("new"));
        child_result r = admin({"salvage", "damaged", "new"});
        ASSERT_EQ(r.exit_code(), 0) << r.ending();
        EXPECT_EQ(r.out, "");
        const auto report = report_of(r.err);
        const size_t expected = c.recovered(m);
        EXPECT_EQ(value_of(report, "records recovered"), std::to_string(expected)) << r.err;
        EXPECT_EQ(value_of(report, "tree walk"), c.walk_complete ? "complete" : "incomplete");
        EXPECT_EQ(value_of(report, "pages"), std::to_string(f.bytes.size() / f.page_size));
        strings names;
        for (const auto &[name, value] : report) names.push_back(name);
        EXPECT_EQ(names, (strings{"pages", "leaves read by the walk", "leaves read by the scan",
                                  "pages unreadable", "records recovered", "records skipped",
                                  "tree walk"}));
        EXPECT_EQ(ok_admin({"check", "new"}),
                  "ok: " + std::to_string(expected) + " records, " +
                      split_lines(ok_admin({"stat", "new"}))[3].substr(7) + " pages, depth " +
                      split_lines(ok_admin({"stat", "new"}))[2].substr(7) + "\n");
        const string new_dump = ok_admin({"dump", "new"});
        if (c.walk_complete && expected == records_in(m)) {
            EXPECT_EQ(new_dump, base_dump);  // every record from the walk, in the tree's order
        } else {
            strings got = split_lines(new_dump);
            std::sort(got.begin(), got.end());
            EXPECT_TRUE(
                std::includes(base_lines.begin(), base_lines.end(), got.begin(), got.end()));
        }
        EXPECT_EQ(read_file(path("damaged")), f.bytes) << "the damaged file was changed";
    }
}

TEST_F(Admin, SalvageCounts) {
    ok_zelkov({"-C", "base"}, multi_level_input());
    const page_map m = map_pages(path("base"));
    file_image f{read_file(path("base")), m.page_size};
    std::memset(f.page(m.inner(1)), 0, f.page_size);  // its leaves come from the scan
    pg_set_flags(f.page(m.chains.at(2)), 0);          // the record of that chain is skipped
    write_pages(path("damaged"), {f.bytes});
    child_result r = admin({"salvage", "damaged", "new"});
    ASSERT_EQ(r.exit_code(), 0) << r.ending();
    const auto report = report_of(r.err);
    EXPECT_EQ(value_of(report, "pages unreadable"), "2");
    EXPECT_EQ(value_of(report, "records skipped"), "1");
    EXPECT_EQ(value_of(report, "records recovered"), "619");
    const size_t walked = std::stoul(value_of(report, "leaves read by the walk"));
    const size_t scanned = std::stoul(value_of(report, "leaves read by the scan"));
    EXPECT_GT(scanned, 0u);
    EXPECT_EQ(walked + scanned, m.levels.back().size());
}

// Four bytes of XXXX over the magic number: the page size and byte order
// come from the pages, the report says so first, and every record comes back
// in the tree's order.
TEST_F(Admin, SalvageWithoutPageZero) {
    ok_zelkov({"-C", "base"}, multi_level_input());
    const page_map m = map_pages(path("base"));
    const string base_dump = ok_admin({"dump", "base"});
    file_image f{read_file(path("base")), m.page_size};
    std::memcpy(f.page(0), "XXXX", 4);
    write_pages(path("damaged"), {f.bytes});
    EXPECT_EQ(admin({"check", "damaged"}).exit_code(), 1);
    child_result r = admin({"salvage", "damaged", "new"});
    ASSERT_EQ(r.exit_code(), 0) << r.ending();
    const auto report = report_of(r.err);
    ASSERT_FALSE(report.empty()) << r.err;
    EXPECT_EQ(report.front(),
              std::make_pair(string("page size and byte order"),
                             std::to_string(m.page_size) + ", " +
                                 (host_byte_order() == BYTE_ORDER_BIG ? "big" : "little") +
                                 "-endian, found from the pages (page 0 does not check out)"));
    EXPECT_EQ(value_of(report, "records recovered"), "620");
    EXPECT_EQ(value_of(report, "tree walk"), "complete");
    EXPECT_EQ(ok_admin({"dump", "new"}), base_dump);
}

TEST_F(Admin, SalvageRefusals) {
    ok_zelkov({"-C", "db"}, "a 1\n");
    ok_zelkov({"-C", "other"}, "b 2\n");
    std::ofstream(path("text")) << "some text\n";
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    const struct {
        strings args;
        int status;
        string err;
    } cases[] = {
        {{"salvage", "db", "other"},
         1,
         "zelkov-admin: cannot create 'other': it already exists.\n"},
        {{"salvage", "db", "db"}, 1, "zelkov-admin: cannot create 'db': it already exists.\n"},
        {{"salvage", "missing", "new"}, 1, "zelkov-admin: cannot open 'missing': no such file.\n"},
        {{"salvage", "text", "new"}, 1, "zelkov-admin: cannot open 'text': not a database.\n"},
        // Opened without waiting for a writer that never comes.
        {{"salvage", "fifo", "new"}, 1, "zelkov-admin: cannot open 'fifo': not a database.\n"},
        {{"salvage", "db", "no/such/dir"},
         1,
         "zelkov-admin: cannot create 'no/such/dir': no such directory.\n"},
    };
    const strings before = listing();
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        child_result r = admin(c.args);
        EXPECT_EQ(r.exit_code(), c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(listing(), before);
    }
    EXPECT_EQ(ok_admin({"dump", "other"}), "b 2\n");
}

// A temporary tree that outgrows the file-size limit once the scan is done,
// when reading it back must write out pages to make room, is reported as
// the failed write it is; the new database is not left behind.
TEST_F(Admin, SalvageWithATemporaryFileTooBig) {
    string lines;
    for (int i = 0; i < 20000; i++) lines += "k" + std::to_string(i) + " data\n";
    ok_zelkov({"-C", "db"}, lines);
    options.file_size_limit = 500 * 1024;
    child_result r = admin({"salvage", "db", "new"});
    EXPECT_EQ(r.exit_code(), 1) << r.ending();
    EXPECT_EQ(r.err, "zelkov-admin: cannot write to a temporary file.\n");
    EXPECT_EQ(listing(), (strings{"db", "db-wal"}));
}

// A walk over the database that runs out of memory says so, rather than
// blaming the file. The sanitizer's allocator stands in for a full memory:
// it refuses every allocation over 1 MiB, such as the buffer for a record
// of 2 MB.
TEST_F(Admin, WalksShortOfMemory) {
#if !ZELKOV_ADDRESS_SANITIZER
    GTEST_SKIP() << "needs the sanitizer's allocator to refuse big allocations";
#endif
    // Stored in this process: the line reader would take long to read the
    // line under the sanitizer.
    dbop_handle *h =
        dbop_open(path("db").c_str(), DBOP_MODE_CREATE, 0644, DBOP_ALLOW_DUPS, nullptr);
    ASSERT_NE(h, nullptr);
    dbop_put(h, "big", ("big " + string(2000000, 'y')).c_str());
    dbop_close(h);
    const char *given = std::getenv("ASAN_OPTIONS");
    const string limited = "ASAN_OPTIONS=" + string(given != nullptr ? given : "") +
                           ":max_allocation_size_mb=1:allocator_may_return_null=1";
    for (const strings &args : {strings{"stat", "db"}, strings{"salvage", "db", "new"}}) {
        SCOPED_TRACE(args[0]);
        child_result r = admin(args, {}, {limited});
        EXPECT_EQ(r.exit_code(), 1) << r.ending();
        EXPECT_NE(r.err.find("zelkov-admin: short of memory.\n"), string::npos) << r.err;
        EXPECT_EQ(listing(), (strings{"db", "db-wal"}));
    }
}

// ---------------------------------------------------------------------------
// The command line.

struct usage_case {
    strings args;
    int status;
};

TEST_F(Admin, CommandLine) {
    const string usage =
        "Usage: zelkov-admin check|stat|dump|load|compact [dbname]\n"
        "       zelkov-admin salvage damaged new\n";
    const usage_case usage_errors[] = {
        {{}, 2},           {{"verify", "db"}, 2}, {{"check", "a", "b"}, 2},
        {{"-x"}, 2},       {{"check", "-x"}, 2},  {{"CHECK", "db"}, 2},
        {{"--helpme"}, 2}, {{"--"}, 2},
    };
    for (const usage_case &c : usage_errors) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        child_result r = admin(c.args);
        EXPECT_EQ(r.exit_code(), c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, usage);
    }
    const string version = ok_zelkov({"--version"});
    EXPECT_EQ(version, "4.5\n");
    EXPECT_EQ(ok_admin({"--version"}), version);
    EXPECT_EQ(ok_admin({"check", "--version"}), version);
    const string help = ok_admin({"--help"});
    EXPECT_EQ(help.compare(0, usage.size(), usage), 0);
    EXPECT_EQ(ok_admin({"load", "--help", "db"}), help);
    EXPECT_TRUE(listing().empty());
    // The name left out is btree, as for zelkov.
    ok_zelkov({"-C"}, "b 1\n");
    EXPECT_EQ(ok_admin({"dump"}), "b 1\n");
}

// ---------------------------------------------------------------------------
// The progress line.

// What a terminal shows on the line the cursor ends on, after `bytes` were
// written to it: a carriage return moves back to column 0, a newline starts
// a new line, anything else overwrites.
string last_line_shown(const string &bytes) {
    string line;
    size_t col = 0;
    for (char c : bytes) {
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            line.clear();
            col = 0;
        } else {
            if (col < line.size())
                line[col] = c;
            else
                line += c;
            col++;
        }
    }
    return line;
}

// Runs `argv` with standard error on a new pseudo-terminal, standard input
// from `input` and standard output to /dev/null. What the terminal received,
// and the status in *status; nothing when no pseudo-terminal can be had.
std::optional<string> run_on_terminal(const strings &argv, const string &input, int *status) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) return std::nullopt;
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname(master) == nullptr) {
        ::close(master);
        return std::nullopt;
    }
    const string slave_name = ptsname(master);
    pid_t pid = fork();
    if (pid < 0) {
        ::close(master);
        return std::nullopt;
    }
    if (pid == 0) {
        int slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
        int in = ::open(input.c_str(), O_RDONLY);
        int out = ::open("/dev/null", O_WRONLY);
        if (slave < 0 || in < 0 || out < 0) _exit(126);
        termios mode;
        if (tcgetattr(slave, &mode) == 0) {
            cfmakeraw(&mode);
            tcsetattr(slave, TCSANOW, &mode);
        }
        dup2(in, 0);
        dup2(out, 1);
        dup2(slave, 2);
        ::close(master);
        std::vector<char *> args;
        for (const string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    string got;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // EIO once the child and its terminal are gone
    }
    ::close(master);
    int ws = 0;
    waitpid(pid, &ws, 0);
    *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return got;
}

TEST_F(Admin, ProgressLineOnlyOnATerminal) {
    {
        std::ofstream in(path("sorted.txt"));
        for (int i = 0; i < 5000; i++) in << "key" << 100000 + i << " some data\n";
    }
    const struct {
        strings args;
        const char *shows;
    } runs[] = {
        {{"load", path("db")}, "load: "},
        {{"check", path("db")}, "check: "},
        {{"compact", path("db")}, "compact: "},
    };
    for (const auto &run : runs) {
        SCOPED_TRACE(run.shows);
        strings argv{admin_binary()};
        argv.insert(argv.end(), run.args.begin(), run.args.end());
        int status = -1;
        std::optional<string> shown = run_on_terminal(argv, path("sorted.txt"), &status);
        if (!shown) GTEST_SKIP() << "no pseudo-terminal on this machine (posix_openpt failed)";
        EXPECT_EQ(status, 0);
        EXPECT_NE(shown->find(string("\r") + run.shows), string::npos) << *shown;
        EXPECT_EQ(shown->find('\n'), string::npos) << *shown;
        // Cleared at the end: the line left on the terminal is blank.
        string left = last_line_shown(*shown);
        EXPECT_EQ(left.find_first_not_of(' '), string::npos) << "left: \"" << left << "\"";
        // Through a pipe, nothing.
        child_result piped = admin(run.args, file_text(path("sorted.txt")));
        EXPECT_EQ(piped.exit_code(), 0);
        EXPECT_EQ(piped.err, "");
    }
}

}  // namespace
