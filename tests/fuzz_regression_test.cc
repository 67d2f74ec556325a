// Replays the fuzz targets' exercises over the seed corpus and over every
// reproducer kept in fuzz/regressions (damaged files that once crashed the
// engine) and fuzz/regressions/tool (files that once broke the tool's
// commands). Seeds are valid databases and must also pass the structural
// checker before and after the engine's exercise.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "btree/btree.h"
#include "fuzz/db_exercise.h"
#include "fuzz/salvage_exercise.h"
#include "fuzz/tool_exercise.h"
#include "fuzz/wal_exercise.h"
#include "tests/support/tree_check.h"

namespace {

namespace fs = std::filesystem;

// The files of a directory of the fuzz tree, which must be there: a replay
// of nothing would pass without checking anything.
std::vector<fs::path> files_in(const char *sub) {
    std::vector<fs::path> v;
    fs::path dir = fs::path(ZELKOV_SOURCE_DIR) / sub;
    if (!fs::is_directory(dir)) {
        ADD_FAILURE() << dir.string() << " is missing";
        return v;
    }
    for (const auto &e : fs::directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename().string()[0] != '.') v.push_back(e.path());
    std::sort(v.begin(), v.end());
    return v;
}

std::string scratch_copy(const fs::path &from) {
    std::string to = testing::TempDir() + "zelkov_replay_" + std::to_string(getpid()) + ".db";
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    return to;
}

void expect_sound(const std::string &path) {
    db_handle *db = access_open(path.c_str(), O_RDONLY, 0600, ACCESS_BTREE, nullptr);
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(tree_is_sound(db));
    EXPECT_EQ(db->close(db), 0);
}

TEST(FuzzReplay, SeedCorpusIsSoundAndSurvivesTheExercise) {
    std::vector<fs::path> seeds = files_in("fuzz/corpus");
    ASSERT_FALSE(seeds.empty());
    for (const fs::path &f : seeds) {
        SCOPED_TRACE(f.string());
        std::string path = scratch_copy(f);
        ASSERT_NO_FATAL_FAILURE(expect_sound(path));
        db_exercise::run(path.c_str(), 0);
        ASSERT_NO_FATAL_FAILURE(expect_sound(path));
        ::unlink(path.c_str());
    }
}

TEST(FuzzReplay, DamagedFilesFromPastFindings) {
    const std::vector<fs::path> findings = files_in("fuzz/regressions");
    ASSERT_FALSE(findings.empty());
    for (const fs::path &f : findings) {
        SCOPED_TRACE(f.string());
        std::string path = scratch_copy(f);
        replay_verifier(path);
        salvage_exercise::run(path.c_str());
        db_exercise::run(path.c_str(), 0);
        ::unlink(path.c_str());
    }
}

// Every database and log pair of the log's target, its seeds and past
// findings (fuzz/regressions/wal): the exercise finds nothing wrong.
TEST(FuzzReplay, LogsBesideTheirDatabases) {
    std::vector<fs::path> inputs = files_in("fuzz/wal_corpus");
    ASSERT_FALSE(inputs.empty());
    for (const fs::path &f : files_in("fuzz/regressions/wal")) inputs.push_back(f);
    for (const fs::path &f : inputs) {
        SCOPED_TRACE(f.string());
        std::ifstream in(f, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        EXPECT_EQ(wal_exercise::run(wal_log::split(reinterpret_cast<const uint8_t *>(bytes.data()),
                                                   bytes.size())),
                  "");
    }
}

// Every file of both targets through the tool's commands: the seeds of text
// lines as the tool stores them (*_lines.db) must come through with every
// command succeeding and the tree still sound; other files must only end (a
// fatal error returns here through the exit hook).
TEST(FuzzReplay, ToolCommandsOnEveryFile) {
    for (const char *sub : {"fuzz/corpus", "fuzz/regressions", "fuzz/regressions/tool"}) {
        for (const fs::path &f : files_in(sub)) {
            SCOPED_TRACE(f.string());
            std::string path = scratch_copy(f);
            const int failures = tool_exercise::run(path.c_str());
            if (f.filename().string().find("_lines") != std::string::npos) {
                EXPECT_EQ(failures, 0);
                ASSERT_NO_FATAL_FAILURE(expect_sound(path));
            }
            ::unlink(path.c_str());
            ::unlink((path + "-journal").c_str());
        }
    }
}

}  // namespace
