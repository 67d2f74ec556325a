// The record layer: scans, key checks and permissions through its API over the
// real engine, and every engine failure turned into its message through a fake
// tree whose operations can be made to fail.
#include "util/dbop.h"
#include "util/diagnostics.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/fault_file_ops.h"
#include "tests/support/scratch_dir.h"
#include "tool/records.h"

namespace {

using strings = std::vector<std::string>;

// Every string of the scan dbop_first(key, filter, flags) returns.
strings scan(dbop_handle *h, const char *key, int flags, const regex_t *filter = nullptr) {
    strings out;
    for (const char *s = dbop_first(h, key, filter, flags); s != nullptr; s = dbop_next(h))
        out.emplace_back(s);
    return out;
}

// ---------------------------------------------------------------------------
// A fake tree: records kept in key order (duplicates in insertion order), one
// cursor, and a switch to make one operation fail.

struct fake_tree {
    db_handle handle;  // first member: the slots receive it and cast back
    std::vector<std::pair<std::string, std::string>> records;
    size_t cursor = 0;
    bool cursor_deleted = false;
    std::string fail_op;  // "get", "put", "put1", "remove", "first", "next", "close", "sync"
    int fail_after = 0;   // successful calls of fail_op before it fails
    int syncs = 0;
    void (*on_discard)() = nullptr;  // called when the handle is discarded
    std::string key_out, data_out;

