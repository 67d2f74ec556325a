// Fatal errors, the out-of-memory report and the version output, each run in a
// forked child so that its exit, status and both outputs can be checked.
#include "util/diagnostics.h"
#include "util/program.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/child_process.h"

namespace {

TEST(FatalError, FormatsArgumentsAndExitsWithOne) {
    const struct {
        void (*call)();
        std::string err;
    } cases[] = {
        {[] { fatal_error("data part not found."); }, "zelkov: data part not found.\n"},
        // A percent sign in an argument is text, never a format.
        {[] { fatal_error("cannot open '%s'.", "a%sb%n%%c"); },
         "zelkov: cannot open 'a%sb%n%%c'.\n"},
        {[] { fatal_error("x %d y '%s'", 301, ""); }, "zelkov: x 301 y ''\n"},
        {[] { fatal_error("%s", ""); }, "zelkov: \n"},
        {[] { report_out_of_memory(); }, "zelkov: short of memory.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        child_result r = run_in_child(c.call);
        EXPECT_EQ(r.exit_code(), 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(FatalError, FlushesBufferedStandardOutput) {
    child_result r = run_in_child([] {
        // Fully buffered, as standard output is when it goes to a pipe or file.
        static char buffer[BUFSIZ];
        std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
        std::printf("line one\n");
        std::printf("line two\n");
        fatal_error("stop.");
    });
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.out, "line one\nline two\n");
    EXPECT_EQ(r.err, "zelkov: stop.\n");
}

TEST(FatalError, EndsWithOneEvenWhenStandardErrorIsClosed) {
    child_result r = run_in_child([] {
        std::fclose(stderr);
        fatal_error("nobody hears this.");
    });
    EXPECT_EQ(r.exit_code(), 1);
}

TEST(ShowVersion, PrintsTheVersionAlone) {
    child_result r = run_in_child([] { show_version(); });
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.out, "4.5\n");
    EXPECT_EQ(r.err, "");
}

}  // namespace
