// load: builds a database anew, bottom-up, from lines in key order on standard
// input, and puts it in place of the old file only when every line was taken.
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>

#include "admin/admin.h"
#include "util/diagnostics.h"
#include "util/progress.h"
#include "util/record_line.h"
#include "util/text_buffer.h"

int run_load(const char *path) {
    dbop_settings settings = admin_settings();
    dbop_handle *handle = admin_open(path, DBOP_MODE_CREATE, 0644, settings);
    catch_interrupts();
    dbop_load_begin(handle);

    // The percent done is known when the input is a file of known size.
    struct stat input;
    off_t input_size = 0;
    if (fstat(STDIN_FILENO, &input) == 0 && S_ISREG(input.st_mode)) input_size = input.st_size;
    progress_meter meter;
    progress_begin(&meter, "load", "records");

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
        if (!dbop_load_put(handle, key, line)) fatal_error("line %llu: not in key order.", n);
        if (progress_due(&meter)) {
            int percent = -1;
            off_t at = input_size > 0 ? ftello(stdin) : -1;
            if (at >= 0) percent = static_cast<int>(at * 100 / input_size);
            progress_draw(&meter, n, percent > 100 ? 100 : percent);
        }
    }
    // A read cut short by a signal or an error is no end of input.
    stop_if_interrupted();
    if (std::ferror(stdin)) fatal_error("cannot read standard input.");
    text_buffer_close(buffer);
    dbop_load_end(handle);
    dbop_close(handle);
    progress_end(&meter);
    return 0;
}
