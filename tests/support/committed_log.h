// A run that commits and then cannot copy its changes into the database (its
// writes there fail): the log beside the database holds a committed run, as
// a crash between the commit and the copy leaves it.
#ifndef ZELKOV_TESTS_SUPPORT_COMMITTED_LOG_H
#define ZELKOV_TESTS_SUPPORT_COMMITTED_LOG_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Stores the lines (key, whole line) in the database `path` through the
// record layer, commits them and fails the copy. True when the run committed
// and the database was left as it was.
bool leave_committed_log(const std::string &path,
                         const std::vector<std::pair<std::string, std::string>> &lines);

// True when the `size` bytes of a log hold no run: no commit record follows
// the header (the file ends there, or the record's sector is all zeros).
bool log_holds_no_run(const uint8_t *bytes, size_t size);
inline bool log_holds_no_run(const std::vector<uint8_t> &log) {
    return log_holds_no_run(log.data(), log.size());
}
inline bool log_holds_no_run(const std::string &log) {
    return log_holds_no_run(reinterpret_cast<const uint8_t *>(log.data()), log.size());
}

#endif
