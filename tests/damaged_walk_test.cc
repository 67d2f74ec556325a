// Every command of the real program on a database whose links form a cycle:
// sibling links of a leaf sent back to the first leaf, to itself or two
// leaves back (or ahead), child pointers sent back to the root or to the page
// that holds them; an overflow chain and the free list bent into cycles; a
// self-linked leaf under levels that offer endless agreeing paths. Each run
// must end, with status 1 and one diagnostic line (a failed run leaving the
// file as it was), or with status 0 where it never reads the damage. Every run
// is killed after 20 s: a hang detector, not a measure of speed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "btree/page.h"
#include "tests/support/child_process.h"
#include "tests/support/page_image.h"
#include "tests/support/scratch_dir.h"

namespace {

using std::string;
using strings = std::vector<string>;

constexpr uint32_t page_size = 512;
constexpr int record_count = 300;

// The key of record i: long enough that a leaf holds only a few records.
string key_of(int i) {
    char key[64];
    std::snprintf(key, sizeof key, "r%04d%s", i, string(30, 'p').c_str());
    return key;
}

// The stored line of record i: the key, then "x" in every third record.
string line_of(int i) { return key_of(i) + (i % 3 == 0 ? " x" : " y") + " f" + std::to_string(i); }

db_item text_item(const string &s) {
    return db_item{const_cast<char *>(s.c_str()), static_cast<uint32_t>(s.size() + 1)};
}

// Writes the database as the tool would have stored the records (NUL-ended
// key and line), in pages of 512 bytes.
void build(const string &path) {
    btree_params p{};
    p.flags = PARAM_ALLOW_DUPS;
    p.page_size = page_size;
    db_handle *db = access_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644, ACCESS_BTREE, &p);
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < record_count; i++) {
        string k = key_of(i), line = line_of(i);
        db_item key = text_item(k), data = text_item(line);
        ASSERT_EQ(db->put(db, &key, &data, 0), 0);
    }
    ASSERT_EQ(db->close(db), 0);
}

// The pages of the file image (host byte order) by level.
struct layout {
    std::vector<uint32_t> middle;  // the internal pages below the root, in key order
    std::vector<uint32_t> leaves;  // in key order
};

uint8_t *page_at(page_bytes &image, uint32_t no) { return image.data() + size_t{no} * page_size; }

std::vector<uint32_t> children(page_bytes &image, uint32_t no) {
    std::vector<uint32_t> kids;
    uint8_t *pg = page_at(image, no);
    for (unsigned i = 0; i < pg_entry_count(pg); i++) kids.push_back(ent_child(pg_entry(pg, i)));
    return kids;
}

string first_key(page_bytes &image, uint32_t leaf) {
    const uint8_t *e = pg_entry(page_at(image, leaf), 0);
    return string(reinterpret_cast<const char *>(ent_key(e)));
}

string last_key(page_bytes &image, uint32_t leaf) {
    const uint8_t *pg = page_at(image, leaf);
    const uint8_t *e = pg_entry(pg, pg_entry_count(pg) - 1u);
    return string(reinterpret_cast<const char *>(ent_key(e)));
}

// The hang detector's verdict on a run started through timeout(1).
testing::AssertionResult ran_to_end(const child_result &r) {
    if (r.exited() && r.exit_code() != 128 + SIGKILL) return testing::AssertionSuccess();
    if (r.term_signal() == SIGKILL || r.exit_code() == 128 + SIGKILL)
        return testing::AssertionFailure() << "did not end within 20 s";
    return testing::AssertionFailure() << "ended by signal " << r.term_signal();
}

// One damage: a sibling link (PH_NEXT_PAGE or PH_PREV_PAGE) of the chosen leaf,
// or the child of the chosen entry of an internal page, rewritten to name:
enum class to {
    first_leaf,  // the leftmost leaf
    itself,      // the leaf itself
    back_two,    // the leaf two places to the left
    ahead_two,   // the leaf two places to the right
    root,        // the root (an ancestor of the entry's page)
    parent,      // the internal page holding the entry
};

struct damage_case {
    const char *name;
    unsigned field;  // PH_NEXT_PAGE or PH_PREV_PAGE of the leaf; 0: the child entry
    to value;
    // Commands (by name) that end with status 0 on this damage, never having
    // read the damaged field; all others must end with status 1 and one
    // diagnostic line.
    std::set<string> succeed;
};

