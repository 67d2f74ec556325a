// The companion program zelkov-admin: one run does one command on one
// database (salvage: from one file into a new one). Each command is in a file of
// its own; this header holds their entry points and what they share.
//
// Every command takes the database's lock as zelkov does: shared to read
// (check, stat, dump, and the damaged file of salvage), exclusive to change
// (load, compact), waiting as ZELKOV_LOCK_TIMEOUT says. Errors end the run
// through fatal_error ("zelkov-admin: ...", status 1); a database being built
// is then discarded, so the old file stays as it was.
#ifndef ZELKOV_ADMIN_ADMIN_H
#define ZELKOV_ADMIN_ADMIN_H

#include <csignal>

#include "util/dbop.h"

// The whole program: returns the exit status, or ends the process itself for
// --help, --version (status 0), a usage error (2) and fatal errors (1).
int admin_main(int argc, char *argv[]);

// The commands. Each returns the exit status: 0, or 1 when check or stat found
// the database damaged. check lists every problem with `all`, else the first
// few and the number of the rest.
int run_check(const char *path, bool all);
int run_stat(const char *path);
int run_dump(const char *path);
int run_load(const char *path);
int run_compact(const char *path);
int run_salvage(const char *damaged, const char *fresh);

// The settings of a run, from the environment (util/environment.h).
dbop_settings admin_settings();

// Opens `path` in `mode` (a DBOP_MODE_*) under `settings`, duplicates
// allowed; `perm` is the permission of a created database. A failed open ends
// the run as open_failed says.
dbop_handle *admin_open(const char *path, int mode, int perm, const dbop_settings &settings);

// Ends the run after a failed dbop_open of `path` in `mode`, whose errno was
// `err`: "cannot lock 'NAME'." when the lock did not come in time, "cannot
// create 'NAME'." for a create, else "cannot open 'NAME'.".
[[noreturn]] void open_failed(const char *path, int mode, int err);

// Ends the run with "cannot write to standard output." when an earlier write
// to it failed (a full disk, a closed pipe).
void check_output();

// Flushes standard output and checks it, at the end of a command.
void finish_output();

// Set by a caught SIGINT, SIGTERM, SIGHUP or SIGQUIT once catch_interrupts ran.
extern volatile std::sig_atomic_t interrupted;

// Makes those signals set `interrupted` instead of ending the process, and
// lets them cut a blocking read short, so a command that builds a database can
// stop at its next test and discard the new file ("interrupted.").
void catch_interrupts();

// Ends the run with "interrupted." when a signal came.
void stop_if_interrupted();

#endif
