/*
 * Meters form a stack through prev, with the newest in `active`, so the clear before a fatal
 * message reaches the one that draws. Each draw sets the next due time a quarter second ahead of
 * the monotonic clock, and progress_due compares the clock with it. A redraw returns to the line
 * start with a carriage return and pads with blanks over a longer earlier line.
 */
#include "util/progress.h"

#include <unistd.h>
#include <cstdio>

namespace {

constexpr long REDRAW_NS = 250000000;  // a quarter of a second

progress_meter *active = nullptr;

// Equal times count as after, so a new meter, whose next_draw is its start, is due at once.
bool after(const timespec &a, const timespec &b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
}

double seconds_between(const timespec &from, const timespec &to) {
    return static_cast<double>(to.tv_sec - from.tv_sec) +
           static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e9;
}

}  // namespace

void progress_begin(progress_meter *m, const char *what, const char *unit) {
    *m = progress_meter{};
    m->on = isatty(STDERR_FILENO) == 1;
    m->what = what;
    m->unit = unit;
    clock_gettime(CLOCK_MONOTONIC, &m->start);
    m->next_draw = m->start;
    m->prev = active;
    active = m;
}

bool progress_due(progress_meter *m) {
    if (!m->on) return false;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return after(now, m->next_draw);
}

void progress_draw(progress_meter *m, uint64_t done, int percent) {
    if (!m->on) return;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    m->next_draw = now;
    m->next_draw.tv_nsec += REDRAW_NS;
    // Carries nanoseconds into seconds: 0.9 s plus 0.25 s gives tv_nsec 1150000000, stored as one
    // more second and 150000000 ns.
    if (m->next_draw.tv_nsec >= 1000000000) {
        m->next_draw.tv_sec++;
        m->next_draw.tv_nsec -= 1000000000;
    }
    char line[160];
    int n = std::snprintf(line, sizeof line, "%s: %llu %s", m->what,
                          static_cast<unsigned long long>(done), m->unit);
    if (percent >= 0 && n < static_cast<int>(sizeof line))
        n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), ", %d%%", percent);
    // A rate over less than half a second says little.
    double elapsed = seconds_between(m->start, now);
    if (elapsed >= 0.5 && n < static_cast<int>(sizeof line))
        n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), ", %.0f %s/s",
                           static_cast<double>(done) / elapsed, m->unit);
    // snprintf returns the length it would have written, so a 200-character line caps n at 159;
    // the size checks above skip further appends once n reached the buffer size.
    if (n >= static_cast<int>(sizeof line)) n = static_cast<int>(sizeof line) - 1;
    // Blanks over what a longer earlier line left.
    int pad = m->shown && m->width > n ? m->width - n : 0;
    std::fprintf(stderr, "\r%s%*s", line, pad, "");
    std::fflush(stderr);
    m->width = n;
    m->shown = true;
}

void progress_clear(progress_meter *m) {
    if (!m->shown) return;
    std::fprintf(stderr, "\r%*s\r", m->width, "");
    std::fflush(stderr);
    m->shown = false;
    m->width = 0;
}

void progress_end(progress_meter *m) {
    progress_clear(m);
    // Only the top meter pops the stack; ending one that is not active leaves `active` as it is.
    if (active == m) active = m->prev;
}

void progress_clear_active() {
    if (active != nullptr) progress_clear(active);
}
