// compact: the records of a database streamed in cursor order into a new one
// built bottom-up beside it, which replaces it at the end. The replacement is
// opened first: it holds the old file's exclusive lock (and rolls back a
// crashed run on it), under which the old file is then read.
#include <sys/stat.h>
#include <cerrno>
#include <cstdint>

#include "admin/admin.h"
#include "util/diagnostics.h"
#include "util/progress.h"

int run_compact(const char *path) {
    dbop_settings settings = admin_settings();
    // The new file takes the old one's permission.
    struct stat old_file;
    if (stat(path, &old_file) != 0) open_failed(path, DBOP_MODE_READ, errno);
    if (!S_ISREG(old_file.st_mode))
        open_failed(path, DBOP_MODE_READ, S_ISDIR(old_file.st_mode) ? EISDIR : EINVAL);
    const int perm = static_cast<int>(old_file.st_mode & 07777);
    dbop_handle *out = admin_open(path, DBOP_MODE_CREATE, perm, settings);
    dbop_settings held = settings;
    held.lock_wait = LOCK_HELD;
    dbop_handle *in = admin_open(path, DBOP_MODE_READ, 0, held);
    catch_interrupts();
    dbop_load_begin(out);

    progress_meter meter;
    progress_begin(&meter, "compact", "records");
    uint64_t n = 0;
    for (const char *data = dbop_first(in, nullptr, nullptr, DBOP_SCAN_HIDDEN); data != nullptr;
         data = dbop_next(in)) {
        stop_if_interrupted();
        n++;
        if (!dbop_load_put(out, dbop_last_key(in), data))
            fatal_error("'%s' is damaged: its records are out of key order.", path);
        if (progress_due(&meter)) progress_draw(&meter, n, -1);
    }
    stop_if_interrupted();
    dbop_close(in);
    dbop_load_end(out);
    dbop_close(out);
    progress_end(&meter);
    return 0;
}
