// libFuzzer target: arbitrary bytes as a database file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/db_exercise.h"
#include "fuzz/fuzz_file.h"
#include "fuzz/link_mutator.h"

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size,
                                          unsigned int seed) {
    return link_mutator::mutate(data, size, max_size, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = fuzz_file::path_for("db_file_fuzz");
    if (!fuzz_file::write(path, data, size)) return 0;
    // The smallest pool, so that pages are evicted and read back converted.
    db_exercise::run(path.c_str(), 0);
    // A run that could not roll back leaves its journal: it must not meet the
    // next input.
    ::unlink(path.c_str());
    ::unlink((path + "-journal").c_str());
    return 0;
}
