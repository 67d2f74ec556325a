/*
 * Runs test programs as a user that file permissions actually restrict. When the process is not
 * root, every program maps to itself and runs go straight to run_child. When it is root, the
 * constructor copies the programs into a world-searchable scratch directory and probes, in forked
 * children, that "nobody" can switch ids and execute each copy; any failure is stored in
 * unavailable_. Later runs fork, call become, and execv the copy, and the destructor removes the
 * directory only in the process that made it.
 */
#include "tests/support/ordinary_user.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace {

constexpr id_t OVERFLOW_ID = 65534;  // "nobody" where the user database has none

// In a child: drops every group and becomes `uid`/`gid`; exits 125 if it cannot.
void become(uid_t uid, gid_t gid) {
    // Groups and the gid must change before setuid, because once the uid is no longer root the
    // process may no longer change them.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(125);
}

}  // namespace

ordinary_user::ordinary_user(const std::vector<std::string> &programs) {
    switches_ = geteuid() == 0;
    if (!switches_) {
        uid_ = geteuid();
        gid_ = getegid();
        // Mapping each program to itself lets with_copy leave argv untouched in the non-root case.
        for (const std::string &p : programs) copy_of_[p] = p;
        return;
    }
    const passwd *nobody = getpwnam("nobody");
    uid_ = nobody != nullptr ? nobody->pw_uid : OVERFLOW_ID;
    gid_ = nobody != nullptr ? nobody->pw_gid : OVERFLOW_ID;
    char dir[] = "/tmp/zelkov-programs.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        unavailable_ = "cannot make a directory for copies of the programs in /tmp";
        return;
    }
    copies_ = dir;
    // Recording the pid lets the destructor skip removal in a forked child that runs it.
    owner_ = getpid();
    // mkdtemp creates the directory with mode 0700, so "nobody" could not search it without this.
    if (chmod(dir, 0755) != 0) {
        unavailable_ = "cannot open " + copies_ + " to other users";
        return;
    }
    for (const std::string &p : programs) {
        const std::string copy = copies_ + "/" + std::filesystem::path(p).filename().string();
        std::error_code ec;
        std::filesystem::copy_file(p, copy, ec);
        // copy_file with default options reports an error when the target already exists, so two
        // programs with the same file name end here.
        if (ec || chmod(copy.c_str(), 0755) != 0) {
            unavailable_ = "cannot copy " + p + " to " + copy;
            return;
        }
        copy_of_[p] = copy;
    }
    const std::string who = "the user nobody (uid " + std::to_string(uid_) + ")";
    // Exit code 125 from become, or any nonzero code, marks the switch as impossible.
    child_result probe = run_in_child([this] {
        become(uid_, gid_);
        _exit(0);
    });
    if (probe.exit_code() != 0) {
        unavailable_ = "cannot run a child as " + who;
        return;
    }
    // Each copy is checked in its own child that has become "nobody".
    for (const auto &[program, copy] : copy_of_)
        if (!may_access(copy, X_OK)) {
            unavailable_ = who + " cannot execute " + copy;
            return;
        }
}

ordinary_user::~ordinary_user() {
    if (copies_.empty() || getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(copies_, ec);
}

std::vector<std::string> ordinary_user::with_copy(std::vector<std::string> argv) const {
    // at(0) throws std::out_of_range on an empty argv.
    if (auto it = copy_of_.find(argv.at(0)); it != copy_of_.end()) argv[0] = it->second;
    return argv;
}

std::function<void()> ordinary_user::exec_as_user(const std::vector<std::string> &argv) const {
    // argv is captured by value and the lambda is mutable because execv needs non-const char
    // pointers into the strings.
    return [this, args = with_copy(argv)]() mutable {
        std::vector<char *> a;
        for (std::string &s : args) a.push_back(s.data());
        a.push_back(nullptr);
        become(uid_, gid_);
        // execv returns only when it fails, so reaching the next line means the program could not
        // be executed.
        execv(a[0], a.data());
        _exit(127);
    };
}

child_result ordinary_user::run(const std::vector<std::string> &argv, std::string_view input,
                                const child_options &options) const {
    if (!switches_) return run_child(with_copy(argv), input, options);
    return run_in_child(exec_as_user(argv), input, options);
}

std::unique_ptr<child_process> ordinary_user::start(const std::vector<std::string> &argv,
                                                    const child_options &options) const {
    if (!switches_) return std::make_unique<child_process>(with_copy(argv), options);
    return std::make_unique<child_process>(exec_as_user(argv), options);
}

bool ordinary_user::may_access(const std::string &path, int mode) const {
    if (!switches_) return access(path.c_str(), mode) == 0;
    child_result r = run_in_child([&] {
        become(uid_, gid_);
        // access(2) checks the real ids, and become, run as root, sets the real ids as well as the
        // effective ones.
        _exit(access(path.c_str(), mode) == 0 ? 0 : 1);
    });
    return r.exit_code() == 0;
}

#ifdef ZELKOV_BINARY
const ordinary_user &built_programs_user() {
    // Built once on the first call; later calls return the same object.
    static const ordinary_user user({ZELKOV_BINARY, ZELKOV_ADMIN_BINARY});
    return user;
}
#endif
