/*
 * Makes a unique directory under /tmp with mkdtemp, and on destruction removes it recursively,
 * ignoring any removal error.
 */
#include "tests/support/scratch_dir.h"

#include <stdlib.h>
#include <filesystem>
#include <stdexcept>

scratch_dir::scratch_dir() {
    char tmpl[] = "/tmp/zelkov-test.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

scratch_dir::~scratch_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}
