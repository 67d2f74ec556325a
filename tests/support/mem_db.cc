/*
 * Builds database files through the engine on a private mem_fs, and reads databases back through
 * any file_ops table. mem_db_bytes writes each record with put and returns the file's bytes as
 * readers see them after close. mem_db_read opens read-only, runs the structural check before
 * reading the records, and sorts what it got.
 */
#include "tests/support/mem_db.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "btree/btree.h"
#include "tests/support/mem_fs.h"

std::string mem_db_bytes(const record_list &records, uint32_t page_size, int byte_order) {
    mem_fs fs;
    fs.add_dir("/b");
    btree_params p{};
    p.flags = PARAM_ALLOW_DUPS;
    p.page_size = page_size;
    p.byte_order = byte_order;
    p.fops = fs.table();
    db_handle *db = access_open("/b/db", O_RDWR | O_CREAT, 0644, ACCESS_BTREE, &p);
    if (db == nullptr) return {};
    for (const auto &[k, d] : records) {
        db_item key{const_cast<char *>(k.data()), static_cast<uint32_t>(k.size())};
        db_item data{const_cast<char *>(d.data()), static_cast<uint32_t>(d.size())};
        // A failed put or close abandons the handle with discard and yields the empty string.
        if (db->put(db, &key, &data, 0) != 0) {
            db->discard(db);
            return {};
        }
    }
    if (db->close(db) != 0) {
        db->discard(db);
        return {};
    }
    // The bytes are the file as readers see it, fsynced or not, so they hold every write made up
    // to and during close.
    return fs.contents("/b/db").value_or("");
}

bool mem_db_read(file_ops *ops, const std::string &path, record_list *out, std::string *why) {
    btree_params p{};
    p.fops = ops;
    p.lock_wait = LOCK_WAIT_NONE;
    db_handle *db = access_open(path.c_str(), O_RDONLY, 0, ACCESS_BTREE, &p);
    if (db == nullptr) {
        *why = std::string("open failed: ") + std::strerror(errno);
        return false;
    }
    // The && leaves the records unread when the check fails, so *why keeps the checker's finding.
    bool ok = tree_check(db, why) && tree_records(db, out, why);
    // A close failure sets the reason only when nothing failed earlier, so the first finding is
    // the one reported.
    if (db->close(db) != 0 && ok) {
        *why = std::string("close failed: ") + std::strerror(errno);
        ok = false;
    }
    // Sorted whether or not reading succeeded, so a partial read is still in order.
    std::sort(out->begin(), out->end());
    return ok;
}

record_list sorted_records(record_list records) {
    std::sort(records.begin(), records.end());
    return records;
}
