// libFuzzer target: arbitrary bytes as a database file, salvaged with the
// smallest pool and with a large one (fuzz/salvage_exercise.h).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_file.h"
#include "fuzz/salvage_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = fuzz_file::path_for("salvage_fuzz");
    if (!fuzz_file::write(path, data, size)) return 0;
    salvage_exercise::run(path.c_str());
    ::unlink(path.c_str());
    return 0;
}