    bool should_fail(const char *op) {
        if (fail_op != op) return false;
        if (fail_after > 0) {
            fail_after--;
            return false;
        }
        errno = EIO;
        return true;
    }
};

fake_tree *fake(db_handle *db) { return reinterpret_cast<fake_tree *>(db); }

std::string item_bytes(const db_item *item) {
    return std::string(static_cast<const char *>(item->data), item->size);
}

// Bytes as unsigned values, the shorter first when one is a prefix of the other.
bool key_less(const std::string &a, const std::string &b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

int fill(fake_tree *f, db_item *key, db_item *data) {
    if (f->cursor >= f->records.size()) return 1;
    f->key_out = f->records[f->cursor].first;
    f->data_out = f->records[f->cursor].second;
    *key = db_item{f->key_out.data(), static_cast<uint32_t>(f->key_out.size())};
    *data = db_item{f->data_out.data(), static_cast<uint32_t>(f->data_out.size())};
    return 0;
}

int fake_sequence(db_handle *db, db_item *key, db_item *data, int flags) {
    fake_tree *f = fake(db);
    if (flags == OP_CURSOR) {
        if (f->should_fail("first") || key->size == 0) {
            errno = EINVAL;
            return -1;
        }
        std::string want = item_bytes(key);
        f->cursor = 0;
        while (f->cursor < f->records.size() && key_less(f->records[f->cursor].first, want))
            f->cursor++;
    } else if (flags == OP_FIRST) {
        if (f->should_fail("first")) return -1;
        f->cursor = 0;
    } else if (flags == OP_NEXT) {
        if (f->should_fail("next")) return -1;
        if (!f->cursor_deleted) f->cursor++;
    }
    f->cursor_deleted = false;
    return fill(f, key, data);
}

int fake_get(db_handle *db, const db_item *key, db_item *data, int) {
    fake_tree *f = fake(db);
    if (f->should_fail("get")) return -1;
    for (auto &r : f->records)
        if (r.first == item_bytes(key)) {
            *data = db_item{r.second.data(), static_cast<uint32_t>(r.second.size())};
            return 0;
        }
    return 1;
}

int fake_put(db_handle *db, const db_item *key, const db_item *data, int) {
    fake_tree *f = fake(db);
    if (f->should_fail("put")) return -1;
    if (f->should_fail("put1")) return 1;
    std::string k = item_bytes(key);
    auto at = std::find_if(f->records.begin(), f->records.end(),
                           [&](const auto &r) { return key_less(k, r.first); });
    f->records.insert(at, {k, item_bytes(data)});
    return 0;
}

int fake_remove(db_handle *db, const db_item *key, int flags) {
    fake_tree *f = fake(db);
    if (f->should_fail("remove")) return -1;
    if (flags == OP_CURSOR) {
        f->records.erase(f->records.begin() + static_cast<long>(f->cursor));
        f->cursor_deleted = true;
        return 0;
    }
    size_t before = f->records.size();
    std::string k = item_bytes(key);
    std::erase_if(f->records, [&](const auto &r) { return r.first == k; });
    return f->records.size() == before ? 1 : 0;
}

int fake_sync(db_handle *db, int) {
    fake_tree *f = fake(db);
    if (f->should_fail("sync")) return -1;
    f->syncs++;
    return 0;
}

int fake_close(db_handle *db) {
    fake_tree *f = fake(db);
    if (f->should_fail("close")) return -1;
    delete f;
    return 0;
}

int fake_discard(db_handle *db) {
    fake_tree *f = fake(db);
    if (f->on_discard != nullptr) f->on_discard();
    delete f;
    return 0;
}

// A handle over a fake tree holding `records` (key, data) in key order; each
// key and data gets its NUL unless `raw` says the bytes are given whole.
dbop_handle *fake_handle(const std::vector<std::pair<std::string, std::string>> &records,
                         bool raw = false) {
    auto *f = new fake_tree;
    f->handle = db_handle{};
    f->handle.type = ACCESS_BTREE;
    f->handle.close = fake_close;
    f->handle.remove = fake_remove;
    f->handle.get = fake_get;
    f->handle.put = fake_put;
    f->handle.sequence = fake_sequence;
    f->handle.sync = fake_sync;
    f->handle.discard = fake_discard;
    for (const auto &r : records) {
        std::string k = raw ? r.first : r.first + '\0';
        std::string d = raw ? r.second : r.second + '\0';
        db_item ki{k.data(), static_cast<uint32_t>(k.size())};
        db_item di{d.data(), static_cast<uint32_t>(d.size())};
        fake_put(&f->handle, &ki, &di, 0);
    }
    auto *h = static_cast<dbop_handle *>(std::calloc(1, sizeof(dbop_handle)));
    h->tree = &f->handle;
    h->open_flags = DBOP_ALLOW_DUPS;
    std::strcpy(h->path, "/nonexistent-dir/fake.db");
    return h;
}

fake_tree *tree_of(dbop_handle *h) { return fake(h->tree); }

// Runs `body` in a child and expects it to end with `message` and status 1.
void expect_fatal(const std::function<void()> &body, const std::string &message) {
    SCOPED_TRACE(message);
    child_result r = run_in_child(body);
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.err, "zelkov: " + message + "\n");
}

TEST(DbopFake, EngineFailuresBecomeMessages) {
    const std::vector<std::pair<std::string, std::string>> two = {{"a", "a 1"}, {"b", "b 2"}};
    const struct {
        const char *fail_op;
        int fail_after;
        void (*call)(dbop_handle *);
        const char *message;
    } cases[] = {
        {"get", 0, [](dbop_handle *h) { dbop_get(h, "a"); }, "cannot read from database."},
        {"put", 0, [](dbop_handle *h) { dbop_put(h, "k", "k v"); }, "cannot write to database."},
        {"put1", 0, [](dbop_handle *h) { dbop_put(h, "k", "k v"); }, "cannot write to database."},
        {"remove", 0, [](dbop_handle *h) { dbop_delete(h, "a"); }, "cannot delete record."},
        {"remove", 0,
         [](dbop_handle *h) {
             dbop_first(h, nullptr, nullptr, 0);
             dbop_delete(h, nullptr);
         },
         "cannot delete record."},
        {"first", 0, [](dbop_handle *h) { dbop_first(h, nullptr, nullptr, 0); },
         "dbop_first failed."},
        {"first", 0, [](dbop_handle *h) { dbop_first(h, "a", nullptr, 0); }, "dbop_first failed."},
        {"next", 0, [](dbop_handle *h) { scan(h, nullptr, 0); }, "dbop_next failed."},
        // The failed close of a written database must not end the run quietly.
        {"close", 0, [](dbop_handle *h) { dbop_close(h); }, "cannot write to database."},
        {"sync", 0, [](dbop_handle *h) { dbop_sync(h); }, "cannot write to database."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.fail_op) + " " + c.message);
        expect_fatal(
            [&] {
                dbop_handle *h = fake_handle(two);
                tree_of(h)->fail_op = c.fail_op;
                tree_of(h)->fail_after = c.fail_after;
                c.call(h);
                std::exit(0);
            },
            c.message);
    }
}

