// Text helpers of the tests that run the programs: output split into lines,
// output whose order is not promised put in byte order, a file's bytes.
#ifndef ZELKOV_TESTS_SUPPORT_LINES_H
#define ZELKOV_TESTS_SUPPORT_LINES_H

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

// The lines of `text` without their newlines; a last line without one counts.
inline std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines of `text` in byte order.
inline std::vector<std::string> sorted_line_list(const std::string &text) {
    std::vector<std::string> lines = split_lines(text);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The lines of `text` in byte order, each ending in a newline.
inline std::string sorted_lines(const std::string &text) {
    std::string out;
    for (const std::string &line : sorted_line_list(text)) out += line + "\n";
    return out;
}

// The bytes of the file at `path`; empty when it cannot be read.
inline std::string file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#endif
