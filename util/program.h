// What both programs do around their one command: the standard streams at the
// start, the signals that stop a command, the messages of a failed open, the
// lines of standard input, and the end of the run with its output checked.
#ifndef ZELKOV_UTIL_PROGRAM_H
#define ZELKOV_UTIL_PROGRAM_H

#include <csignal>
#include <cstddef>

#include "util/dbop.h"
#include "util/text_buffer.h"

// How a program presents itself.
struct program_traits {
    const char *name;            // prefix of every diagnostic; must outlive the run
    bool explains_failed_opens;  // "cannot open 'NAME': REASON." instead of "...'NAME'."
};

// Starts the run; called first, before any file is opened. Descriptors 0, 1
// and 2 that are closed are opened on /dev/null, 0 write-only and 1 and 2
// read-only: no file of the run can take their numbers, and a closed stream
// still fails every read or write as before. SIGXFSZ is ignored, so a write
// past RLIMIT_FSIZE fails like one on a full disk. Standard input and output get
// 64 KiB buffers (output on a terminal keeps its line buffering). Ends the
// run with "cannot open '/dev/null'." when that cannot be opened.
void program_start(const program_traits &traits);

// 0 at the start; set to 1 by a caught SIGINT, SIGTERM, SIGHUP or SIGQUIT once
// catch_interrupts ran; never reset.
extern volatile std::sig_atomic_t interrupted;

// Makes those four signals set `interrupted` instead of ending the process.
// A signal takes effect at once: system calls are not restarted (a read
// waiting for input returns), and standard input reads as ended from the
// signal on, so a read begun just after it does not wait either.
void catch_interrupts();

// Holds back the caught signals for the rest of the run, once the command's
// outcome is being settled: one arriving during the commit then changes
// nothing. Does nothing unless catch_interrupts ran.
void hold_interrupts();

// Ends the run with "interrupted." when a signal was caught.
void stop_if_interrupted();

// The next line of standard input into `buffer`, its line end removed and its
// byte count in *length: null at the end of input, and once a signal was
// caught (a line read then is not handed out). A read error (a directory, a
// closed stream, a failing device) ends the run with "cannot read standard
// input.".
char *next_input_line(text_buffer *buffer, size_t *length);

// Why an open in `mode` (a DBOP_MODE_*) failed with errno `err` and the
// engine's reason `why`, in words that follow the name: "no such file", "not
// a database", ... The one place an open's failure is given a meaning.
const char *open_failure_reason(int err, int mode, open_refusal why);

// Ends the run after a failed dbop_open of `path` in `mode` whose errno was
// `err` and whose reason was `why`: "cannot lock 'NAME'." when the lock did
// not come in time, "cannot create 'NAME'." for the create modes, else
// "cannot open 'NAME'."; ": REASON" goes before the final period when the
// program explains failed opens, or when the engine refused the file for its
// log or its links (which only the reason tells apart).
[[noreturn]] void open_failed(const char *path, int mode, int err,
                              open_refusal why = REFUSED_NOTHING);

// The settings of a run from the environment (util/environment.h), with the
// notice of a long wait for a lock: "PROGRAM: waiting for the lock on
// 'NAME'..." once on standard error when it is a terminal.
dbop_settings program_settings();

// Opens `path` in `mode` under `settings`, duplicates allowed, `perm` the
// permission of a created database; a failed open ends the run as
// open_failed says, or, when a caught signal ended it (a wait for a lock),
// with status 1 and no message.
dbop_handle *program_open(const char *path, int mode, int perm, dbop_settings settings);

// Opens as program_open does, but when a lock is busy and `settings` let the
// run wait for it, returns null at once (the caller may read its input
// meanwhile, then wait in program_open); the commit's copy still waits as
// `settings` say. Any other failure ends the run as program_open's does.
dbop_handle *program_open_unless_busy(const char *path, int mode, int perm, dbop_settings settings);

// Ends the run with "cannot write to standard output." when an earlier write
// to it failed (a full disk, a closed pipe, a closed descriptor).
void check_output();

// Writes out what standard output holds (records and stdio) and checks it, as
// check_output does, at the end of a command.
void finish_output();

// finish_output, then ends the process with `status`.
[[noreturn]] void exit_after_output(int status);

// Writes version_number and a newline to standard output and ends the process
// with status 0 (status 1 when it cannot be written).
[[noreturn]] void show_version();

#endif
