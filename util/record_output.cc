/*
 * Records gather in one 64 KiB static buffer that write_held empties with write(2), looping over
 * short writes and retrying EINTR. The first append learns whether stdout is a terminal and
 * registers the exit flush; once a write fails, `failed` stays set and held data is dropped.
 */
#include "util/record_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/text_buffer.h"

namespace {

constexpr size_t OUT_SIZE = 1 << 16;

char out_buffer[OUT_SIZE];
size_t held = 0;
bool failed = false;
int terminal = -1;  // unknown until the first record

void write_held() {
    const char *p = out_buffer;
    size_t n = held;
    held = 0;
    while (n > 0 && !failed) {
        ssize_t w = write(STDOUT_FILENO, p, n);
        if (w < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as failure too, so the loop cannot spin without progress.
        if (w <= 0) {
            failed = true;
            break;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void flush_at_exit() { write_held(); }

void first_use() {
    terminal = isatty(STDOUT_FILENO) ? 1 : 0;
    std::atexit(flush_at_exit);
}

}  // namespace

void out_bytes(const char *bytes, size_t n) {
    if (terminal < 0) first_use();
    // The common case: it fits.
    if (n <= OUT_SIZE - held) {
        std::memcpy(out_buffer + held, bytes, n);
        held += n;
        return;
    }
    // Fills the buffer to the brim before each write: with nothing held, a 100 KiB line leaves as
    // one 64 KiB write and keeps 36 KiB held.
    while (n > 0) {
        if (held == OUT_SIZE) write_held();
        size_t room = OUT_SIZE - held;
        size_t take = n < room ? n : room;
        std::memcpy(out_buffer + held, bytes, take);
        held += take;
        bytes += take;
        n -= take;
    }
}

void out_line(const char *text) {
    out_bytes(text, std::strlen(text));
    out_bytes("\n", 1);
}

void out_detabbed(const char *text) {
    // The common line: no tab, and it fits with its newline as one copy.
    const char *end = strchrnul(text, '\t');
    size_t length = static_cast<size_t>(end - text);
    // terminal >= 0 means first_use already ran, else out_bytes takes the work and runs it; the
    // strict < leaves room for the newline.
    if (*end == '\0' && terminal >= 0 && length < OUT_SIZE - held) {
        std::memcpy(out_buffer + held, text, length);
        out_buffer[held + length] = '\n';
        held += length + 1;
        return;
    }
    expand_tabs(text, [](const char *bytes, size_t n) { out_bytes(bytes, n); });
}

void out_end_record() {
    if (terminal == 1) write_held();
}

int out_flush() {
    write_held();
    return failed ? -1 : 0;
}

bool out_failed() { return failed; }
