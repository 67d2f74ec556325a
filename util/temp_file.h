// Temporary files of a run: unnamed files in $TMPDIR, else beside the
// database, that vanish with their descriptors however the process ends.
// Each is opened without a name (O_TMPFILE); where the file system cannot do
// that, it is made under a unique name that is removed at once, with every
// signal blocked in between.
#ifndef ZELKOV_UTIL_TEMP_FILE_H
#define ZELKOV_UTIL_TEMP_FILE_H

struct file_ops;

// The directory of a run's temporary files: $TMPDIR when it is set and not
// empty, else the directory of `database`. The caller frees it; a failed
// allocation ends the process with "short of memory.".
char *temp_dir_for(const char *database);

// A new temporary file in `dir`, through `ops` (null: the system's calls):
// its descriptor. A failure
// ends the process: "no space left for temporary files in 'DIR'." (no block,
// inode or quota left), else "cannot create a temporary file in 'DIR'.".
int open_temp_file(file_ops *ops, const char *dir);

// Ends the process after a write to a temporary file in `dir` failed with
// `err`: "no space left for temporary files in 'DIR'." for a full disk or
// quota, else "cannot write to a temporary file in 'DIR'.".
[[noreturn]] void temp_write_failed(const char *dir, int err);

#endif
