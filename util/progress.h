// A progress line on standard error for long work: how much is done, the
// percent where the whole is known, and the rate, redrawn in place ("\r") at
// most four times a second and cleared at the end. It is drawn only when
// standard error is a terminal; otherwise every call returns at once.
#ifndef ZELKOV_UTIL_PROGRESS_H
#define ZELKOV_UTIL_PROGRESS_H

#include <cstdint>
#include <ctime>

struct progress_meter {
    bool on;               // standard error is a terminal
    bool shown;            // a line is on the screen
    const char *what;      // the work, e.g. "load"
    const char *unit;      // what is counted, e.g. "records"
    timespec start;        // when the work began
    timespec next_draw;    // no redraw before this
    int width;             // characters of the line on the screen
    progress_meter *prev;  // the meter that was active before this one
};

// Starts a meter for `what`, counting `unit` (both must outlive the meter),
// and makes it the active one that fatal_error clears. Draws nothing yet.
void progress_begin(progress_meter *m, const char *what, const char *unit);

// True when the line should be drawn now: standard error is a terminal and
// the first draw, or a quarter of a second since the last, is due. Cheap.
bool progress_due(progress_meter *m);

// Draws the line: "WHAT: DONE UNIT[, PERCENT%][, RATE UNIT/s]". `percent` is
// 0..100, or -1 when the whole is not known. Does nothing when off.
void progress_draw(progress_meter *m, uint64_t done, int percent);

// Takes the line off the screen (before other output to the terminal); the
// next draw puts it back.
void progress_clear(progress_meter *m);

// Clears the line and retires the meter.
void progress_end(progress_meter *m);

// Clears the line of the active meter, if any: fatal_error calls this before
// writing its message.
void progress_clear_active();

#endif