// A damaged prev link is read only when a walk steps onto the leaf from the
// left (its neighbour must link back): -K and -D start on the leaf's last key
// and go right, -k starts on the leaf itself, and the split of -A keeps the
// leaf's prev as it is.
const std::set<string> prev_unread = {"-k", "-K", "-D", "-A"};
// A damaged child pointer is read only by descents: full scans walk the leaf
// chain from the leftmost leaf, which lies elsewhere. (-D1 re-seeks from the
// root after each deletion, so it meets the damage.)
const std::set<string> child_unread = {"read", "-L", "-L2", "-K1"};

const damage_case damages[] = {
    {"next to the first leaf", PH_NEXT_PAGE, to::first_leaf, {}},
    {"next to itself", PH_NEXT_PAGE, to::itself, {}},
    {"next two leaves back", PH_NEXT_PAGE, to::back_two, {}},
    {"prev to the first leaf", PH_PREV_PAGE, to::first_leaf, prev_unread},
    {"prev to itself", PH_PREV_PAGE, to::itself, prev_unread},
    {"prev two leaves ahead", PH_PREV_PAGE, to::ahead_two, prev_unread},
    {"child to the root", 0, to::root, child_unread},
    {"child to its own parent", 0, to::parent, child_unread},
};

// The commands, run on a fresh copy of the damaged file each.
struct command_case {
    string name;
    strings args;  // the database name is appended
    string input;
};

class DamagedWalk : public ::testing::Test {
  protected:
    void SetUp() override {
        options.working_dir = dir;
        ASSERT_NO_FATAL_FAILURE(build(pristine));
        image = read_file(pristine);
        ASSERT_EQ(image.size() % page_size, 0u);
        uint8_t *root = page_at(image, ROOT_PGNO);
        ASSERT_EQ(pg_kind(root), PG_INTERNAL);
        shape.middle = children(image, ROOT_PGNO);
        ASSERT_GE(shape.middle.size(), 3u) << "the root must have several children";
        for (uint32_t m : shape.middle) {
            ASSERT_EQ(pg_kind(page_at(image, m)), PG_INTERNAL) << "three levels expected";
            for (uint32_t leaf : children(image, m)) {
                ASSERT_EQ(pg_kind(page_at(image, leaf)), PG_LEAF);
                shape.leaves.push_back(leaf);
            }
        }
        // The damage sits under the second internal page, on a leaf in the
        // middle of its children: commands aimed at its keys meet it.
        parent = shape.middle[1];
        std::vector<uint32_t> kids = children(image, parent);
        ASSERT_GE(kids.size(), 5u);
        child_index = kids.size() / 2;
        for (size_t i = 0; i < shape.leaves.size(); i++)
            if (shape.leaves[i] == kids[child_index]) leaf_index = i;
        ASSERT_GE(leaf_index, 2u);
        ASSERT_LT(leaf_index + 2, shape.leaves.size());
        // -k takes the prefix of the leaf's last key (the first four bytes):
        // its first match lies on the leaf, its last on the next leaf, so the
        // scan descends through the leaf's child pointer and crosses its
        // next link.
        key = last_key(image, shape.leaves[leaf_index]);
        prefix = key.substr(0, 4);
        ASSERT_NE(first_key(image, shape.leaves[leaf_index]).substr(0, 4), prefix);
        ASSERT_EQ(first_key(image, shape.leaves[leaf_index + 1]).substr(0, 4), prefix);
    }

    uint32_t page_number(to where) const {
        switch (where) {
            case to::first_leaf: return shape.leaves[0];
            case to::itself: return shape.leaves[leaf_index];
            case to::back_two: return shape.leaves[leaf_index - 2];
            case to::ahead_two: return shape.leaves[leaf_index + 2];
            case to::root: return ROOT_PGNO;
            case to::parent: return parent;
        }
        return 0;
    }

