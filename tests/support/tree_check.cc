/*
 * Runs the engine's verifier over a tree and reads the tree's pages directly. tree_check and
 * tree_is_sound call btree_verify with callbacks that keep only the first problem line and the
 * first leak line, in a first_lines record. replay_verifier runs the meta check and the verifier
 * over a file only to see that they return. tree_dump and tree_records share page_reader, which
 * copies each page out of the pool, releases it at once and holds only the first failure in its
 * why string. Both first drop the page the tree keeps pinned.
 */
#include "tests/support/tree_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "btree/btree_int.h"
#include "btree/verify.h"

namespace {

using page_copy = std::vector<uint8_t>;

// Releases the page the tree keeps pinned between calls and clears the pointer, so a second call
// does nothing.
void release_pinned(btree_state *t) {
    if (t->pinned_page != nullptr) {
        mpool_release(t->pool, t->pinned_page, 0);
        t->pinned_page = nullptr;
    }
}

// Reads pages through the tree's pool into private copies, and overflow items
// through chain_read into a buffer of its own.
class page_reader {
  public:
    explicit page_reader(btree_state *t) : t_(t) {}
    ~page_reader() { std::free(buf_); }
    page_reader(const page_reader &) = delete;
    page_reader &operator=(const page_reader &) = delete;

    // The first failure message, empty while every read has succeeded. Callers test it to stop a
    // walk, and tree_dump clears it to go on after an unreadable page.
    std::string why;

    // Formats a printf-style message only when none is held yet, and always returns false so a
    // caller can write return fail(...). A message longer than 511 characters is cut by vsnprintf.
    bool fail(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (!why.empty()) return false;  // keep the first violation
        char text[512];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        why = text;
        return false;
    }

    // Copies the page into *out and releases it unmodified straight away, so no pin outlives the
    // call. When the fetch fails the message carries errno, and *out keeps its old contents.
    bool load(uint32_t pgno, page_copy *out) {
        uint8_t *p = mpool_fetch(t_->pool, pgno);
        if (p == nullptr) return fail("page %u cannot be fetched (errno %d)", pgno, errno);
        out->assign(p, p + t_->page_size);
        mpool_release(t_->pool, p, 0);
        return true;
    }

    // The whole item behind an overflow reference.
    bool read_chain(const uint8_t *ref, std::string *out) {
        // buf_ and buf_size_ are passed to chain_read by address, so one buffer serves every chain
        // this reader reads, and the destructor frees it.
        uint32_t size = 0;
        if (chain_read(t_, ref, &size, &buf_, &buf_size_) != 0)
            return fail("chain at page %u (%u bytes) cannot be read (errno %d)",
                        oref_first_page(ref), oref_total_size(ref), errno);
        // A chain that reads back with a length other than the reference's total size counts as a
        // failure too.
        if (size != oref_total_size(ref))
            return fail("chain at page %u: chain_read gave %u bytes, the reference says %u",
                        oref_first_page(ref), size, oref_total_size(ref));
        out->assign(static_cast<const char *>(buf_), size);
        return true;
    }

    // The key of entry i of a leaf or internal page, read whole.
    bool entry_key(const uint8_t *pg, unsigned i, std::string *out) {
        // A big key's field holds an overflow reference and is read whole through the chain. Any
        // other key is copied straight from the page.
        const uint8_t *e = pg_entry(pg, i);
        if (ent_flags(e) & ENTRY_BIGKEY) return read_chain(ent_key(e), out);
        out->assign(reinterpret_cast<const char *>(ent_key(e)), ent_key_size(e));
        return true;
    }

    // The data of entry i of a leaf page, read whole.
    bool entry_data(const uint8_t *pg, unsigned i, std::string *out) {
        const uint8_t *e = pg_entry(pg, i);
        if (ent_flags(e) & ENTRY_BIGDATA) return read_chain(ent_data(e), out);
        out->assign(reinterpret_cast<const char *>(ent_data(e)), ent_data_size(e));
        return true;
    }

  private:
    btree_state *t_;
    void *buf_ = nullptr;
    uint32_t buf_size_ = 0;
};

// Renders at most the first 40 bytes. Printable ASCII stays as it is; everything else, backslash
// included, becomes \xNN, so a literal backslash cannot be read as an escape. A longer string gets
// its total size appended: 50 bytes give 40 rendered bytes followed by ...(50 bytes).
std::string printable(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size() && i < 40; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (s.size() > 40) out += "...(" + std::to_string(s.size()) + " bytes)";
    return out;
}

// The first problem and the first leaked page the verifier reports, as lines.
struct first_lines {
    std::string problem;
    std::string leak;
};

// Each callback keeps only the first line of its kind, prefixed with its page number. Later lines
// are dropped, but the verifier's stats still count them.
void keep_problem(void *arg, uint32_t page_no, const char *text) {
    auto *lines = static_cast<first_lines *>(arg);
    if (lines->problem.empty()) lines->problem = "page " + std::to_string(page_no) + ": " + text;
}

void keep_leak(void *arg, uint32_t page_no, const char *text) {
    auto *lines = static_cast<first_lines *>(arg);
    if (lines->leak.empty()) lines->leak = "page " + std::to_string(page_no) + ": " + text;
}

}  // namespace

