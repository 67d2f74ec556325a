// A temporary directory for one test, removed with everything in it.
#ifndef ZELKOV_TESTS_SUPPORT_SCRATCH_DIR_H
#define ZELKOV_TESTS_SUPPORT_SCRATCH_DIR_H

#include <string>

struct scratch_dir {
    std::string path;
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    std::string file(const std::string &name) const { return path + "/" + name; }
};

#endif