TEST(DbopFake, CloseFailureWithRemoveOnCloseStillRemoves) {
    char path[] = "/tmp/zelkov-dbop-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    child_result r = run_in_child([&] {
        dbop_handle *h = fake_handle({});
        std::strcpy(h->path, path);
        h->open_flags |= DBOP_REMOVE_ON_CLOSE;
        tree_of(h)->fail_op = "close";
        dbop_close(h);
        _exit(0);  // the tree that failed to close is still allocated, as it should be
    });
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(access(path, F_OK), 0);
}

TEST(DbopFake, RecordsThatAreNotText) {
    // A damaged file could hand back items without their NUL; they must not be
    // read as strings past their end.
    expect_fatal(
        [] {
            scan(fake_handle({{std::string("a\0", 2), "a 1"}}, true), nullptr, 0);
        },
        "dbop_first failed.");
    expect_fatal(
        [] {
            scan(fake_handle({{std::string("a\0", 2), std::string("a 1\0", 4)},
                              {std::string("b\0", 2), "b 2"}},
                             true),
                 nullptr, 0);
        },
        "dbop_next failed.");
    expect_fatal(
        [] {
            dbop_get(fake_handle({{std::string("a\0", 2), "a 1"}}, true), "a");
        },
        "cannot read from database.");
}

TEST(DbopFake, KeyChecksOfTheStore) {
    dbop_handle *h = fake_handle({});
    std::string key300(300, 'k');
    dbop_put(h, key300.c_str(), (key300 + " v").c_str());
    ASSERT_EQ(tree_of(h)->records.size(), 1u);
    EXPECT_EQ(tree_of(h)->records[0].first, key300 + '\0');
    EXPECT_EQ(tree_of(h)->records[0].second, key300 + " v" + '\0');
    dbop_close(h);

    expect_fatal([] { dbop_put(fake_handle({}), "", "x"); }, "primary key size == 0.");
    expect_fatal([] { dbop_put(fake_handle({}), std::string(301, 'k').c_str(), "x"); },
                 "primary key too long.");
    expect_fatal([] { dbop_first(fake_handle({}), std::string(301, 'k').c_str(), nullptr, 0); },
                 "primary key too long.");
    expect_fatal(
        [] {
            dbop_first(fake_handle({}), std::string(301, 'k').c_str(), nullptr, DBOP_SCAN_PREFIX);
        },
        "primary key too long.");
    // A key scan that meets a key over the limit.
    expect_fatal(
        [] {
            scan(fake_handle({{"a", "a 1"}, {"b" + std::string(300, 'x'), "b"}}), nullptr,
                 DBOP_SCAN_KEYS);
        },
        "primary key too long.");
}

// A rejected store ends the run without committing what was stored before
// it: the fatal error discards the open handle.
TEST(DbopFake, RejectedStoreDiscardsTheRun) {
    child_result r = run_in_child([] {
        dbop_handle *h = fake_handle({});
        fatal_cleanup_push([](void *handle) { dbop_discard(static_cast<dbop_handle *>(handle)); },
                           h);
        static fake_tree *watched = tree_of(h);
        static int syncs = -1;
        watched->on_discard = [] { syncs = watched->syncs; };
        std::atexit([] { std::printf("discarded after syncs=%d", syncs); });
        dbop_put(h, "a", "a 1");
        dbop_put(h, "", "x");
    });
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.out, "discarded after syncs=0");
    EXPECT_EQ(r.err, "zelkov: primary key size == 0.\n");
}

TEST(DbopFake, LastDataFollowsTheScan) {
    dbop_handle *h = fake_handle({{"a", "a 1"}, {"a", "a 2"}, {"b", "b 3"}});
    EXPECT_EQ(dbop_last_data(h), nullptr);
    EXPECT_STREQ(dbop_first(h, nullptr, nullptr, DBOP_SCAN_KEYS), "a");
    EXPECT_STREQ(dbop_last_data(h), "a 1");
    EXPECT_STREQ(dbop_next(h), "b");
    EXPECT_STREQ(dbop_last_data(h), "b 3");
    EXPECT_STREQ(dbop_get(h, "a"), "a 1");
    EXPECT_STREQ(dbop_last_data(h), "a 1");
    EXPECT_EQ(dbop_get(h, "zz"), nullptr);
    dbop_close(h);
}

// ---------------------------------------------------------------------------
// The real engine.

