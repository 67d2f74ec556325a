// A run that commits and then cannot copy its changes into the database (its
// writes there fail): the log beside the database holds a committed run, as
// a crash between the commit and the copy leaves it.
#ifndef ZELKOV_TESTS_SUPPORT_COMMITTED_LOG_H
#define ZELKOV_TESTS_SUPPORT_COMMITTED_LOG_H

#include <string>
#include <utility>
#include <vector>

// Stores the lines (key, whole line) in the database `path` through the
// record layer, commits them and fails the copy. True when the run committed
// and the database was left as it was.
bool leave_committed_log(const std::string &path,
                         const std::vector<std::pair<std::string, std::string>> &lines);

#endif
