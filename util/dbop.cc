/*
 * Wraps a btree engine as a handle of text records: each key and each data is a NUL-terminated
 * string stored with its NUL, and each record read back is checked to be one. dbop_open maps a
 * mode to open flags and engine parameters, and registers the handle so that a fatal error
 * discards it; dbop_close and dbop_discard unregister it. A scan keeps its state in the handle.
 * dbop_first places the cursor and records the range, filter and flags that each later dbop_next
 * applies, and both leave the found key and data for dbop_last_key and dbop_last_data. Bulk loads
 * run between dbop_load_begin and dbop_load_end on a loader held in the handle.
 */
#include "util/dbop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "btree/bulk_load.h"
#include "util/bounded.h"
#include "util/diagnostics.h"
#include "util/file_test.h"

namespace {

// A broken caller contract: report it naming this layer and stop.
[[noreturn]] void dbop_assert_failed(const char *what) {
    std::fprintf(stderr, "dbop: %s\n", what);
    std::abort();
}

db_item text_item(const char *text, size_t size) {
    return db_item{const_cast<char *>(text), static_cast<uint32_t>(size)};
}

// The items of a record to store, each with its NUL; a key that is empty or
// too long is a fatal error.
void record_items(const char *key, const char *data, db_item *key_item, db_item *data_item) {
    size_t key_length = std::strlen(key);
    // Both checks run before any item is built, so dbop_put and dbop_load_put never hand the
    // engine an empty or oversized key.
    if (key_length == 0) fatal_error("primary key size == 0.");
    if (key_length > DBOP_MAX_KEY) fatal_error("primary key too long.");
    *key_item = text_item(key, key_length + 1);
    *data_item = text_item(data, std::strlen(data) + 1);
}

// Items the tool reads back must be C strings; anything else is a damaged file.
bool is_text(const db_item &item) {
    // A NUL in the last byte is what lets callers use the pointer as a C string; an item of size 0
    // has no such byte.
    return item.data != nullptr && item.size > 0 &&
           static_cast<const char *>(item.data)[item.size - 1] == '\0';
}

// The cleanup fatal_error runs for a handle still open.
void discard_on_fatal(void *handle) { dbop_discard(static_cast<dbop_handle *>(handle)); }

bool filter_passes(const dbop_handle *handle, const char *key) {
    // regexec returns 0 for a match, and with no filter every key passes.
    return handle->key_filter == nullptr || regexec(handle->key_filter, key, 0, nullptr, 0) == 0;
}

// A found record whose key or data is not NUL-terminated ends the scan with
// `message`; a record without data breaks the engine's contract.
void check_record(const db_item &key, const db_item &data, const char *message) {
    if (data.data == nullptr) dbop_assert_failed("record without data");
    if (!is_text(key) || !is_text(data)) fatal_error("%s", message);
}

}  // namespace

dbop_handle *dbop_open(const char *path, int mode, int perm, int flags,
                       const dbop_settings *settings) {
    const dbop_settings defaults;
    if (settings == nullptr) settings = &defaults;
    btree_params params;
    // Zeroing leaves every flag and every parameter not set below turned off.
    std::memset(&params, 0, sizeof params);
    int open_flags;
    switch (mode) {
        case DBOP_MODE_READ: open_flags = O_RDONLY; break;
        case DBOP_MODE_CREATE:
            open_flags = O_RDWR | O_CREAT;
            // A tree built by puts is laid out in key order at its close.
            params.flags |= PARAM_REPLACE | PARAM_RELAYOUT;
            break;
        case DBOP_MODE_UPDATE: open_flags = O_RDWR; break;
        case DBOP_MODE_CREATE_NEW:
            open_flags = O_RDWR | O_CREAT | O_EXCL;
            params.flags |= PARAM_REPLACE;
            break;
        // Any other mode is a caller error and aborts, rather than going through fatal_error.
        default: dbop_assert_failed("dbop_open: unknown open mode");
    }
    // Check the name before anything happens to the file: a name too long must
    // not cost an existing database.
    char checked_path[DBOP_MAX_PATH + 1];
    strlimcpy(checked_path, path, sizeof checked_path);

    if ((flags & DBOP_ALLOW_DUPS) != 0) params.flags |= PARAM_ALLOW_DUPS;
    params.cache_size = settings->cache_size;
    params.fops = settings->fops;
    params.lock_wait = settings->lock_wait;
    params.lock_notice = settings->lock_notice;
    params.lock_notice_arg = settings->lock_notice_arg;
    params.lock_stop = settings->lock_stop;
    params.refusal = settings->refusal;

    // A created database gets the caller's permission when it is put in place.
    bool create = mode == DBOP_MODE_CREATE || mode == DBOP_MODE_CREATE_NEW;
    if (settings->open_without_waiting) params.flags |= PARAM_OPEN_WITHOUT_WAITING;
    // The caller's perm applies only when the file may be created; opening an existing file passes
    // 0600.
    mode_t file_mode = create ? static_cast<mode_t>(perm) : 0600;
    db_handle *tree = access_open(path, open_flags, file_mode, ACCESS_BTREE, &params);
    // When the engine cannot open, the caller gets null; no handle is built and nothing is
    // registered.
    if (tree == nullptr) return nullptr;
    auto *handle = static_cast<dbop_handle *>(std::calloc(1, sizeof(dbop_handle)));
    if (handle == nullptr) {
        // The handle is not yet registered for cleanup, so the engine handle is discarded here
        // before the fatal error.
        tree->discard(tree);
        fatal_error("short of memory.");
    }
    std::strcpy(handle->path, checked_path);
    handle->open_flags = flags;
    handle->tree = tree;
    handle->last_data = nullptr;
    // From here on, a fatal error discards the handle; dbop_close and dbop_discard pop this entry.
    fatal_cleanup_push(discard_on_fatal, handle);
    return handle;
}

