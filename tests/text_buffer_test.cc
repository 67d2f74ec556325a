// The growable text buffer, its line reader and the tab-expanding printer.
#include "util/text_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/detabbed.h"

namespace {

// A read stream over `bytes` (NUL bytes included).
struct memory_stream {
    explicit memory_stream(std::string bytes) : data(std::move(bytes)) {
        stream =
            data.empty() ? std::fopen("/dev/null", "r") : fmemopen(data.data(), data.size(), "r");
    }
    ~memory_stream() { std::fclose(stream); }
    std::string data;
    FILE *stream;
};

// Every line the reader returns for `input` with `flags`, with true lengths.
std::vector<std::string> read_lines(const std::string &input, int flags, int capacity = 1024) {
    memory_stream in(input);
    text_buffer *buffer = text_buffer_open(capacity);
    std::vector<std::string> lines;
    size_t length = 0;
    while (char *line = text_buffer_get_line(buffer, in.stream, flags, &length))
        lines.emplace_back(line, length);
    // After the end, the reader keeps answering none.
    EXPECT_EQ(text_buffer_get_line(buffer, in.stream, flags), nullptr);
    text_buffer_close(buffer);
    return lines;
}

using lines = std::vector<std::string>;

TEST(TextBufferOpen, DefaultsAndCapacity) {
    for (int initial : {0, -5}) {
        text_buffer *b = text_buffer_open(initial);
        EXPECT_EQ(b->capacity, 80);
        EXPECT_EQ(b->limit - b->start, 80);
        EXPECT_EQ(b->write_pos, b->start);
        text_buffer_close(b);
    }
    text_buffer *b = text_buffer_open(1024);
    EXPECT_EQ(b->capacity, 1024);
    text_buffer_grow(b, 3);  // at least 80
    EXPECT_EQ(b->capacity, 1104);
    text_buffer_grow(b, 200);
    EXPECT_EQ(b->capacity, 1304);
    EXPECT_EQ(b->limit - b->start, 1304);
    text_buffer_close(b);
}

TEST(TextBufferGetLine, GrowsKeepingHeldText) {
    memory_stream in("abc\ndef\n");
    text_buffer *b = text_buffer_open(2);
    ASSERT_STREQ(text_buffer_get_line(b, in.stream, 0), "abc\n");
    text_buffer_grow(b, 80);
    EXPECT_STREQ(b->start, "abc\n");
    EXPECT_EQ(b->write_pos - b->start, 4);
    text_buffer_close(b);
}

TEST(TextBufferGetLine, LongLineComesBackWhole) {
    std::string line(5000, 'x');
    for (size_t i = 0; i < line.size(); i++) line[i] = static_cast<char>('a' + i % 26);
    memory_stream in(line + "\nnext\n");
    text_buffer *b = text_buffer_open(1024);
    size_t length = 0;
    char *got = text_buffer_get_line(b, in.stream, LINE_STRIP_EOL, &length);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), line);
    EXPECT_EQ(length, 5000u);
    // Grown in steps of 80 bytes, to no more than one step beyond what was needed.
    EXPECT_EQ((b->capacity - 1024) % 80, 0);
    EXPECT_GE(b->capacity, 5001);
    EXPECT_LT(b->capacity, 5001 + 80);
    int grown = b->capacity;
    EXPECT_STREQ(text_buffer_get_line(b, in.stream, LINE_STRIP_EOL), "next");
    EXPECT_EQ(b->capacity, grown);  // the buffer keeps its largest size
    text_buffer_close(b);
}

TEST(TextBufferGetLine, LineEnds) {
    const struct {
        const char *name;
        std::string input;
        int flags;
        lines expected;
    } cases[] = {
        {"newline kept without strip", "a b\nc\n", 0, {"a b\n", "c\n"}},
        {"newline stripped", "a b\nc\n", LINE_STRIP_EOL, {"a b", "c"}},
        {"CR LF stripped", "a b\r\nc\r\n", LINE_STRIP_EOL, {"a b", "c"}},
        {"CR LF kept without strip", "a\r\n", 0, {"a\r\n"}},
        {"two CRs lose one", "a\r\r\n", LINE_STRIP_EOL, {"a\r"}},
        {"CR inside the line stays", "a\rb\n", LINE_STRIP_EOL, {"a\rb"}},
        {"last line without newline", "a\nlast", LINE_STRIP_EOL, {"a", "last"}},
        {"last line without newline, no strip", "a\nlast", 0, {"a\n", "last"}},
        // A CR LF file whose last line lost its LF reads the same as the others.
        {"last line ending in CR", "a\r\nb\r", LINE_STRIP_EOL, {"a", "b"}},
        {"empty line is the empty string", "\n\nx\n", LINE_STRIP_EOL, {"", "", "x"}},
        {"lone CR line is the empty string", "\r\n", LINE_STRIP_EOL, {""}},
        {"empty input", "", LINE_STRIP_EOL, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_lines(c.input, c.flags), c.expected);
        // The same through a tiny buffer that must grow on every line.
        EXPECT_EQ(read_lines(c.input, c.flags, 1), c.expected);
    }
}

