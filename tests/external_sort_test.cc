// The external sort on its own: random records (hidden keys, keys sharing
// long prefixes, high bytes, lines longer than the sort's block) against a
// stable sort by the tree's own compare, in memory, with one merge and with
// merge passes; where the runs go and that no name of them is ever seen;
// the failures of the run files; the budget from the environment.
//
// Seeds are fixed per case; ZELKOV_SORT_SEED overrides them for replay, and
// every failure names the seed.
#include "util/external_sort.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "btree/btree_int.h"
#include "tests/support/child_process.h"
#include "tests/support/fault_file_ops.h"
#include "tests/support/scratch_dir.h"
#include "util/dbop.h"

namespace {

using std::string;
using strings = std::vector<string>;

struct record {
    string key;
    string line;
};

uint64_t seed_for(uint64_t fixed) {
    const char *env = std::getenv("ZELKOV_SORT_SEED");
    return env != nullptr && *env != '\0' ? std::strtoull(env, nullptr, 0) : fixed;
}

// `n` records whose keys come from a pool with many duplicates: plain and
// hidden keys, keys of exactly eight bytes and longer ones beginning with
// them, bytes 0x01 and 0xFF, a key of 300 bytes; every 500th line is longer
// than the block of a 64 KiB budget.
std::vector<record> random_records(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto below = [&rng](size_t bound) { return static_cast<size_t>(rng() % bound); };
    const string bytes = "ab\x01\xff.Z09";
    strings pool;
    for (int i = 0; i < 150; i++) {
        string key;
        if (i % 5 == 0) key = "abcdefgh";
        size_t length = 1 + below(i % 3 == 0 ? 12 : 4);
        for (size_t j = 0; j < length; j++) key += bytes[below(bytes.size())];
        if (i % 7 == 0) key = " " + key;
        pool.push_back(key);
    }
    pool.push_back("abcdefgh");
    pool.push_back(string(DBOP_MAX_KEY, 'k'));
    std::vector<record> out;
    for (size_t i = 0; i < n; i++) {
        record r;
        r.key = pool[below(pool.size())];
        size_t data = i % 500 == 499 ? 70000 : 1 + below(150);
        r.line = r.key + (i % 3 == 0 ? "\t" : " ") + std::to_string(i) + " " + string(data, 'd');
        out.push_back(r);
    }
    return out;
}

// The order the tree gives the stored keys (each with its NUL), equal keys
// in the order given.
std::vector<record> tree_order(std::vector<record> records) {
    std::stable_sort(records.begin(), records.end(), [](const record &a, const record &b) {
        db_item x{const_cast<char *>(a.key.c_str()), static_cast<uint32_t>(a.key.size() + 1)};
        db_item y{const_cast<char *>(b.key.c_str()), static_cast<uint32_t>(b.key.size() + 1)};
        return btree_default_compare(&x, &y) < 0;
    });
    return records;
}

strings names_in(const string &dir) {
    strings names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// What this process's descriptors name, as /proc shows them.
strings open_files() {
    strings targets;
    for (const string &fd : names_in("/proc/self/fd")) {
        char target[4096];
        ssize_t n = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target);
        if (n > 0) targets.emplace_back(target, static_cast<size_t>(n));
    }
    return targets;
}

// Sets or unsets TMPDIR for one scope.
class tmpdir_setting {
  public:
    explicit tmpdir_setting(std::optional<string> value) {
        if (const char *old = std::getenv("TMPDIR")) old_ = old;
        if (value)
            setenv("TMPDIR", value->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    ~tmpdir_setting() {
        if (old_)
            setenv("TMPDIR", old_->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

  private:
    std::optional<string> old_;
};

// The ticks a sort gave: the highest `done` of a merge pass and its total.
struct tick_log {
    bool merge_seen = false;
    bool done_within_total = true;
};

void note_tick(void *arg, uint64_t done, uint64_t total) {
    auto *log = static_cast<tick_log *>(arg);
    if (total == 0) return;
    log->merge_seen = true;
    log->done_within_total = log->done_within_total && done <= total;
}

void add_all(external_sort *s, const std::vector<record> &records) {
    for (const record &r : records) sort_add(s, r.line.data(), r.line.size(), r.key.size());
}

std::vector<record> take_all(external_sort *s) {
    std::vector<record> out;
    const char *key;
    const char *line;
    while (sort_next(s, &key, &line)) out.push_back({key, line});
    return out;
}

struct sort_case {
    const char *name;
    size_t memory;
    size_t records;
    uint64_t seed;
    uint64_t runs_at_least;  // 0: none may be written
    int passes_at_least;
    bool unnamed_refused;  // the file system refuses O_TMPFILE
    bool short_read;       // one read of a run gives half of what was asked
};

const sort_case sort_cases[] = {
    {"in memory", SORT_MEMORY_DEFAULT, 3000, 11, 0, 0, false, false},
    {"one merge", 256 << 10, 8000, 12, 4, 0, false, false},
    {"merge passes", SORT_MEMORY_MIN, 8000, 13, 10, 2, false, false},
    {"below the least budget", 1, 3000, 14, 4, 0, false, false},
    {"named files removed at once", SORT_MEMORY_MIN, 3000, 15, 4, 1, true, false},
    {"a short read", 256 << 10, 8000, 16, 4, 0, false, true},
};

TEST(ExternalSort, GivesTheTreesOrderWithEqualKeysInInputOrder) {
    for (const sort_case &c : sort_cases) {
        const uint64_t seed = seed_for(c.seed);
        SCOPED_TRACE(testing::Message() << c.name << ", seed " << seed);
        scratch_dir tmp;
        tmpdir_setting tmpdir(tmp.path);
        const strings files_before = open_files();
        fault_file_ops faults;
        if (c.unnamed_refused) {
            faults.fail_open = true;
            faults.open_errno = EOPNOTSUPP;
        }
        if (c.short_read) faults.short_pread_at = 3;
        tick_log ticks;
        sort_settings settings;
        settings.memory = c.memory;
        settings.fops = faults.table();
        settings.tick = note_tick;
        settings.tick_arg = &ticks;

        const std::vector<record> input = random_records(c.records, seed);
        external_sort *s = sort_begin(settings);
        add_all(s, input);
        sort_counts counts;
        sort_finish_input(s, &counts);
        EXPECT_EQ(counts.records, input.size());
        if (c.runs_at_least == 0) {
            EXPECT_EQ(counts.runs, 0u);
        } else {
            EXPECT_GE(counts.runs, c.runs_at_least);
        }
        EXPECT_GE(counts.passes, c.passes_at_least);
        EXPECT_EQ(ticks.merge_seen, counts.passes > 0);
        EXPECT_TRUE(ticks.done_within_total);
        // The runs are in files nobody can name.
        EXPECT_EQ(names_in(tmp.path), strings{});

        const std::vector<record> out = take_all(s);
        sort_end(s);
        const std::vector<record> expected = tree_order(input);
        ASSERT_EQ(out.size(), expected.size());
        for (size_t i = 0; i < out.size(); i++) {
            ASSERT_EQ(out[i].key, expected[i].key) << "record " << i;
            ASSERT_EQ(out[i].line, expected[i].line) << "record " << i;
        }
        EXPECT_EQ(open_files(), files_before);
        EXPECT_EQ(names_in(tmp.path), strings{});
    }
}

TEST(ExternalSort, EmptyInput) {
    sort_settings settings;
    external_sort *s = sort_begin(settings);
    sort_counts counts;
    sort_finish_input(s, &counts);
    EXPECT_EQ(counts.records, 0u);
    const char *key;
    const char *line;
    EXPECT_FALSE(sort_next(s, &key, &line));
    sort_end(s);
}

// The runs go to TMPDIR, or beside the database when it is unset or empty.
TEST(ExternalSort, RunsGoToTmpdirElseBesideTheDatabase) {
    scratch_dir tmp, database_dir;
    const string database = database_dir.file("db");
    const struct {
        const char *name;
        std::optional<string> tmpdir;
        string expected_dir;
    } cases[] = {
        {"TMPDIR set", tmp.path, tmp.path},
        {"TMPDIR empty", string(), database_dir.path},
        {"TMPDIR unset", std::nullopt, database_dir.path},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tmpdir_setting tmpdir(c.tmpdir);
        sort_settings settings;
        settings.memory = SORT_MEMORY_MIN;
        settings.database = database.c_str();
        external_sort *s = sort_begin(settings);
        add_all(s, random_records(2000, 21));
        size_t in_dir = 0;
        for (const string &target : open_files())
            if (target.rfind(c.expected_dir + "/", 0) == 0) in_dir++;
        EXPECT_GE(in_dir, 1u);
        sort_end(s);
        EXPECT_EQ(names_in(c.expected_dir), strings{});
    }
}

// Each failure of a run file ends the process with its message, in a child
// process; nothing is left in the directory.
TEST(ExternalSort, FailuresOfTheRunFiles) {
    scratch_dir tmp;
    const string missing = tmp.file("missing");
    const struct {
        const char *name;
        string dir;
        void (*set)(fault_file_ops *);
        string err;
    } cases[] = {
        {"a full disk", tmp.path,
         [](fault_file_ops *f) {
             f->fail_pwrite_at = 2;
             f->pwrite_errno = ENOSPC;
         },
         "zelkov: no space left for temporary files in '" + tmp.path + "'.\n"},
        {"no inode left", tmp.path,
         [](fault_file_ops *f) {
             f->fail_open = true;
             f->open_errno = ENOSPC;
         },
         "zelkov: no space left for temporary files in '" + tmp.path + "'.\n"},
        {"a failed write", tmp.path, [](fault_file_ops *f) { f->fail_pwrite_at = 1; },
         "zelkov: cannot write to a temporary file in '" + tmp.path + "'.\n"},
        {"a failed read", tmp.path, [](fault_file_ops *f) { f->fail_pread_at = 2; },
         "zelkov: cannot read a temporary file in '" + tmp.path + "'.\n"},
        {"no such directory", missing, [](fault_file_ops *) {},
         "zelkov: cannot create a temporary file in '" + missing + "'.\n"},
    };
    const std::vector<record> input = random_records(3000, 31);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        child_result r = run_in_child([&] {
            tmpdir_setting tmpdir(c.dir);
            fault_file_ops faults;
            c.set(&faults);
            sort_settings settings;
            settings.memory = SORT_MEMORY_MIN;
            settings.fops = faults.table();
            external_sort *s = sort_begin(settings);
            add_all(s, input);
            sort_counts counts;
            sort_finish_input(s, &counts);
            take_all(s);
            sort_end(s);
        });
        EXPECT_EQ(r.exit_code(), 1) << r.ending();
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(names_in(tmp.path), strings{});
    }
}

TEST(ExternalSort, BudgetFromTheEnvironment) {
    const struct {
        const char *value;  // null: unset
        std::optional<size_t> memory;
    } cases[] = {
        {nullptr, SORT_MEMORY_DEFAULT},
        {"", SORT_MEMORY_DEFAULT},
        {"65536", 65536},
        {"1", 1},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {"16M", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
        child_result r = run_in_child([&] {
            if (c.value != nullptr)
                setenv("ZELKOV_SORT_MEMORY", c.value, 1);
            else
                unsetenv("ZELKOV_SORT_MEMORY");
            std::printf("%zu", sort_memory_from_environment());
        });
        if (c.memory) {
            EXPECT_EQ(r.exit_code(), 0) << r.ending();
            EXPECT_EQ(r.out, std::to_string(*c.memory));
        } else {
            EXPECT_EQ(r.exit_code(), 1);
            EXPECT_EQ(r.err, string("zelkov: ZELKOV_SORT_MEMORY must be a whole number of bytes "
                                    "up to 4294967295, not '") +
                                 c.value + "'.\n");
        }
    }
}

}  // namespace