const char *dbop_get(dbop_handle *handle, const char *key) {
    db_item key_item = text_item(key, std::strlen(key) + 1);
    db_item data{};
    int status = handle->tree->get(handle->tree, &key_item, &data, 0);
    // The engine reports 1 for a missing key, which is not an error. Any other non-zero status, or
    // data that is not a C string, is fatal.
    if (status == 1) return nullptr;
    if (status != 0 || !is_text(data)) fatal_error("cannot read from database.");
    handle->last_data = static_cast<const char *>(data.data);
    return handle->last_data;
}

void dbop_put(dbop_handle *handle, const char *key, const char *data) {
    db_item key_item, data_item;
    record_items(key, data, &key_item, &data_item);
    if (handle->tree->put(handle->tree, &key_item, &data_item, 0) != 0)
        fatal_error("cannot write to database.");
}

void dbop_delete(dbop_handle *handle, const char *key) {
    int status;
    if (key != nullptr) {
        db_item key_item = text_item(key, std::strlen(key) + 1);
        status = handle->tree->remove(handle->tree, &key_item, 0);
    } else {
        // A null key removes the record at the cursor, which is how scan_by_field deletes the
        // record its scan last reached.
        status = handle->tree->remove(handle->tree, nullptr, OP_CURSOR);
    }
    // Only -1 counts as failure; other non-zero statuses are passed over.
    if (status == -1) fatal_error("cannot delete record.");
}

const char *dbop_first(dbop_handle *handle, const char *key, const regex_t *filter, int flags) {
    db_handle *tree = handle->tree;
    handle->key_filter = filter;
    // Without a key there is nothing to match a prefix against, so the scan becomes a
    // whole-database one.
    if ((flags & DBOP_SCAN_PREFIX) != 0 && key == nullptr) flags &= ~DBOP_SCAN_PREFIX;

    db_item found_key{};
    db_item found_data{};
    int status;
    if (key != nullptr) {
        size_t length = std::strlen(key);
        if (length > DBOP_MAX_KEY) fatal_error("primary key too long.");
        strlimcpy(handle->scan_key, key, sizeof handle->scan_key);
        bool prefix = (flags & DBOP_SCAN_PREFIX) != 0;
        // An exact key counts its NUL in the size and a prefix does not. For "ab", a prefix scan
        // uses 2 bytes and matches "abc", while an exact scan uses 3 bytes and matches only "ab".
        size_t size = prefix ? length : length + 1;
        handle->scan_key_len = static_cast<int>(size);
        found_key = text_item(handle->scan_key, size);
        status = tree->sequence(tree, &found_key, &found_data, OP_CURSOR);
        while (status == 0) {
            check_record(found_key, found_data, "dbop_first failed.");
            const char *found = static_cast<const char *>(found_key.data);
            bool in_range = prefix ? std::strncmp(found, handle->scan_key, size) == 0
                                   : std::strcmp(found, handle->scan_key) == 0;
            // The first record outside the range ends the scan with nothing found. A record that
            // fails only the filter moves the scan on to the next record.
            if (!in_range) return nullptr;
            if (filter_passes(handle, found)) break;
            status = tree->sequence(tree, &found_key, &found_data, OP_NEXT);
        }
    } else {
        handle->scan_key[0] = '\0';
        handle->scan_key_len = 0;
        status = tree->sequence(tree, &found_key, &found_data, OP_FIRST);
        while (status == 0) {
            check_record(found_key, found_data, "dbop_first failed.");
            const char *found = static_cast<const char *>(found_key.data);
            // Keys beginning with a space are hidden unless DBOP_SCAN_HIDDEN is set; the keyed
            // branch above does not test for them.
            bool hidden = found[0] == ' ' && (flags & DBOP_SCAN_HIDDEN) == 0;
            if (!hidden && filter_passes(handle, found)) break;
            status = tree->sequence(tree, &found_key, &found_data, OP_NEXT);
        }
    }
    // Status 1 is the end of the records, which means nothing was found.
    if (status == 1) return nullptr;
    if (status != 0) fatal_error("dbop_first failed.");

    handle->last_data = static_cast<const char *>(found_data.data);
    handle->scan_flags = flags;
    const char *found = static_cast<const char *>(found_key.data);
    handle->last_key = found;
    if ((flags & DBOP_SCAN_KEYS) != 0) {
        // prev_key lets dbop_next pass over further records that have this same key.
        strlimcpy(handle->prev_key, found, sizeof handle->prev_key);
        return found;
    }
    return handle->last_data;
}