// Lines whose end falls exactly on the end of the free space read the same.
TEST(TextBufferGetLine, LineEndsOnEveryBufferBoundary) {
    for (int capacity = 1; capacity <= 12; capacity++) {
        SCOPED_TRACE(capacity);
        EXPECT_EQ(read_lines("0123456789\r\n", LINE_STRIP_EOL, capacity), lines{"0123456789"});
        EXPECT_EQ(read_lines("0123456789\r", LINE_STRIP_EOL, capacity), lines{"0123456789"});
        EXPECT_EQ(read_lines("0123456789", 0, capacity), lines{"0123456789"});
    }
}

// A NUL byte does not end a line; the length says where the line really ends.
TEST(TextBufferGetLine, ReportsTrueLengthPastNulBytes) {
    std::string input("k v\0tail\n\0\nx y\n", 15);
    lines got = read_lines(input, LINE_STRIP_EOL);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], std::string("k v\0tail", 8));
    EXPECT_EQ(got[1], std::string("\0", 1));
    EXPECT_EQ(got[2], "x y");
}

TEST(TextBufferGetLine, AppendAddsToHeldText) {
    memory_stream in("one\ntwo\nthree");
    text_buffer *b = text_buffer_open(4);
    size_t length = 0;
    EXPECT_STREQ(text_buffer_get_line(b, in.stream, LINE_STRIP_EOL), "one");
    EXPECT_STREQ(text_buffer_get_line(b, in.stream, LINE_APPEND | LINE_STRIP_EOL, &length),
                 "onetwo");
    EXPECT_EQ(length, 6u);
    EXPECT_STREQ(text_buffer_get_line(b, in.stream, LINE_APPEND), "onetwothree");
    // At end of input the held text is still returned under LINE_APPEND.
    EXPECT_STREQ(text_buffer_get_line(b, in.stream, LINE_APPEND), "onetwothree");
    EXPECT_EQ(text_buffer_get_line(b, in.stream, 0), nullptr);
    text_buffer_close(b);
}

// A stream whose reads hand out `parts` in turn, then fail with `error`.
struct failing_stream {
    failing_stream(std::vector<std::string> parts, int error)
        : parts(std::move(parts)), error(error) {
        stream = fopencookie(this, "r", {read_part, nullptr, nullptr, nullptr});
    }
    ~failing_stream() { std::fclose(stream); }
    static ssize_t read_part(void *cookie, char *to, size_t size) {
        auto *s = static_cast<failing_stream *>(cookie);
        if (s->next == s->parts.size()) {
            errno = s->error;
            return -1;
        }
        std::string &part = s->parts[s->next++];
        size_t n = std::min(size, part.size());
        std::memcpy(to, part.data(), n);
        return static_cast<ssize_t>(n);
    }
    std::vector<std::string> parts;
    int error;
    size_t next = 0;
    FILE *stream;
};

// A read error is no end of input: the reader answers none with the error on
// the stream, and the part of a line read before it is not handed out.
TEST(TextBufferGetLine, ReadErrorIsNoEndOfInput) {
    for (int error : {EIO, EISDIR, EINTR}) {
        SCOPED_TRACE(error);
        failing_stream in({"k v\nhalf a l", "ine"}, error);
        text_buffer *b = text_buffer_open(80);
        EXPECT_STREQ(text_buffer_get_line(b, in.stream, LINE_STRIP_EOL), "k v");
        errno = 0;
        EXPECT_EQ(text_buffer_get_line(b, in.stream, LINE_APPEND | LINE_STRIP_EOL), nullptr);
        EXPECT_EQ(errno, error);
        EXPECT_TRUE(std::ferror(in.stream));
        // Held text stays as it was before the call.
        EXPECT_STREQ(b->start, "k v");
        text_buffer_close(b);
    }
}

TEST(PrintDetabbed, ExpandsTabsToStopsOfEight) {
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"\t", "        \n"},
        {"abcdefg\t", "abcdefg \n"},
        {"abcdefgh\t", "abcdefgh        \n"},
        {"k\tv", "k       v\n"},
        {"\t\tx", "                x\n"},
        {"ab\tc\td", "ab      c       d\n"},
        {"", "\n"},
        {"no tabs here", "no tabs here\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(detabbed(c.text), c.expected);
    }
}

}  // namespace
