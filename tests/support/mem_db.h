// Databases on an in-memory file system for the crash and fault tests:
// building one from records, and reading one back the way a later run would
// (the open rolls back a crashed run) with the structural check.
#ifndef ZELKOV_TESTS_SUPPORT_MEM_DB_H
#define ZELKOV_TESTS_SUPPORT_MEM_DB_H

#include <cstdint>
#include <string>

#include "tests/support/tree_check.h"

struct file_ops;

// The bytes of a database file holding `records` (duplicates allowed), built
// through the engine with pages of `page_size` bytes in `byte_order` (0: the
// host's). Empty when the engine failed (a test then fails on the comparison).
std::string mem_db_bytes(const record_list &records, uint32_t page_size = 512, int byte_order = 0);

// Opens `path` through `ops` as a reader (O_RDONLY, no lock wait), checks the
// tree with tree_check and reads its records, sorted. True, or false with the
// reason in *why (the open's errno, or the checker's finding).
bool mem_db_read(file_ops *ops, const std::string &path, record_list *out, std::string *why);

// `records` sorted, as mem_db_read returns them.
record_list sorted_records(record_list records);

#endif