const char *dbop_next(dbop_handle *handle) {
    db_handle *tree = handle->tree;
    bool keys = (handle->scan_flags & DBOP_SCAN_KEYS) != 0;
    for (;;) {
        db_item found_key{};
        db_item found_data{};
        int status = tree->sequence(tree, &found_key, &found_data, OP_NEXT);
        if (status == 1) return nullptr;
        if (status != 0) fatal_error("dbop_next failed.");
        check_record(found_key, found_data, "dbop_next failed.");
        const char *key = static_cast<const char *>(found_key.data);
        const char *data = static_cast<const char *>(found_data.data);

        // Hidden records and repeated keys are passed over before the range test,
        // so they never end the scan.
        if ((handle->scan_flags & DBOP_SCAN_HIDDEN) == 0) {
            // A key beginning with a space is skipped only in a key listing. A data beginning with
            // a space is skipped in any scan without DBOP_SCAN_HIDDEN.
            if (keys && key[0] == ' ') continue;
            if (data[0] == ' ') continue;
        }
        if (keys) {
            // In a key listing, a key equal to the last one returned is passed over, so a key with
            // several records appears once.
            if (std::strcmp(key, handle->prev_key) == 0) continue;
            if (std::strlen(key) > DBOP_MAX_KEY) fatal_error("primary key too long.");
            strlimcpy(handle->prev_key, key, sizeof handle->prev_key);
        }
        // These are set before the range test, so when a key out of range ends the scan, they
        // still refer to that record.
        handle->last_data = data;
        handle->last_key = key;

        // A prefix scan compares scan_key_len bytes, the prefix without its NUL. scan_key_len is 0
        // only for a scan begun without a key, which has no range to leave.
        if ((handle->scan_flags & DBOP_SCAN_PREFIX) != 0) {
            if (std::strncmp(key, handle->scan_key, static_cast<size_t>(handle->scan_key_len)) != 0)
                return nullptr;
        } else if (handle->scan_key_len != 0 && std::strcmp(key, handle->scan_key) != 0) {
            return nullptr;
        }
        // A key that the filter rejects is skipped without ending the scan.
        if (!filter_passes(handle, key)) continue;
        return keys ? key : data;
    }
}

void dbop_load_begin(dbop_handle *handle) {
    if (bulk_load_begin(handle->tree, &handle->loader) != 0)
        fatal_error("cannot write to database.");
}

bool dbop_load_put(dbop_handle *handle, const char *key, const char *data) {
    db_item key_item, data_item;
    record_items(key, data, &key_item, &data_item);
    int rc = bulk_load_add(handle->loader, &key_item, &data_item);
    if (rc < 0) fatal_error("cannot write to database.");
    // Returns true only when the loader reports 0. A positive report gives false, and a negative
    // one is fatal.
    return rc == 0;
}

void dbop_load_end(dbop_handle *handle) {
    bulk_loader *loader = handle->loader;
    // The loader is detached before finishing, so that dbop_discard, run by a fatal error in
    // bulk_load_finish, does not also pass it to bulk_load_abandon.
    handle->loader = nullptr;
    if (bulk_load_finish(loader) != 0) fatal_error("cannot write to database.");
}

const char *dbop_last_data(dbop_handle *handle) { return handle->last_data; }

const char *dbop_last_key(dbop_handle *handle) { return handle->last_key; }

void dbop_sync(dbop_handle *handle) {
    if (handle->tree->sync(handle->tree, 0) != 0) fatal_error("cannot write to database.");
}

bool dbop_replaces_existing(dbop_handle *handle) { return btree_replaces_existing(handle->tree); }

void dbop_close(dbop_handle *handle) {
    bool remove_file = (handle->open_flags & DBOP_REMOVE_ON_CLOSE) != 0;
    // A failed close means records did not reach the file; never end quietly
    // then, unless the file is being thrown away anyway. The handle is still
    // whole after a failed close, so the fatal error can discard it.
    if (handle->tree->close(handle->tree) != 0) {
        if (!remove_file) fatal_error("cannot write to database.");
        // The file is being removed anyway, so a failed close only discards the engine handle.
        handle->tree->discard(handle->tree);
    }
    fatal_cleanup_pop(handle);
    // This is the path that was checked and copied at open.
    if (remove_file) unlink(handle->path);
    std::free(handle);
}

int dbop_discard(dbop_handle *handle) {
    // Popping first keeps the fatal cleanup from discarding this handle a second time.
    fatal_cleanup_pop(handle);
    if (handle->loader != nullptr) bulk_load_abandon(handle->loader);
    int rc = handle->tree->discard(handle->tree);
    std::free(handle);
    return rc;
}
