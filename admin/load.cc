// load: builds a database anew, bottom-up, from lines on standard input, and
// puts it in place of the old file only when every line was taken. The lines
// come in key order, or with --unsorted in any order, sorted first
// (util/external_sort.h).
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>

#include "admin/admin.h"
#include "util/diagnostics.h"
#include "util/external_sort.h"
#include "util/progress.h"
#include "util/record_line.h"
#include "util/spool.h"
#include "util/text_buffer.h"

namespace {

// Reads standard input to its end and calls take(line, length, key, n) for
// each line that makes a record (n: its line number, from 1). A line that
// does not, a signal or a read error ends the run. Draws `meter` with the
// percent read when the input is a file of known size.
template <typename Take>
void read_records(progress_meter *meter, Take take) {
    struct stat input;
    off_t input_size = 0;
    if (fstat(STDIN_FILENO, &input) == 0 && S_ISREG(input.st_mode)) input_size = input.st_size;
    text_buffer *buffer = text_buffer_open(1024);
    char key[DBOP_MAX_KEY + 1];
    size_t length = 0;
    unsigned long long n = 0;
    while (char *line = text_buffer_get_line(buffer, stdin, LINE_STRIP_EOL, &length)) {
        stop_if_interrupted();
        n++;
        if (const char *wrong = record_key(line, length, key))
            fatal_error("line %llu: %s", n, wrong);
        if (key[0] == '\0') fatal_error("line %llu: primary key size == 0.", n);
        take(line, length, key, n);
        if (progress_due(meter)) {
            int percent = -1;
            off_t at = input_size > 0 ? ftello(stdin) : -1;
            if (at >= 0) percent = static_cast<int>(at * 100 / input_size);
            progress_draw(meter, n, percent > 100 ? 100 : percent);
        }
    }
    // A read cut short by a signal or an error is no end of input.
    stop_if_interrupted();
    if (std::ferror(stdin)) fatal_error("cannot read standard input.");
    text_buffer_close(buffer);
}

int percent_of(uint64_t done, uint64_t total) {
    return total == 0 ? -1 : static_cast<int>(done * 100 / total);
}

// The sort's tick: a signal stops it; a merge pass shows on the meter.
void sort_tick(void *arg, uint64_t done, uint64_t total) {
    stop_if_interrupted();
    auto *meter = static_cast<progress_meter *>(arg);
    if (total > 0 && progress_due(meter)) progress_draw(meter, done, percent_of(done, total));
}

// Loads the lines of `spool` into `handle`, their line numbers counted again.
void load_spooled(dbop_handle *handle, input_spool *spool) {
    char key[DBOP_MAX_KEY + 1];
    size_t length = 0;
    unsigned long long n = 0;
    while (char *line = spool_next(spool, &length)) {
        stop_if_interrupted();
        n++;
        record_key(line, length, key);  // checked as it was read
        if (!dbop_load_put(handle, key, line)) fatal_error("line %llu: not in key order.", n);
    }
}

}  // namespace

int run_load(const char *path) {
    // A load reads its input while it waits for busy locks (a pipeline from
    // the database it replaces goes on): the lines wait in a spool.
    dbop_settings settings = admin_settings();
    dbop_handle *handle = program_open_unless_busy(path, DBOP_MODE_CREATE, 0644, settings);
    catch_interrupts();
    progress_meter meter;
    progress_begin(&meter, "load", "records");
    if (handle != nullptr) {
        dbop_load_begin(handle);
        read_records(&meter,
                     [handle](const char *line, size_t, const char *key, unsigned long long n) {
                         if (!dbop_load_put(handle, key, line))
                             fatal_error("line %llu: not in key order.", n);
                     });
    } else {
        input_spool *spool = spool_begin(path);
        read_records(&meter, [spool](const char *line, size_t length, const char *,
                                     unsigned long long) { spool_add(spool, line, length); });
        spool_rewind(spool);
        handle = admin_open(path, DBOP_MODE_CREATE, 0644, settings);
        dbop_load_begin(handle);
        load_spooled(handle, spool);
        spool_end(spool);
    }
    dbop_load_end(handle);
    dbop_close(handle);
    progress_end(&meter);
    return 0;
}

int run_load_unsorted(const char *path) {
    sort_settings sorting;
    sorting.memory = sort_memory_from_environment();
    // Busy locks are waited for once the input is sorted (it is read
    // meanwhile, so that a pipeline from the database goes on).
    dbop_settings settings = admin_settings();
    dbop_handle *handle = program_open_unless_busy(path, DBOP_MODE_CREATE, 0644, settings);
    catch_interrupts();

    // The progress line shows each phase in turn: the input read into runs,
    // merge passes if any, the load.
    progress_meter meter;
    progress_begin(&meter, "sort", "records");
    sorting.database = path;
    sorting.tick = sort_tick;
    sorting.tick_arg = &meter;
    external_sort *sort = sort_begin(sorting);
    read_records(&meter,
                 [sort](const char *line, size_t length, const char *key, unsigned long long) {
                     sort_add(sort, line, length, std::strlen(key));
                 });
    progress_end(&meter);
    progress_begin(&meter, "merge", "records");
    sort_counts counts;
    sort_finish_input(sort, &counts);
    progress_end(&meter);

    if (handle == nullptr) handle = admin_open(path, DBOP_MODE_CREATE, 0644, settings);
    progress_begin(&meter, "load", "records");
    dbop_load_begin(handle);
    const char *key;
    const char *line;
    uint64_t n = 0;
    while (sort_next(sort, &key, &line)) {
        stop_if_interrupted();
        // The sort gives the tree's order: a refusal is a fault of this program.
        if (!dbop_load_put(handle, key, line)) fatal_error("cannot write to database.");
        n++;
        if (progress_due(&meter)) progress_draw(&meter, n, percent_of(n, counts.records));
    }
    sort_end(sort);
    dbop_load_end(handle);
    dbop_close(handle);
    progress_end(&meter);
    return 0;
}