// The order in which the tree returns records of one key depends on where its
// searches land, so scans with duplicates are compared after a stable sort by
// key (the text before the last blank, or the whole string for a key scan),
// with the records of each key sorted among themselves.
strings by_key(strings s) {
    auto key = [](const std::string &x) {
        size_t blank = x.rfind(' ');
        return blank == std::string::npos || blank == 0 ? x : x.substr(0, blank);
    };
    // The scan must already be in key order.
    for (size_t i = 1; i < s.size(); i++)
        EXPECT_FALSE(key_less(key(s[i]), key(s[i - 1]))) << s[i - 1] << " before " << s[i];
    std::sort(s.begin(), s.end(), [&](const std::string &a, const std::string &b) {
        if (key(a) != key(b)) return key_less(key(a), key(b));
        return a < b;
    });
    return s;
}

const std::vector<std::pair<std::string, std::string>> scan_records = {
    {"a", "a 1"},    {"a", "a 2"},     {"ab", "ab 3"}, {"abc", "abc 4"}, {"ab", "ab 5"},
    {"ac", "ac 6"},  {"abd", "abd 7"}, {" h", " h 8"}, {" h", " h 9"},   {"b", "b 10"},
    {"  x", "x 11"}, {"c", " c 12"},   {"d", "d 13"},
};