    // A run of the program on `name` with a hang detector: killed after 20 s.
    child_result run(const strings &args, const string &input) {
        strings argv{"/usr/bin/timeout", "-s", "KILL", "20", zelkov_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_child(argv, input, options);
    }

    scratch_dir scratch;
    string dir = scratch.path;
    string pristine = scratch.file("pristine");
    child_options options;
    page_bytes image;
    layout shape;
    uint32_t parent = 0;     // the internal page whose child entry is damaged
    size_t child_index = 0;  // that entry
    size_t leaf_index = 0;   // the leaf it names, whose links are damaged
    string key;              // the last key on that leaf
    string prefix;
};

TEST_F(DamagedWalk, EveryCommandEndsWithOneMessage) {
    const string first = first_key(image, shape.leaves[leaf_index]);
    // Lines that land on the damaged leaf, enough to split it.
    string lines;
    for (int i = 0; i < 6; i++) lines += first + "a" + std::to_string(i) + " new x\n";
    const command_case commands[] = {
        {"read", {}, ""},           {"-L", {"-L"}, ""},      {"-L2", {"-L2"}, ""},
        {"-k", {"-k", prefix}, ""}, {"-K", {"-K", key}, ""}, {"-K1", {"-K1", "x"}, ""},
        {"-D1", {"-D1", "x"}, ""},  {"-D", {"-D", key}, ""}, {"-A", {"-A"}, lines},
    };
    for (const damage_case &d : damages) {
        page_bytes damaged = image;
        const uint32_t value = page_number(d.value);
        if (d.field != 0) {
            store32(page_at(damaged, shape.leaves[leaf_index]) + d.field, value);
        } else {
            uint8_t *pg = page_at(damaged, parent);
            ent_set_child(pg_entry(pg, static_cast<unsigned>(child_index)), value);
        }
        for (const command_case &c : commands) {
            SCOPED_TRACE(string(d.name) + ", " + c.name);
            const string name = "db";
            write_pages(scratch.file(name), {damaged});
            strings args = c.args;
            args.push_back(name);
            child_result r = run(args, c.input);
            ASSERT_TRUE(ran_to_end(r));
            if (d.succeed.count(c.name) != 0) {
                EXPECT_EQ(r.exit_code(), 0) << r.err;
                EXPECT_EQ(r.err, "");
                continue;
            }
            EXPECT_EQ(r.exit_code(), 1);
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(r.err.rfind("zelkov: ", 0), 0u) << r.err;
            // A failed run leaves the file as it found it.
            EXPECT_TRUE(read_file(scratch.file(name)) == damaged);
        }
    }
}

}  // namespace

// Overflow chains and the free list, damaged into cycles: a deletion must not
// free a page twice, and an allocation must not hand out a page it already
// handed out. Either would give one page two roles in the file.
class DamagedChain : public ::testing::Test {
  protected:
    void SetUp() override {
        options.working_dir = scratch.path;
        btree_params p{};
        p.flags = PARAM_ALLOW_DUPS;
        p.page_size = page_size;
        db_handle *db =
            access_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644, ACCESS_BTREE, &p);
        ASSERT_NE(db, nullptr);
        for (const string &line : {string("a one"), big_line, string("c three")}) {
            string k = line.substr(0, line.find(' '));
            db_item key = text_item(k), data = text_item(line);
            ASSERT_EQ(db->put(db, &key, &data, 0), 0);
        }
        ASSERT_EQ(db->close(db), 0);
        page_bytes image = read_file(path);
        // The root is the only leaf; its entry "big" refers to the chain.
        uint8_t *root = page_at(image, ROOT_PGNO);
        ASSERT_EQ(pg_kind(root), PG_LEAF);
        const uint8_t *e = pg_entry(root, 1);
        ASSERT_TRUE(ent_flags(e) & ENTRY_BIGDATA);
        for (uint32_t no = oref_first_page(ent_data(e)); no != 0; no = pg_next(page_at(image, no)))
            chain.push_back(no);
        ASSERT_EQ(chain.size(), 4u);
    }
    child_result run(const strings &args, const string &input) {
        strings argv{"/usr/bin/timeout", "-s", "KILL", "20", zelkov_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("db");
        return run_child(argv, input, options);
    }
    // A failed run: one message, the file as it was.
    void expect_refused(const child_result &r, const page_bytes &before) {
        ASSERT_TRUE(ran_to_end(r));
        EXPECT_EQ(r.exit_code(), 1);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(read_file(path) == before);
    }

    scratch_dir scratch;
    string path = scratch.file("db");
    child_options options;
    // 1500 bytes: a chain of four pages of 492 payload bytes.
    const string big_line = "big " + string(1496, 'z');
    std::vector<uint32_t> chain;
};

