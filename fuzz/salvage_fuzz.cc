// libFuzzer target: arbitrary bytes as a database file, salvaged with the
// smallest pool and with a large one (fuzz/salvage_exercise.h).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/salvage_exercise.h"

namespace {

const std::string &db_path() {
    static const std::string path = [] {
        const char *dir = std::getenv("TMPDIR");
        return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/zelkov_sfuzz_" +
               std::to_string(getpid()) + ".db";
    }();
    return path;
}

bool write_file(const std::string &path, const uint8_t *data, size_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return done == size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &path = db_path();
    if (!write_file(path, data, size)) return 0;
    salvage_exercise::run(path.c_str());
    ::unlink(path.c_str());
    return 0;
}