void check_scans(dbop_handle *h) {
    const struct {
        const char *name;
        const char *key;
        int flags;
        strings expected;
    } cases[] = {
        {"exact ab never returns abc", "ab", 0, {"ab 3", "ab 5"}},
        {"exact a", "a", 0, {"a 1", "a 2"}},
        {"exact absent", "aa", 0, {}},
        {"exact empty key finds nothing", "", 0, {}},
        {"prefix ab ends at ac", "ab", DBOP_SCAN_PREFIX, {"ab 3", "ab 5", "abc 4", "abd 7"}},
        {"prefix keys", "ab", DBOP_SCAN_PREFIX | DBOP_SCAN_KEYS, {"ab", "abc", "abd"}},
        {"prefix beyond the last key", "zz", DBOP_SCAN_PREFIX, {}},
        // The first record ("  x") is in range and returned; the hidden " h"
        // records are passed over by their data, and "a" ends the scan.
        {"prefix of hidden keys", " ", DBOP_SCAN_PREFIX, {"x 11"}},
        // A full scan skips records whose key (first) or data (later) begins
        // with a blank: "  x", " h" and "c".
        {"full scan",
         nullptr,
         0,
         {"a 1", "a 2", "ab 3", "ab 5", "abc 4", "abd 7", "ac 6", "b 10", "d 13"}},
        {"key scan", nullptr, DBOP_SCAN_KEYS, {"a", "ab", "abc", "abd", "ac", "b", "d"}},
        {"prefix flag without a key is a full scan",
         nullptr,
         DBOP_SCAN_PREFIX | DBOP_SCAN_KEYS,
         {"a", "ab", "abc", "abd", "ac", "b", "d"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(by_key(scan(h, c.key, c.flags)), by_key(c.expected));
    }
    // The first record of an exact-key scan is returned even when hidden; the
    // other one of the same key is passed over by its data.
    strings hidden = scan(h, " h", 0);
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_TRUE(hidden[0] == " h 8" || hidden[0] == " h 9") << hidden[0];
}

class DbopFile : public ::testing::Test {
  protected:
    // Creates the database from `records` (key, data) and closes it.
    void create_db(const std::vector<std::pair<std::string, std::string>> &records) {
        dbop_handle *h = dbop_open(path.c_str(), DBOP_MODE_CREATE, 0644, DBOP_ALLOW_DUPS);
        ASSERT_NE(h, nullptr);
        for (const auto &r : records) dbop_put(h, r.first.c_str(), r.second.c_str());
        dbop_close(h);
    }
    // The same, opened again read-only.
    dbop_handle *build(const std::vector<std::pair<std::string, std::string>> &records) {
        create_db(records);
        dbop_handle *h = dbop_open(path.c_str(), DBOP_MODE_READ, 0644, DBOP_ALLOW_DUPS);
        EXPECT_NE(h, nullptr);
        return h;
    }
    static mode_t mode_of(const std::string &p) {
        struct stat st;
        EXPECT_EQ(stat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    scratch_dir scratch;
    std::string dir = scratch.path;
    std::string path = scratch.file("db");
};

TEST_F(DbopFile, Scans) {
    dbop_handle *h = build(scan_records);
    check_scans(h);
    dbop_close(h);
}

// The same scans over the fake tree, whose order is plain: the layer's own logic.
TEST(DbopFake, Scans) {
    dbop_handle *h = fake_handle(scan_records);
    check_scans(h);
    dbop_close(h);
}

TEST_F(DbopFile, KeyScanOverDuplicates) {
    dbop_handle *h = build({{"a", "a 1"}, {"a", "a 2"}, {"b", "b 3"}});
    EXPECT_EQ(scan(h, nullptr, DBOP_SCAN_KEYS), (strings{"a", "b"}));
    EXPECT_STREQ(dbop_first(h, nullptr, nullptr, DBOP_SCAN_KEYS), "a");
    EXPECT_EQ(std::string(dbop_last_data(h)).substr(0, 2), "a ");
    EXPECT_STREQ(dbop_next(h), "b");
    EXPECT_STREQ(dbop_last_data(h), "b 3");
    dbop_close(h);
}

TEST_F(DbopFile, KeyFilter) {
    dbop_handle *h = build(scan_records);
    regex_t filter;
    ASSERT_EQ(regcomp(&filter, "^ab?$", REG_EXTENDED | REG_NOSUB), 0);
    EXPECT_EQ(by_key(scan(h, nullptr, 0, &filter)), (strings{"a 1", "a 2", "ab 3", "ab 5"}));
    EXPECT_EQ(scan(h, nullptr, DBOP_SCAN_KEYS, &filter), (strings{"a", "ab"}));
    EXPECT_EQ(scan(h, "a", DBOP_SCAN_PREFIX | DBOP_SCAN_KEYS, &filter), (strings{"a", "ab"}));
    regex_t ends_d;
    ASSERT_EQ(regcomp(&ends_d, "d$", REG_EXTENDED | REG_NOSUB), 0);
    // The first match may lie past non-matching records of the range.
    EXPECT_EQ(scan(h, "ab", DBOP_SCAN_PREFIX, &ends_d), (strings{"abd 7"}));
    EXPECT_EQ(scan(h, "ab", 0, &ends_d), (strings{}));
    // A later scan without a filter is not filtered.
    EXPECT_EQ(by_key(scan(h, "ab", 0)), (strings{"ab 3", "ab 5"}));
    regfree(&filter);
    regfree(&ends_d);
    dbop_close(h);
}

TEST_F(DbopFile, EmptyPrefixFails) {
    dbop_handle *h = build(scan_records);
    expect_fatal([h] { dbop_first(h, "", nullptr, DBOP_SCAN_PREFIX); }, "dbop_first failed.");
    dbop_close(h);
}

TEST_F(DbopFile, DeleteByKeyAndAtTheCursor) {
    create_db({{"a", "a 1"}, {"a", "a 2"}, {"b", "b 3"}, {"c", "c 4"}, {"c", "c 5"}});
    dbop_handle *h = dbop_open(path.c_str(), DBOP_MODE_UPDATE, 0644, DBOP_ALLOW_DUPS);
    ASSERT_NE(h, nullptr);
    dbop_delete(h, "a");
    dbop_delete(h, "zz");  // absent: no error
    // Delete every record whose data ends in an odd digit, during the scan.
    strings seen;
    for (const char *s = dbop_first(h, nullptr, nullptr, 0); s != nullptr; s = dbop_next(h)) {
        seen.emplace_back(s);
        if ((s[std::strlen(s) - 1] - '0') % 2 == 1) dbop_delete(h, nullptr);
    }
    EXPECT_EQ(by_key(seen), (strings{"b 3", "c 4", "c 5"}));
    EXPECT_EQ(scan(h, nullptr, 0), (strings{"c 4"}));
    EXPECT_STREQ(dbop_get(h, "c"), "c 4");
    EXPECT_EQ(dbop_get(h, "a"), nullptr);
    dbop_close(h);
}

TEST_F(DbopFile, OpenModesAndPermissions) {
    // Update and read modes do not create a missing file.
    errno = 0;
    EXPECT_EQ(dbop_open(path.c_str(), DBOP_MODE_UPDATE, 0644, DBOP_ALLOW_DUPS), nullptr);
    EXPECT_EQ(dbop_open(path.c_str(), DBOP_MODE_READ, 0644, DBOP_ALLOW_DUPS), nullptr);
    EXPECT_NE(access(path.c_str(), F_OK), 0);

    // Create: nothing at the name while open, the caller's permission after
    // close.
    dbop_handle *h = dbop_open(path.c_str(), DBOP_MODE_CREATE, 0644, DBOP_ALLOW_DUPS);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    dbop_put(h, "k", "k v");
    dbop_close(h);
    EXPECT_EQ(mode_of(path), 0644u);

    // Read and update leave the permission alone.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    for (int mode : {DBOP_MODE_READ, DBOP_MODE_UPDATE}) {
        h = dbop_open(path.c_str(), mode, 0644, DBOP_ALLOW_DUPS);
        ASSERT_NE(h, nullptr);
        EXPECT_STREQ(dbop_get(h, "k"), "k v");
        dbop_close(h);
        EXPECT_EQ(mode_of(path), 0640u);
    }

    // Create replaces an existing regular file, whatever it held.
    FILE *junk = std::fopen(path.c_str(), "w");
    std::fputs("not a database at all, just some text\n", junk);
    std::fclose(junk);
    h = dbop_open(path.c_str(), DBOP_MODE_CREATE, 0600, DBOP_ALLOW_DUPS);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(scan(h, nullptr, 0), strings{});
    dbop_close(h);

    // Create on a directory fails.
    EXPECT_EQ(dbop_open(dir.c_str(), DBOP_MODE_CREATE, 0644, DBOP_ALLOW_DUPS), nullptr);
}

TEST_F(DbopFile, RemoveOnClose) {
    dbop_handle *h =
        dbop_open(path.c_str(), DBOP_MODE_CREATE, 0644, DBOP_ALLOW_DUPS | DBOP_REMOVE_ON_CLOSE);
    ASSERT_NE(h, nullptr);
    dbop_put(h, "k", "k v");
    dbop_close(h);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST_F(DbopFile, WithoutDuplicatesTheStoreReplaces) {
    dbop_handle *h = dbop_open(path.c_str(), DBOP_MODE_CREATE, 0644, 0);
    ASSERT_NE(h, nullptr);
    dbop_put(h, "k", "k 1");
    dbop_put(h, "k", "k 2");
    EXPECT_EQ(scan(h, "k", 0), strings{"k 2"});
    dbop_close(h);
}

TEST_F(DbopFile, OverlongPathTouchesNoFile) {
    // An existing database must survive a create that fails on its name.
    create_db({{"k", "k v"}});
    std::string long_name = path + std::string(DBOP_MAX_PATH, 'x');
    std::string tail = long_name.substr(DBOP_MAX_PATH + 1);
    child_result r = run_in_child(
        [&] { dbop_open(long_name.c_str(), DBOP_MODE_CREATE, 0644, DBOP_ALLOW_DUPS); });
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.err, "zelkov: buffer overflow. strlimcpy(dist, '" + tail + "', 513).\n");
    dbop_handle *h = dbop_open(path.c_str(), DBOP_MODE_READ, 0644, DBOP_ALLOW_DUPS);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(dbop_get(h, "k"), "k v");
    dbop_close(h);
}

TEST(DbopOpen, UnknownModeAborts) {
    child_result r = run_in_child([] { dbop_open("/tmp/never", 7, 0644, 0); });
    EXPECT_EQ(r.term_signal(), SIGABRT);
    EXPECT_NE(r.err.find("dbop"), std::string::npos);
}

// An -A run whose closing fsync fails ends with a fatal message, never status 0.
TEST_F(DbopFile, FailingFsyncAtCloseOfAnAppend) {
    create_db({{"k", "k v"}});
    fault_file_ops failing;
    failing.fail_fsync = true;
    child_result r = run_in_child(
        [&] {
            dbop_settings settings;
            settings.fops = failing.table();
            dbop_handle *h =
                dbop_open(path.c_str(), DBOP_MODE_UPDATE, 0644, DBOP_ALLOW_DUPS, &settings);
            if (h == nullptr) std::exit(3);
            write_records(h);
            dbop_close(h);
        },
        "a 1\nb 2\n");
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.err, "zelkov: cannot write to database.\n");
}

}  // namespace
