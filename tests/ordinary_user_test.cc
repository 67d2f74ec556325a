// The runner of programs as an ordinary user reaches a program that only its
// owner may reach, as a checkout in a private directory is when the tests run
// as root: it runs a copy, as "nobody".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/scratch_dir.h"

namespace {

using std::string;

TEST(OrdinaryUser, RunsAProgramFromAPrivateDirectory) {
    scratch_dir private_dir;
    ASSERT_EQ(chmod(private_dir.path.c_str(), 0700), 0);
    const string program = private_dir.file("zelkov");
    std::filesystem::copy_file(zelkov_binary(), program);

    ordinary_user user({program});
    if (!user.unavailable().empty()) GTEST_SKIP() << user.unavailable();
    if (user.switches_user()) {
        EXPECT_NE(user.uid(), 0u);
        EXPECT_FALSE(user.may_access(program, X_OK)) << "the directory is not private";
    } else {
        EXPECT_EQ(user.uid(), geteuid());
    }

    const child_result version = run_zelkov({"--version"});
    ASSERT_EQ(version.exit_code(), 0) << version.ending();
    child_result r = user.run({program, "--version"});
    EXPECT_EQ(r.exit_code(), 0) << r.ending();
    EXPECT_EQ(r.out, version.out);
    r = user.start({program, "--version"})->finish();
    EXPECT_EQ(r.exit_code(), 0) << r.ending();
    EXPECT_EQ(r.out, version.out);

    // Other programs run as named, as the same user.
    r = user.run({"/usr/bin/id", "-u"});
    EXPECT_EQ(r.exit_code(), 0) << r.ending();
    EXPECT_EQ(r.out, std::to_string(user.uid()) + "\n");
}

TEST(OrdinaryUser, SaysWhyWhenTheProgramCannotBeCopied) {
    if (geteuid() != 0) GTEST_SKIP() << "only root copies the programs";
    ordinary_user user({"/nonexistent/zelkov"});
    EXPECT_NE(user.unavailable().find("/nonexistent/zelkov"), string::npos) << user.unavailable();
}

}  // namespace
