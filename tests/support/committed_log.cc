/*
 * Leaves a database whose log beside it holds a committed run that was never copied in.
 * leave_committed_log stores the lines through the record layer with the fault table in place,
 * then makes every pwrite on the database's own descriptor fail before closing, so the close
 * commits to the log but cannot copy. log_holds_no_run tells whether a log's bytes hold such a
 * run.
 */
#include "tests/support/committed_log.h"

#include <fstream>
#include <iterator>

#include "mpool/wal.h"
#include "tests/support/fault_file_ops.h"
#include "util/dbop.h"

namespace {

std::string bytes_of(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

bool leave_committed_log(const std::string &path,
                         const std::vector<std::pair<std::string, std::string>> &lines) {
    // The whole file is read before, so the result can prove the database bytes did not change.
    const std::string before = bytes_of(path);
    fault_file_ops fops;
    dbop_settings settings;
    settings.fops = fops.table();
    dbop_handle *h = dbop_open(path.c_str(), DBOP_MODE_UPDATE, 0644, DBOP_ALLOW_DUPS, &settings);
    if (h == nullptr) return false;
    for (const auto &[key, line] : lines) dbop_put(h, key.c_str(), line.c_str());
    // From here every write into the database fails: the commit goes to the
    // log, the copy does not happen.
    fops.only_fd = h->tree->get_fd(h->tree);
    // Combined with the next line, every pwrite from here on fails, whatever the count already is.
    fops.fail_pwrite_at = 1;
    fops.fail_later_pwrites = true;
    dbop_close(h);
    return bytes_of(path) == before;
}

bool log_holds_no_run(const uint8_t *bytes, size_t size) {
    // A file ending at the header runs no iteration and counts as holding no run; only the bytes
    // present are checked.
    for (size_t i = WAL_HEADER_SIZE; i < size && i < WAL_HEADER_SIZE + WAL_COMMIT_SIZE; i++)
        if (bytes[i] != 0) return false;
    return true;
}