// The last page of the chain leads back to the one before it, and the
// record's reference claims one page more than the chain has: a deletion that
// followed the links would free that page twice, and the free list would then
// be a cycle. The record's data is not read, so nothing else notices.
TEST_F(DamagedChain, DeletingAChainWithACycleFails) {
    page_bytes image = read_file(path);
    store32(page_at(image, chain[3]) + PH_NEXT_PAGE, chain[2]);
    uint8_t *ref = ent_data(pg_entry(page_at(image, ROOT_PGNO), 1));
    store32(ref + OREF_TOTAL_SIZE, oref_total_size(ref) + (page_size - PAGE_HEADER_SIZE));
    write_pages(path, {image});
    expect_refused(run({"-D", "big"}, ""), image);
}

// The free list (the chain's four pages, freed) is bent into a cycle; a store
// that needs four pages must not take one of them twice.
TEST_F(DamagedChain, AFreeListCycleIsNotHandedOutTwice) {
    ASSERT_EQ(run({"-D", "big"}, "").exit_code(), 0);
    const page_bytes freed = read_file(path);
    const uint32_t head = load32(freed.data() + META_FREE_HEAD_OFF);
    std::vector<uint32_t> list;
    for (uint32_t no = head; no != 0 && list.size() < 10;
         no = pg_next(page_at(const_cast<page_bytes &>(freed), no)))
        list.push_back(no);
    ASSERT_EQ(list.size(), 4u);
    const struct {
        const char *name;
        size_t from;  // this list entry's next goes back to entry 0
    } cycles[] = {{"second back to the head", 1}, {"third back to the head", 2}};
    for (const auto &c : cycles) {
        SCOPED_TRACE(c.name);
        page_bytes image = freed;
        store32(page_at(image, list[c.from]) + PH_NEXT_PAGE, list[0]);
        write_pages(path, {image});
        expect_refused(run({"-A"}, "new " + string(1496, 'y') + "\n"), image);
    }
}

// A walk along the leaf level in which every step agrees with the parents: a
// leaf linked to itself under ten internal levels whose entries all name the
// next level (and, at the bottom, that leaf). Each step of the walk moves the
// parent stack to the next of about 35^10 paths, all valid, so only a bound on
// the steps ends it. -D1 deletes the only record of the leftmost leaf, whose
// key ("z") the descent routes into those levels, and must find that leaf's
// path again by walking from where the descent landed.
TEST(DamagedWalkPaths, AWalkWhoseParentsAllAgreeEnds) {
    scratch_dir scratch;
    const uint32_t levels = 10;
    const uint32_t leftmost = 2, first_level = 3, self_linked = first_level + levels;
    std::vector<page_bytes> pages;
    pages.push_back(meta_image(page_size, 0, 0x20 /* no duplicates */).bytes);
    page_image root(page_size, ROOT_PGNO, PG_INTERNAL);
    root.add_internal(string("a\0", 2), leftmost);
    root.add_internal(string("m\0", 2), first_level);
    pages.push_back(root.bytes);
    page_image left(page_size, leftmost, PG_LEAF);
    left.add_leaf(string("z\0", 2), string("z x\0", 4));
    pages.push_back(left.bytes);
    for (uint32_t no = first_level; no < self_linked; no++) {
        page_image level(page_size, no, PG_INTERNAL);
        level.add_internal(string("a\0", 2), no + 1);
        while (pg_free_space(level.bytes.data()) >= 16)
            level.add_internal(string("zz\0", 3), no + 1);
        pages.push_back(level.bytes);
    }
    page_image leaf(page_size, self_linked, PG_LEAF);
    leaf.add_leaf(string("m\0", 2), string("m y\0", 4));
    pg_set_prev(leaf.bytes.data(), self_linked);
    pg_set_next(leaf.bytes.data(), self_linked);
    pages.push_back(leaf.bytes);
    const string path = scratch.file("db");
    write_pages(path, pages);
    const page_bytes before = read_file(path);

    child_options options;
    options.working_dir = scratch.path;
    child_result r = run_child(
        {"/usr/bin/timeout", "-s", "KILL", "20", zelkov_binary(), "-D1", "x", "db"}, "", options);
    ASSERT_TRUE(ran_to_end(r));
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.err, "zelkov: cannot delete record.\n");
    EXPECT_TRUE(read_file(path) == before);
}
