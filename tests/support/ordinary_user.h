// Runs programs as an ordinary user, for the tests where a permission matters.
// Permissions do not stop root, so a test run as root runs them as "nobody"
// instead. That user may be unable to reach the build (a checkout in a private
// directory, as root's home is or as mktemp -d makes): it runs copies of the
// programs kept in a scratch directory that any user may search.
#ifndef ZELKOV_TESTS_SUPPORT_ORDINARY_USER_H
#define ZELKOV_TESTS_SUPPORT_ORDINARY_USER_H

#include <sys/types.h>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child_process.h"

class ordinary_user {
  public:
    // Prepares runs of `programs` (paths of executables). As root: takes the
    // ids of "nobody" (65534 when there is no such entry), copies the programs
    // into a scratch directory of mode 0755 and checks that a child turned
    // into that user can execute the copies; as anyone else: runs them where
    // they are. What goes wrong is kept for unavailable(), never thrown.
    explicit ordinary_user(const std::vector<std::string> &programs);
    // Removes the copies; not in a forked child that ends by exit().
    ~ordinary_user();
    ordinary_user(const ordinary_user &) = delete;
    ordinary_user &operator=(const ordinary_user &) = delete;

    // Empty when runs can be made; otherwise why not, in one line (for
    // GTEST_SKIP). The other members must not be used then.
    const std::string &unavailable() const { return unavailable_; }
    // True when runs change user, that is when this process is root.
    bool switches_user() const { return switches_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

    // Runs `argv` as the user to its end with `input` on standard input. An
    // argv[0] given to the constructor is replaced by its copy; any other
    // program runs as named. Exit status 125 means the user could not be
    // changed, 127 that the program could not be executed.
    child_result run(const std::vector<std::string> &argv, std::string_view input = {},
                     const child_options &options = {}) const;
    // Starts `argv` as run() does and hands the running child over, for a
    // test that writes its input or signals it as it goes.
    std::unique_ptr<child_process> start(const std::vector<std::string> &argv,
                                         const child_options &options = {}) const;
    // Whether the user may access `path` as access(2) with `mode` (R_OK, W_OK,
    // X_OK, F_OK) says, asked by a child turned into that user.
    bool may_access(const std::string &path, int mode) const;

  private:
    // `argv` with a program given to the constructor replaced by its copy.
    std::vector<std::string> with_copy(std::vector<std::string> argv) const;
    // The body of a child that becomes the user and executes `argv`.
    std::function<void()> exec_as_user(const std::vector<std::string> &argv) const;

    std::string unavailable_;
    bool switches_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::string copies_;  // the directory of the copies, empty if none was made
    pid_t owner_ = 0;     // the process that made it
    std::map<std::string, std::string> copy_of_;  // program -> the path to run
};

#ifdef ZELKOV_BINARY
// The one ordinary_user of this test program for the built zelkov and
// zelkov-admin, made on first use and kept to the end of the process.
const ordinary_user &built_programs_user();
#endif

#endif
