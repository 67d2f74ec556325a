// The buffered record output: lines go out whole and in order with their tabs
// expanded, whichever way they meet the edge of the output buffer.
#include "util/record_output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/support/detabbed.h"

namespace {

// Runs `lines` through out_detabbed with standard output sent to a file and
// returns what reached the file.
std::string written(const std::vector<std::string> &lines) {
    std::fflush(stdout);
    FILE *file = std::tmpfile();
    int saved = dup(STDOUT_FILENO);
    dup2(fileno(file), STDOUT_FILENO);
    for (const std::string &line : lines) out_detabbed(line.c_str());
    int flushed = out_flush();
    dup2(saved, STDOUT_FILENO);
    close(saved);
    EXPECT_EQ(flushed, 0);
    std::string bytes;
    std::rewind(file);
    for (int c; (c = std::fgetc(file)) != EOF;) bytes.push_back(static_cast<char>(c));
    std::fclose(file);
    return bytes;
}

std::string expected_of(const std::vector<std::string> &lines) {
    std::string expected;
    for (const std::string &line : lines) expected += detabbed(line);
    return expected;
}

TEST(RecordOutput, LineEndingAtTheBufferEdge) {
    // The buffer starts empty after each run: a first line of 1000 bytes, then
    // one whose newline falls just before, on, or just after the 64 KiB edge.
    constexpr size_t edge = 1 << 16;
    for (size_t second : {edge - 1002, edge - 1001, edge - 1000, edge - 999}) {
        for (bool tab : {false, true}) {
            SCOPED_TRACE(std::to_string(second) + (tab ? " with a tab" : ""));
            std::vector<std::string> lines = {std::string(1000, 'a'), std::string(second, 'b'),
                                              "c"};
            if (tab) lines[1].back() = '\t';
            EXPECT_TRUE(written(lines) == expected_of(lines));
        }
    }
}

TEST(RecordOutput, LinesAcrossBufferEdgesComeOutWhole) {
    // Lines of every length from empty to longer than the 64 KiB buffer, some
    // with tabs, so line ends and tab runs fall before, on and after its edge.
    const uint32_t seed = 20261213;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::vector<std::string> lines;
    std::string expected;
    for (int i = 0; i < 3000; i++) {
        size_t length = random() % 8 == 0 ? random() % 70000 : random() % 300;
        std::string line(length, 'x');
        for (char &c : line) c = static_cast<char>('a' + random() % 26);
        if (random() % 4 == 0 && length > 0) line[random() % length] = '\t';
        expected += detabbed(line);
        lines.push_back(std::move(line));
    }
    EXPECT_TRUE(written(lines) == expected);
}

}  // namespace
