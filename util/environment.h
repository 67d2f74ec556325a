// Settings a run takes from the environment. Each reader checks the variable's
// value and ends the process with a message naming it when the value is bad,
// so a typo never changes what a run does behind the user's back.
#ifndef ZELKOV_UTIL_ENVIRONMENT_H
#define ZELKOV_UTIL_ENVIRONMENT_H

#include "util/dbop.h"

// Fills *settings from the environment:
//  ZELKOV_LOCK_TIMEOUT  seconds to wait for a database's lock (a whole number
//                       up to 2147483647; 0: do not wait; unset or empty: wait as long as it
//                       takes).
//  ZELKOV_CACHE_SIZE    bytes of page cache for the database (a whole number up
//                       to 4294967295; default 500000; the pool holds at
//                       least five pages whatever the value, and past 1 MiB
//                       the bytes pay for the pool's bookkeeping too).
// A bad value ends the process with "ZELKOV_LOCK_TIMEOUT must be a whole
// number of seconds up to 2147483647, not 'VALUE'." or "ZELKOV_CACHE_SIZE must
// be a whole number of bytes up to 4294967295, not 'VALUE'." before any file
// is touched.
void settings_from_environment(dbop_settings *settings);

// Parses a whole decimal number of at most `max` from `text` (digits only, no
// sign, no blanks). True with *out set, or false.
bool parse_count(const char *text, unsigned long long max, unsigned long long *out);

#endif