// btree_verify returns a negative value when it fails itself, a positive one when it found
// problems, and zero otherwise. A zero result with leaked pages still fails here. For example,
// three problems give the first line followed by " (and 2 more)".
bool tree_check(db_handle *db, std::string *why, tree_stats *stats) {
    first_lines lines;
    verify_callbacks cb{keep_problem, keep_leak, nullptr, nullptr, &lines};
    verify_stats vs{};
    const int rc = btree_verify(db, &cb, &vs);
    std::string reason;
    if (rc < 0) {
        reason = std::string("the verifier failed: ") + std::strerror(errno);
    } else if (rc > 0) {
        reason = lines.problem;
        if (vs.problems > 1) reason += " (and " + std::to_string(vs.problems - 1) + " more)";
    } else if (vs.leaked_pages != 0) {
        reason = lines.leak + " (" + std::to_string(vs.leaked_pages) + " leaked pages)";
    }
    if (!reason.empty()) {
        if (why != nullptr) *why = reason;
        return false;
    }
    // Stats are copied only on success, so a failed check leaves *stats untouched.
    if (stats != nullptr) {
        stats->page_count = vs.page_count;
        stats->depth = vs.depth;
        stats->leaf_pages = vs.leaf_pages;
        stats->internal_pages = vs.internal_pages;
        stats->overflow_pages = vs.overflow_pages;
        stats->preserved_chains = vs.preserved_chains;
        stats->free_pages = vs.free_pages;
        stats->orphan_pages = vs.orphan_pages;
        stats->records = vs.records;
    }
    return true;
}

