// Writes the seed corpus of the log fuzz target: database and log pairs as a
// writer's run leaves them when the power is cut, made by the engine on the
// in-memory file system exactly as the target sets its files up. For each
// database and run, four moments: the commit record's write lost (a run that
// never committed), the commit made and nothing copied, the copy torn, and
// the run complete (its log retired).
//   fuzz_make_wal_corpus <directory>
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "fuzz/wal_exercise.h"
#include "fuzz/wal_log.h"
#include "tests/support/mem_fs.h"

namespace {

using std::string;

struct change {
    string key;
    string data;  // empty: the key is deleted
};

struct seed {
    const char *name;
    int byte_order;
    uint32_t page_size;
    int records;      // in the database before the run
    int added;        // records the run puts
    int removed;      // keys the run deletes
    size_t big_data;  // bytes of data of every seventh record the run puts
};

const seed seeds[] = {
    {"le512_append", BYTE_ORDER_LITTLE, 512, 150, 120, 0, 0},
    {"be512_delete", BYTE_ORDER_BIG, 512, 150, 0, 60, 0},
    {"le1024_overflow", BYTE_ORDER_LITTLE, 1024, 80, 40, 10, 3000},
    {"be512_from_empty", BYTE_ORDER_BIG, 512, 0, 30, 0, 0},
};

string key_of(int i) { return "key" + std::to_string(100000 + i * 37 % 1000); }

db_item item_of(const string &s) {
    return db_item{const_cast<char *>(s.data()), static_cast<uint32_t>(s.size())};
}

// Opens the target's database on `fs` for writing, creating it with the
// seed's page size and byte order when missing.
db_handle *open_writer(mem_fs &fs, const seed &s) {
    btree_params p{};
    p.flags = PARAM_ALLOW_DUPS;
    p.page_size = s.page_size;
    p.byte_order = s.byte_order;
    p.fops = fs.table();
    p.lock_wait = LOCK_WAIT_NONE;
    return access_open(wal_exercise::DB.c_str(), O_RDWR | O_CREAT, 0644, ACCESS_BTREE, &p);
}

// One writer's run of `changes`, with the smallest pool so that pages leave
// it as frames before the commit. True when it committed.
bool run(mem_fs &fs, const seed &s, const std::vector<change> &changes) {
    db_handle *db = open_writer(fs, s);
    if (db == nullptr) return false;
    for (const change &c : changes) {
        db_item k = item_of(c.key), d = item_of(c.data);
        if ((c.data.empty() ? db->remove(db, &k, 0) < 0 : db->put(db, &k, &d, 0) != 0)) {
            db->discard(db);
            return false;
        }
    }
    if (db->close(db) == 0) return true;
    db->discard(db);
    return false;
}

// The database's bytes before the run: its records put by one run of its own
// (none: the empty file of a database never written).
std::optional<string> database_before(const seed &s) {
    mem_fs fs;
    fs.add_dir(wal_exercise::DIR);
    std::vector<change> records;
    for (int i = 0; i < s.records; i++) records.push_back({key_of(i), key_of(i) + " base"});
    if (!run(fs, s, records)) return {};
    return fs.contents(wal_exercise::DB);
}

std::vector<change> changes_of(const seed &s) {
    std::vector<change> out;
    for (int i = 0; i < s.added; i++) {
        const int n = s.records + i;
        string data = key_of(n) + " added";
        if (s.big_data != 0 && i % 7 == 0) data.append(s.big_data, 'b');
        out.push_back({key_of(n), data});
    }
    for (int i = 0; i < s.removed; i++) out.push_back({key_of(i * 3), ""});
    return out;
}

// The calls of a complete run where the power is cut for each moment: the
// log's last write before its first fsync (the commit record), and the
// first write to the database after it (with its number among the writes).
struct moments {
    uint64_t commit_write = 0;
    uint64_t first_copy = 0;
    uint64_t first_copy_write = 0;
};

moments find_moments(const mem_fs &fs) {
    moments m;
    int db_fd = -1, wal_fd = -1;
    bool synced = false;
    uint64_t writes = 0;
    for (const mem_fs_call_record &r : fs.log()) {
        if (r.kind == mem_fs_call::open && r.path == wal_exercise::DB) db_fd = int(r.result);
        if (r.kind == mem_fs_call::open && r.path == wal_exercise::WAL) wal_fd = int(r.result);
        if (r.kind == mem_fs_call::fsync) synced = true;
        if (r.kind != mem_fs_call::pwrite) continue;
        writes++;
        if (!synced && r.fd == wal_fd) m.commit_write = r.index;
        if (synced && r.fd == db_fd && m.first_copy == 0) {
            m.first_copy = r.index;
            m.first_copy_write = writes;
        }
    }
    return m;
}

bool write_seed(const string &path, const string &db, const std::optional<string> &log) {
    wal_log::input in{db, log.value_or(""), log.has_value()};
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << wal_log::join(in);
    return static_cast<bool>(out.flush());
}

bool make(const string &dir, const seed &s) {
    const std::optional<string> before = database_before(s);
    if (!before) return false;
    const std::vector<change> changes = changes_of(s);
    mem_fs start;
    start.add_dir(wal_exercise::DIR);
    start.put_file(wal_exercise::DB, *before, 0644);
    auto whole = start.crash_image(0, mem_fs_crash::drop_all_pending);
    if (!run(*whole, s, changes)) return false;
    const moments m = find_moments(*whole);
    if (m.commit_write == 0 || m.first_copy == 0) return errno = EPROTO, false;
    // The copy's first write holds a run of adjacent pages, the first ones
    // included: torn, it leaves the first half of them copied.
    const struct {
        const char *suffix;
        uint64_t stop;  // 0: the run completes
        bool torn;
    } cuts[] = {{"_uncommitted", m.commit_write, false},
                {"_committed", m.first_copy, false},
                {"_copying", m.first_copy + 1, true},
                {"_retired", 0, false}};
    for (const auto &cut : cuts) {
        auto fs = start.crash_image(0, mem_fs_crash::drop_all_pending);
        fs->stop_at(cut.stop);
        if (cut.torn) fs->short_pwrite_at(m.first_copy_write);
        run(*fs, s, changes);
        auto after = fs->crash_image(0, mem_fs_crash::keep_all_pending);
        if (!write_seed(dir + "/" + s.name + cut.suffix + ".wal",
                        after->contents(wal_exercise::DB).value_or(""),
                        after->contents(wal_exercise::WAL)))
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_make_wal_corpus <directory>\n");
        return 2;
    }
    for (const seed &s : seeds) {
        errno = 0;
        if (!make(argv[1], s)) {
            std::fprintf(stderr, "fuzz_make_wal_corpus: %s: %s\n", s.name, std::strerror(errno));
            return 1;
        }
    }
    return 0;
}
