// libFuzzer target: a database beside an arbitrary log (fuzz/wal_exercise.h),
// the input split as fuzz/wal_log.h says, mutated by fuzz/wal_mutator.h.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/wal_exercise.h"
#include "fuzz/wal_log.h"
#include "fuzz/wal_mutator.h"

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size,
                                          unsigned int seed) {
    return wal_mutator::mutate(data, size, max_size, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string broken = wal_exercise::run(wal_log::split(data, size));
    if (!broken.empty()) {
        std::fprintf(stderr, "wal_fuzz: %s\n", broken.c_str());
        std::abort();
    }
    return 0;
}
