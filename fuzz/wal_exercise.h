// A database beside a log of unknown content, on the in-memory file system:
// a reader's open, full scans and close (which recovers what the log holds),
// the structural verifier, a writer's open, one put and close, the verifier
// again. Shared by the fuzz target and whatever replays its findings.
//
// What the run must show, else it is a finding (besides a crash, a sanitizer
// report or a hang):
//  - after the reader, the database is byte for byte the one before, or that
//    one with the log's run copied in when the log passes every check atop
//    mpool/wal.h (wal_model.h judges it on its own); the log is cut to its
//    header when it held a committed run of this database, else unchanged;
//  - a writer is refused only beside a log of another format or another
//    database's committed run; on a database the verifier accepts, its run
//    commits and leaves one the verifier accepts, holding the new record,
//    and a log with no run in it; a writer that fails changes nothing.
#ifndef ZELKOV_FUZZ_WAL_EXERCISE_H
#define ZELKOV_FUZZ_WAL_EXERCISE_H

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "btree/btree.h"
#include "btree/verify.h"
#include "fuzz/db_exercise.h"
#include "fuzz/wal_log.h"
#include "fuzz/wal_model.h"
#include "tests/support/mem_fs.h"

namespace wal_exercise {

inline const std::string DIR = "/d";
inline const std::string DB = DIR + "/db";
inline const std::string WAL = DB + WAL_SUFFIX;

// Copies the model says grow the database past this are not run: a frame
// may name any page below 2^32, and the file system holds files in memory.
constexpr uint64_t max_database = uint64_t{8} << 20;
// What the files may hold together, so that a copy the model did not expect
// fails (and shows as a finding) instead of exhausting memory.
constexpr uint64_t capacity = uint64_t{64} << 20;

inline const std::string new_key = "wal-fuzz";
inline const std::string new_data = std::string(600, 'w');

// The file system the run starts from: the database, and the log when the
// input has one, each made by its owner with the mode a run gives it. The
// database is always the same inode, as in the seeds the corpus maker writes.
inline void set_up(mem_fs &fs, const wal_log::input &in) {
    fs.add_dir(DIR);
    fs.put_file(DB, in.db, 0644);
    if (in.has_log) fs.put_file(WAL, in.log, 0600);
}

// Opens the database with `flags`, never waiting for a lock, with the
// smallest pool, so that a writer's pages leave it as frames and come back.
// The handle, or null with errno.
inline db_handle *open_db(mem_fs &fs, int flags) {
    btree_params p{};
    p.flags = PARAM_ALLOW_DUPS;
    p.fops = fs.table();
    p.lock_wait = LOCK_WAIT_NONE;
    return access_open(DB.c_str(), flags, 0644, ACCESS_BTREE, &p);
}

// A reader's run: open, every record forward and backward, close.
inline void read_through(mem_fs &fs) {
    db_handle *db = open_db(fs, O_RDONLY);
    if (db == nullptr) return;
    db_exercise::walk(db, OP_FIRST, OP_NEXT);
    db_exercise::walk(db, OP_LAST, OP_PREV);
    db->close(db);
}

// The verifier's record callback: reads every byte it is handed.
inline void on_record(void *, const db_item *key, const db_item *data) {
    db_exercise::touch(*key);
    db_exercise::touch(*data);
}

// True when the database opens and the verifier accepts it, and, with
// `want_new`, it holds the record the writer puts.
inline bool sound(mem_fs &fs, bool want_new) {
    db_handle *db = open_db(fs, O_RDONLY);
    if (db == nullptr) return false;
    const verify_callbacks cb{nullptr, nullptr, on_record, nullptr, nullptr};
    bool ok = btree_verify(db, &cb, nullptr) == 0;
    if (ok && want_new) {
        db_item k = db_exercise::item_of(new_key), d{};
        ok = db->get(db, &k, &d, 0) == 0 &&
             std::string(static_cast<const char *>(d.data), d.size) == new_data;
    }
    db->close(db);
    return ok;
}

// A writer's run of one put. 0 when it committed; else whether the open
// (1) or the put or close (2) failed.
inline int write_one(mem_fs &fs) {
    db_handle *db = open_db(fs, O_RDWR);
    if (db == nullptr) return 1;
    db_item k = db_exercise::item_of(new_key), d = db_exercise::item_of(new_data);
    if (db->put(db, &k, &d, 0) == 0 && db->close(db) == 0) return 0;
    db->discard(db);
    return 2;
}

// Runs the exercise on `in`. Returns what broke the rules above, or "".
inline std::string run(const wal_log::input &in) {
    mem_fs fs;
    set_up(fs, in);
    struct stat st;
    if (fs.table()->stat(fs.table(), DB.c_str(), &st) != 0) return "the set-up failed";
    const std::string log = in.has_log ? in.log : std::string();
    const wal_model::verdict v = wal_model::judge(in.db, st.st_dev, st.st_ino, log);
    if (v.copied && v.new_size > max_database) return "";
    fs.set_capacity(capacity);

    read_through(fs);
    const std::string db = fs.contents(DB).value_or("<none>");
    if (db != (v.copied ? wal_model::apply(in.db, log, v) : in.db))
        return v.copied ? "the reader did not copy a sound run as the log has it"
                        : "the reader changed the database beside a log that does not check out";
    const std::optional<std::string> log_after = fs.contents(WAL);
    if (in.has_log ? log_after != (v.retired ? log.substr(0, WAL_HEADER_SIZE) : log)
                   : log_after.has_value())
        return v.retired ? "the reader did not retire a committed run"
                         : "the reader changed a log that holds no run of its database";

    const bool was_sound = sound(fs, false);
    const bool refusable = wal_model::unknown(log) || (wal_model::committed(log) && !v.retired);
    const int wrote = write_one(fs);
    if (wrote != 0 && fs.contents(DB) != db) return "a failed writer changed the database";
    if (wrote == 1 && was_sound && !refusable)
        return "a writer was refused beside a log it may reset";
    if (wrote == 2 && was_sound) return "a writer's run failed on a sound database";
    if (wrote == 0 && wal_model::committed(fs.contents(WAL).value_or("")))
        return "a writer's commit left a run in the log";
    const bool now_sound = sound(fs, wrote == 0);
    if (wrote == 0 && was_sound && !now_sound)
        return "a writer's run on a sound database left it unsound or without its record";
    return "";
}

}  // namespace wal_exercise

#endif