testing::AssertionResult tree_is_sound(db_handle *db, tree_stats *stats) {
    std::string why;
    if (tree_check(db, &why, stats)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "tree check: " << why;
}

namespace {

// Reads every byte of what the verifier hands out, so that anything outside
// its buffer shows up under AddressSanitizer.
void touch(const void *p, size_t n) {
    // The volatile read keeps the compiler from dropping a loop whose sum is never used.
    const volatile uint8_t *b = static_cast<const uint8_t *>(p);
    uint32_t sum = 0;
    for (size_t i = 0; i < n; i++) sum += b[i];
    (void)sum;
}
void touch_line(void *, uint32_t, const char *text) { touch(text, std::strlen(text)); }
void touch_record(void *, const db_item *key, const db_item *data) {
    touch(key->data, key->size);
    touch(data->data, data->size);
}

}  // namespace

// Only the meta record at offset 0 is read. A short read is accepted, and the rest of the record
// stays zeroed from its initializer.
void replay_verifier(const std::string &path) {
    uint8_t record[META_SIZE] = {};
    struct stat sb;
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << path;
    const bool read = ::pread(fd, record, sizeof record, 0) >= 0 && ::fstat(fd, &sb) == 0;
    ::close(fd);
    ASSERT_TRUE(read) << path;
    char why[200];
    int order = 0;
    const uint64_t size = static_cast<uint64_t>(sb.st_size);
    // A refused meta record ends the replay before any open. Otherwise the message buffer is read
    // through, and the file is opened read-only; a file the engine will not open ends the replay
    // quietly.
    if (btree_verify_meta(record, size, why, sizeof why, &order) == VERIFY_META_REFUSED) return;
    touch(why, std::strlen(why));
    btree_params p{};
    db_handle *db = access_open(path.c_str(), O_RDONLY, 0, ACCESS_BTREE, &p);
    if (db == nullptr) return;
    const verify_callbacks cb{touch_line, touch_line, touch_record, nullptr, nullptr};
    // Stats and context are both null. Only a return of -1, the verifier's own failure, fails the
    // test; found problems do not.
    EXPECT_NE(btree_verify(db, &cb, nullptr), -1) << std::strerror(errno);
    EXPECT_EQ(db->close(db), 0);
}

// Walks breadth-first from the root. Each pass lists one level and gathers the children of
// internal entries as the next level. It stops at a level with no children or after
// PARENT_STACK_SIZE levels. A page that cannot be loaded is noted, and its error is cleared so the
// pages after it still print.
std::string tree_dump(db_handle *db) {
    btree_state *t = tree_of(db);
    release_pinned(t);
    page_reader r(t);
    std::string out;
    char line[256];
    std::vector<uint32_t> level{ROOT_PGNO};
    page_copy pg;
    for (int depth = 0; !level.empty() && depth < PARENT_STACK_SIZE; depth++) {
        std::vector<uint32_t> below;
        for (uint32_t pgno : level) {
            if (!r.load(pgno, &pg)) {
                out += "page " + std::to_string(pgno) + ": " + r.why + "\n";
                r.why.clear();
                continue;
            }
            const uint8_t *p = pg.data();
            unsigned n = pg_entry_count(p);
            std::snprintf(line, sizeof line,
                          "depth %d page %u flags 0x%x prev %u next %u, %u entries:\n", depth, pgno,
                          pg_flags(p), pg_prev(p), pg_next(p), n);
            out += line;
            bool leaf = pg_is_leaf(p);
            // Stops at a slot that leaves less than 9 bytes to the page end, the size of an
            // entry's fixed fields (two 32-bit words and a flag byte). This way a damaged slot
            // cannot send reads past the copy.
            for (unsigned i = 0; i < n && pg_slot(p, i) + 9u <= t->page_size; i++) {
                const uint8_t *e = pg_entry(p, i);
                // Inline keys are first cut to 64 bytes; printable then shortens them further, to
                // 40.
                std::string key =
                    (ent_flags(e) & ENTRY_BIGKEY)
                        ? "<chain " + std::to_string(oref_first_page(ent_key(e))) + ", " +
                              std::to_string(oref_total_size(ent_key(e))) + " bytes>"
                        : printable(std::string(reinterpret_cast<const char *>(ent_key(e)),
                                                std::min<uint32_t>(ent_key_size(e), 64)));
                if (leaf) {
                    std::string data =
                        (ent_flags(e) & ENTRY_BIGDATA)
                            ? "<chain " + std::to_string(oref_first_page(ent_data(e))) + ">"
                            : std::to_string(ent_data_size(e)) + " bytes";
                    out += "  " + std::to_string(i) + ": '" + key + "' data " + data + "\n";
                } else {
                    out += "  " + std::to_string(i) + ": '" + key + "' -> " +
                           std::to_string(ent_child(e)) + "\n";
                    below.push_back(ent_child(e));
                }
            }
        }
        level.swap(below);
    }
    // Follows next links from free_head until page 0 or a failed load. The walk is capped at 10000
    // pages so a looping list still ends.
    out += "free list:";
    uint32_t count = 0;
    for (uint32_t pgno = t->free_head; pgno != 0 && count < 10000 && r.load(pgno, &pg); count++) {
        out += " " + std::to_string(pgno);
        pgno = pg_next(pg.data());
    }
    return out + "\n";
}

// Descends through entry 0 of each internal page to the leftmost leaf, then follows next links
// across the leaves, collecting each record. The pool's page count caps the steps, so a cyclic
// chain fails instead of spinning. Any failure, even one part way through a leaf, stops the walk
// and leaves the records gathered so far in *out.
bool tree_records(db_handle *db, record_list *out, std::string *why) {
    btree_state *t = tree_of(db);
    release_pinned(t);
    page_reader r(t);
    out->clear();
    uint32_t page_count = mpool_page_count(t->pool);
    page_copy pg;
    uint32_t pgno = ROOT_PGNO;
    for (int depth = 0;; depth++) {
        // More levels than the parent stack holds fail the descent, just as an unreadable page
        // does.
        if (depth >= PARENT_STACK_SIZE || !r.load(pgno, &pg)) {
            r.fail("no leftmost leaf reached from the root");
            break;
        }
        if (pg_is_leaf(pg.data())) break;
        if (pg_entry_count(pg.data()) == 0) {
            r.fail("internal page %u is empty", pgno);
            break;
        }
        pgno = ent_child(pg_entry(pg.data(), 0));
    }
    for (uint32_t steps = 0; r.why.empty(); steps++) {
        if (steps > page_count) {
            r.fail("the leaf chain does not end");
            break;
        }
        unsigned n = pg_entry_count(pg.data());
        for (unsigned i = 0; i < n && r.why.empty(); i++) {
            std::string key, data;
            if (r.entry_key(pg.data(), i, &key) && r.entry_data(pg.data(), i, &data))
                out->emplace_back(std::move(key), std::move(data));
        }
        pgno = pg_next(pg.data());
        if (pgno == 0 || !r.why.empty()) break;
        // A failed load sets r.why, which ends the loop at its condition.
        r.load(pgno, &pg);
    }
    if (!r.why.empty() && why != nullptr) *why = r.why;
    return r.why.empty();
}
