// The file every fuzz target hands its input to: a database in TMPDIR (or
// /tmp) named after the target and the process, so parallel jobs never meet.
#ifndef ZELKOV_FUZZ_FUZZ_FILE_H
#define ZELKOV_FUZZ_FUZZ_FILE_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzz_file {

// The path of this process's file for target `name`; the same on every call.
inline std::string path_for(const char *name) {
    const char *dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/zelkov_" + name + "_" +
           std::to_string(getpid()) + ".db";
}

// Replaces the file at `path` by exactly `size` bytes of `data`; false when
// it could not be written whole.
inline bool write(const std::string &path, const uint8_t *data, size_t size) {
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

}  // namespace fuzz_file

#endif
