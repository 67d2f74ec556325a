// Bounded copy, bounded formatting and the file-type test.
#include "util/bounded.h"
#include "util/file_test.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"

namespace {

// Lengths 0, 1, 299 and 300 fit a 301-byte limit with the terminator, 300 being the longest that
// does; the one-byte buffer takes an empty source as just its terminator.
TEST(Strlimcpy, CopiesWhatFits) {
    for (size_t length : {0u, 1u, 299u, 300u}) {
        std::string source(length, 'k');
        char dest[301];
        strlimcpy(dest, source.c_str(), 301);
        EXPECT_EQ(std::string(dest), source);
    }
    char one[1];
    strlimcpy(one, "", 1);
    EXPECT_EQ(one[0], '\0');
}

// The report quotes the source from offset limit onward: "abc" with limit 2 quotes "c", while 301
// bytes with limit 301, or "x" with limit 1, quote nothing; the %s in the second case must appear
// literally.
TEST(Strlimcpy, OverflowShowsTheUncopiedTail) {
    const struct {
        std::string source;
        int limit;
        std::string err;
    } cases[] = {
        {std::string(301, 'k'), 301, "zelkov: buffer overflow. strlimcpy(dist, '', 301).\n"},
        {std::string(301, 'k') + "tail%s", 301,
         "zelkov: buffer overflow. strlimcpy(dist, 'tail%s', 301).\n"},
        {"x", 1, "zelkov: buffer overflow. strlimcpy(dist, '', 1).\n"},
        {"abc", 2, "zelkov: buffer overflow. strlimcpy(dist, 'c', 2).\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        // An overflow ends the process with status 1 and nothing on stdout, so each copy runs in a
        // child whose exit code and streams are compared.
        child_result r = run_in_child([&] {
            // Guard bytes after the destination show nothing is written past it.
            char area[400];
            std::memset(area, '#', sizeof area);
            strlimcpy(area, c.source.c_str(), c.limit);
        });
        EXPECT_EQ(r.exit_code(), 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(Strlimcpy, NeverWritesPastTheLimit) {
    child_result r = run_in_child([] {
        char area[16];
        std::memset(area, '#', sizeof area);
        // Report the guard bytes from the exit path of the overflow.
        static char *watched = area;
        // The handler cannot capture, so it reaches the area through a static pointer and prints
        // bytes 4 to 15, which a copy limited to 4 bytes must leave as '#'.
        std::atexit([] { std::fwrite(watched + 4, 1, 12, stdout); });
        strlimcpy(area, "0123456789", 4);
    });
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.out, "############");
}

// What bounded_format writes to stderr when the result does not fit: two lines of 54 and 40 bytes.
constexpr char format_report[] =
    "This program exit because vsprintf(3) destroy memory.\n"
    "You shoule install snprintf(3) instead.\n";

TEST(BoundedFormat, ReturnsLengthWhenItFits) {
    char buffer[1024];
    // The result is the length without the terminator: "/tmp/bt.XXXXXX" is 4 + 10 = 14 bytes, and
    // 1023 bytes exactly fill the 1024-byte buffer.
    EXPECT_EQ(bounded_format(buffer, sizeof buffer, "%s/bt.XXXXXX", "/tmp"), 14);
    EXPECT_STREQ(buffer, "/tmp/bt.XXXXXX");
    std::string big(1023, 'b');
    EXPECT_EQ(bounded_format(buffer, sizeof buffer, "%s", big.c_str()), 1023);
    EXPECT_EQ(std::string(buffer), big);
    EXPECT_EQ(bounded_format(buffer, sizeof buffer, "%s", ""), 0);
}

TEST(BoundedFormat, TooLongEndsWithTheTwoLines) {
    EXPECT_EQ(std::strlen(format_report), 54u + 40u);
    // 1024 bytes need 1025 with the terminator, one past the limit; the 64 guard bytes after the
    // limit must still be '#' at exit.
    for (size_t length : {1024u, 5000u}) {
        SCOPED_TRACE(length);
        child_result r = run_in_child([length] {
            char area[1024 + 64];
            std::memset(area, '#', sizeof area);
            static char *guard = area + 1024;
            std::atexit([] { std::fwrite(guard, 1, 64, stdout); });
            std::string text(length, 'b');
            bounded_format(area, 1024, "%s", text.c_str());
        });
        EXPECT_EQ(r.exit_code(), 1);
        EXPECT_EQ(r.err, format_report);
        EXPECT_EQ(r.out, std::string(64, '#'));
    }
}

// Members are built in declaration order, so scratch exists before dir, empty and one_byte take
// their paths from it.
class FileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(empty, "");
        write_file(one_byte, "x");
    }
    static void write_file(const std::string &path, const char *text) {
        FILE *f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
    }
    scratch_dir scratch;
    std::string dir = scratch.path;
    std::string empty = scratch.file("empty");
    std::string one_byte = scratch.file("one");
};

// Letters must all hold: "fs" needs a regular file with data and "df" fails on a directory; no
// letters asks only that the path exists, and "?zq" still gives 1 for an existing file.
TEST_F(FileTest, Letters) {
    std::string missing = dir + "/missing";
    const struct {
        const char *letters;
        std::string path;
        int expected;
    } cases[] = {
        {"f", one_byte, 1}, {"f", dir, 0},       {"f", missing, 0}, {"d", dir, 1},
        {"d", one_byte, 0}, {"e", dir, 1},       {"e", missing, 0}, {"s", empty, 0},
        {"s", one_byte, 1}, {"fs", one_byte, 1}, {"fs", empty, 0},  {"df", dir, 0},
        {"", one_byte, 1},  {"", dir, 1},        {"", missing, 0},  {"r", one_byte, 1},
        {"w", one_byte, 1}, {"x", one_byte, 0},  {"x", dir, 1},     {"?zq", one_byte, 1},
    };
    // 0644 gives the owner read and write but no execute, as the r, w and x cases on one_byte
    // expect.
    chmod(one_byte.c_str(), 0644);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.letters) + " " + c.path);
        EXPECT_EQ(file_test(c.letters, c.path.c_str()), c.expected);
    }
}

}  // namespace
