// The input of a writer that waits for its locks: its lines, kept in an
// unnamed temporary file (util/temp_file.h) as they are read, then handed out
// again in order once the locks came. A writer that reads its input while it
// waits never holds up a pipeline that reads the database into it.
#ifndef ZELKOV_UTIL_SPOOL_H
#define ZELKOV_UTIL_SPOOL_H

#include <cstddef>

struct input_spool;

// A new, empty spool in the temporary directory of `database`. Ends the
// process on failure, as util/temp_file.h says; the spool is released by
// spool_end, or by the fatal error's cleanups.
input_spool *spool_begin(const char *database);

// Adds the line of `length` bytes (any bytes, NUL included). A failed write
// ends the process: "no space left for temporary files in 'DIR'." or
// "cannot write to a temporary file in 'DIR'.".
void spool_add(input_spool *s, const char *line, size_t length);

// Ends the adding; the lines are handed out from the first on.
void spool_rewind(input_spool *s);

// The next line, NUL-terminated, and its byte count in *length; null after
// the last. Valid until the next call. A failed read ends the process:
// "cannot read a temporary file in 'DIR'.".
char *spool_next(input_spool *s, size_t *length);

// Releases the spool and its file.
void spool_end(input_spool *s);

#endif
