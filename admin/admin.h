// The companion program zelkov-admin: one run does one command on one
// database (salvage: from one file into a new one). Each command is in a file of
// its own; this header holds their entry points and what they share.
//
// Every command takes the database's lock as zelkov does: shared to read
// (check, stat, dump, and the damaged file of salvage), exclusive to change
// (load, compact), waiting as ZELKOV_LOCK_TIMEOUT says. Errors end the run
// through fatal_error ("zelkov-admin: ...", status 1); a database being built
// is then discarded, so the old file stays as it was. What the commands share
// with zelkov (the signals, "interrupted.", open failures, standard output)
// is util/program.h's, included here for them.
#ifndef ZELKOV_ADMIN_ADMIN_H
#define ZELKOV_ADMIN_ADMIN_H

#include "util/dbop.h"
#include "util/program.h"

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
int run_load_unsorted(const char *path);
int run_compact(const char *path);
int run_salvage(const char *damaged, const char *fresh);

// The settings of a run, from the environment (util/environment.h).
dbop_settings admin_settings();

// Ends the run after a walk over the database failed with errno: "short of
// memory." when an allocation failed, else "cannot read from database.".
[[noreturn]] void walk_failed();

// Opens `path` in `mode` (a DBOP_MODE_*) under `settings`, duplicates
// allowed; `perm` is the permission of a created database. A failed open ends
// the run as open_failed (util/program.h) says, with the reason.
dbop_handle *admin_open(const char *path, int mode, int perm, const dbop_settings &settings);

#endif
