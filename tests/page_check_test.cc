// The page check: one rule that names the first fault of a page and where it
// lies; its in-order shortcut accepts only what its general walk accepts; and
// read from a page still in the other byte order it judges as the read path
// does after converting the page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "btree/btree_int.h"
#include "tests/support/open_tree.h"
#include "tests/support/page_image.h"

namespace {

constexpr uint32_t PS = 512;

// A leaf of five entries added in key order, so the slots name them in
// descending offset order: apple (slot 0 at 496, at the page end), berry (472,
// big data), a big key (448), date (416, 32 bytes), c (404, 12 bytes, at
// free_upper).
page_image base_leaf(uint32_t page_size) {
    page_image p(page_size, 2, PG_LEAF);
    p.add_leaf("apple", "1");
    p.add_leaf("berry", overflow_ref(9, 900), ENTRY_BIGDATA);
    p.add_leaf(overflow_ref(4, 700), "cherry", ENTRY_BIGKEY);
    p.add_leaf("date", "a longer data item");
    p.add_leaf("c", "3");
    return p;
}

// An internal page of four entries in the same layout, at 500, 484 ("mango"),
// 464 (a big key) and 448.
page_image base_internal(uint32_t page_size) {
    page_image p(page_size, 3, PG_INTERNAL);
    p.add_internal("", 2);
    p.add_internal("mango", 3);
    p.add_internal(overflow_ref(6, 300), 4, ENTRY_BIGKEY);
    p.add_internal("pear", 5);
    return p;
}

using page_change = std::function<void(page_bytes &)>;

unsigned slot(const page_bytes &p, unsigned i) { return pg_slot(p.data(), i); }
void set_slot(page_bytes &p, unsigned i, unsigned off) {
    pg_set_slot(p.data(), i, static_cast<uint16_t>(off));
}
void set32(page_bytes &p, unsigned off, uint32_t v) { store32(p.data() + off, v); }
void add_slot(page_bytes &p, unsigned off) {
    const unsigned n = pg_entry_count(p.data());
    pg_set_free_lower(p.data(), pg_free_lower(p.data()) + SLOT_SIZE);
    set_slot(p, n, off);
}

// Slot i names the entry slot order[i] named.
page_change slots_from(std::vector<unsigned> order) {
    return [order](page_bytes &p) {
        std::vector<unsigned> was;
        for (unsigned i = 0; i < order.size(); i++) was.push_back(slot(p, i));
        for (unsigned i = 0; i < order.size(); i++) set_slot(p, i, was[order[i]]);
    };
}

// Writes a leaf entry header (key_size, data_size, flags 0) at `off`.
void fake_leaf_entry(page_bytes &p, unsigned off, uint32_t key_size, uint32_t data_size) {
    set32(p, off + ENT_KEY_SIZE, key_size);
    set32(p, off + ENT_DATA_SIZE, data_size);
    p[off + ENT_FLAGS] = 0;
}

// An empty leaf whose one slot and free_upper name `off`.
page_change lone_slot_at(unsigned off) {
    return [off](page_bytes &p) {
        pg_init(p.data(), 2, PS, PG_LEAF);
        add_slot(p, off);
        pg_set_free_upper(p.data(), off);
    };
}

// The fault check_page must name, and where.
struct verdict {
    page_fault fault;
    uint16_t slot;
    uint32_t offset;
};

constexpr verdict SOUND{page_fault::none, 0, 0};

struct page_case {
    const char *name;
    uint32_t page_size;
    bool internal;
    page_change change;
    verdict expected;
};

std::vector<page_case> page_cases() {
    const page_change none = [](page_bytes &) {};
    using F = page_fault;
    return {
        // Slots in descending offset order: the in-order shortcut settles these.
        {"leaf in slot order", PS, false, none, SOUND},
        {"internal in slot order", PS, true, none, SOUND},
        {"64 KiB leaf in slot order", MAX_PAGE_SIZE, false, none, SOUND},
        {"empty leaf", PS, false, [](page_bytes &p) { pg_init(p.data(), 2, PS, PG_LEAF); }, SOUND},
        {"empty 64 KiB leaf, free_upper stored as 0", MAX_PAGE_SIZE, false,
         [](page_bytes &p) { pg_init(p.data(), 2, MAX_PAGE_SIZE, PG_LEAF); }, SOUND},
        // Sound pages in other orders: the general walk accepts them.
        {"leaf slots reversed", PS, false, slots_from({4, 3, 2, 1, 0}), SOUND},
        {"leaf slots rotated", PS, false, slots_from({1, 2, 3, 4, 0}), SOUND},
        {"leaf entry inserted in the middle", PS, false, slots_from({0, 1, 4, 2, 3}), SOUND},
        {"internal slots shuffled", PS, true, slots_from({2, 0, 3, 1}), SOUND},
        {"64 KiB leaf slots reversed", MAX_PAGE_SIZE, false, slots_from({4, 3, 2, 1, 0}), SOUND},
        // Pages of the other kinds: an overflow page is its payload, a
        // record-number page only its header.
        {"overflow page", PS, false, [](page_bytes &p) { pg_set_flags(p.data(), PG_OVERFLOW); },
         SOUND},
        {"record-number leaf", PS, false, [](page_bytes &p) { pg_set_flags(p.data(), PG_RLEAF); },
         SOUND},
        {"record-number leaf with free_lower past free_upper",
         PS,
         false,
         [](page_bytes &p) {
             pg_set_flags(p.data(), PG_RLEAF);
             pg_set_free_lower(p.data(), 410);
         },
         {F::bad_bounds, 0, 0}},
        // Damaged pages, most of them in order up to the damage.
        {"flags of no kind",
         PS,
         false,
         [](page_bytes &p) { pg_set_flags(p.data(), 0x40); },
         {F::unknown_kind, 0, 0}},
        {"odd free_lower",
         PS,
         false,
         [](page_bytes &p) { pg_set_free_lower(p.data(), 21); },
         {F::bad_bounds, 0, 0}},
        {"gap between entries",
         PS,
         false,
         [](page_bytes &p) { set32(p, slot(p, 0) + ENT_KEY_SIZE, 1); },
         {F::unnamed_entry, 0, 508}},
        {"entries overlap",
         PS,
         false,
         [](page_bytes &p) { set32(p, slot(p, 4) + ENT_DATA_SIZE, 5); },
         {F::unnamed_entry, 0, 420}},
        {"internal entries overlap",
         PS,
         true,
         [](page_bytes &p) { set32(p, slot(p, 1) + ENT_KEY_SIZE, 9); },
         {F::unnamed_entry, 0, 504}},
        {"slot inside an entry, ending where the next entry starts",
         PS,
         false,
         [](page_bytes &p) {
             unsigned inside = slot(p, 2) - 16;
             fake_leaf_entry(p, inside, 2, 2);
             set_slot(p, 3, inside);
         },
         {F::unnamed_entry, 0, 416}},
        {"a slot more, inside an entry",
         PS,
         false,
         [](page_bytes &p) { add_slot(p, 420); },
         {F::slot_inside, 5, 420}},
        {"two slots name one entry",
         PS,
         false,
         [](page_bytes &p) { set_slot(p, 1, slot(p, 0)); },
         {F::slot_repeated, 1, 496}},
        {"unnamed entry at free_upper (free_lower one slot short)",
         PS,
         false,
         [](page_bytes &p) { pg_set_free_lower(p.data(), pg_free_lower(p.data()) - SLOT_SIZE); },
         {F::unnamed_entry, 0, 404}},
        {"last slot names a sound entry below free_upper",
         PS,
         false,
         [](page_bytes &p) {
             fake_leaf_entry(p, 392, 0, 0);
             add_slot(p, 392);
         },
         {F::slot_outside, 5, 392}},
        {"free_upper above the last slot",
         PS,
         false,
         [](page_bytes &p) { pg_set_free_upper(p.data(), slot(p, 4) + 12); },
         {F::slot_outside, 4, 404}},
        {"entry runs past the page end",
         PS,
         false,
         [](page_bytes &p) { set32(p, slot(p, 0) + ENT_KEY_SIZE, 9); },
         {F::entry_too_long, 0, 496}},
        {"sizes that would wrap 32 bits to the entry's own size",
         PS,
         false,
         [](page_bytes &p) {
             set32(p, slot(p, 0) + ENT_KEY_SIZE, 0xFFFFFFF8u);
             set32(p, slot(p, 0) + ENT_DATA_SIZE, 0xC);
         },
         {F::entry_too_long, 0, 496}},
        {"entry header past the page end",
         PS,
         false,
         lone_slot_at(PS - 4),
         {F::entry_cut, 0, PS - 4}},
        {"big key of 9 bytes on the page",
         PS,
         false,
         [](page_bytes &p) { set32(p, slot(p, 2) + ENT_KEY_SIZE, 9); },
         {F::big_key_size, 0, 448}},
        {"big data of 9 bytes on the page",
         PS,
         false,
         [](page_bytes &p) { set32(p, slot(p, 1) + ENT_DATA_SIZE, 9); },
         {F::big_data_size, 0, 472}},
        {"slot off the 4-byte grid",
         PS,
         false,
         [](page_bytes &p) { set_slot(p, 2, slot(p, 2) + 2); },
         {F::slot_outside, 2, 450}},
        {"last slot and free_upper off the 4-byte grid",
         PS,
         false,
         [](page_bytes &p) {
             unsigned last = slot(p, 4);
             std::memmove(p.data() + last - 2, p.data() + last, 12);
             set_slot(p, 4, last - 2);
             pg_set_free_upper(p.data(), last - 2);
         },
         {F::off_grid, 0, 402}},
        {"slot at the page end",
         PS,
         false,
         [](page_bytes &p) { set_slot(p, 0, PS); },
         {F::slot_outside, 0, PS}},
        {"empty area, its one slot at the page end",
         PS,
         false,
         lone_slot_at(PS),
         {F::slot_outside, 0, PS}},
        {"no slots but an entry area",
         PS,
         false,
         [](page_bytes &p) { pg_set_free_lower(p.data(), PAGE_HEADER_SIZE); },
         {F::unnamed_entry, 0, 404}},
    };
}

// Each page gets the expected verdict, with the slot and offset at fault;
// the check with the in-order shortcut gives what the general walk alone
// gives, on the in-order pages it settles and on every other.
TEST(PageCheck, NamesTheFaultAndWhereItLies) {
    for (const auto &c : page_cases()) {
        SCOPED_TRACE(c.name);
        page_bytes p = c.internal ? base_internal(c.page_size).bytes : base_leaf(c.page_size).bytes;
        c.change(p);
        const page_check got = check_page(p.data(), c.page_size);
        EXPECT_EQ(got.fault, c.expected.fault);
        EXPECT_EQ(got.slot, c.expected.slot);
        EXPECT_EQ(got.offset, c.expected.offset);
        const page_check walked = check_page(p.data(), c.page_size, CHECK_WALK_ONLY);
        EXPECT_EQ(walked.fault, got.fault);
        EXPECT_EQ(walked.slot, got.slot);
        EXPECT_EQ(walked.offset, got.offset);
        EXPECT_EQ(page_is_sound(p.data(), c.page_size), c.expected.fault == page_fault::none);
    }
}

// What a description of the fault needs comes with it: the header as read,
// and the size at fault, computed without wrapping.
TEST(PageCheck, CarriesTheFiguresOfTheFault) {
    page_bytes p = base_leaf(PS).bytes;
    set32(p, slot(p, 0) + ENT_KEY_SIZE, 0xFFFFFFF8u);
    set32(p, slot(p, 0) + ENT_DATA_SIZE, 0xC);
    page_check c = check_page(p.data(), PS);
    EXPECT_EQ(c.lower, PAGE_HEADER_SIZE + 5 * SLOT_SIZE);
    EXPECT_EQ(c.upper, 404u);
    EXPECT_EQ(c.value, (uint64_t{0xFFFFFFF8u} + 0xC + 12) & ~uint64_t{3});

    p = base_leaf(PS).bytes;
    set32(p, slot(p, 1) + ENT_DATA_SIZE, 9);
    EXPECT_EQ(check_page(p.data(), PS).value, 9u);
    pg_set_flags(p.data(), 0x40);
    EXPECT_EQ(check_page(p.data(), PS).value, 0x40u);
}

// ---- Randomized cross-check over real pages ----

struct tree_spec {
    uint32_t page_size;
    bool shuffled;  // insert in a random order and delete every third record
};

std::string key_of(unsigned i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "key%05u", i);
    std::string k = buf;
    if (i % 13 == 5) k.append(300, 'k');  // a big key on small pages
    return k;
}

std::string data_of(unsigned i) {
    std::string d(i % 40, static_cast<char>('a' + i % 26));
    if (i % 29 == 7) d.append(3000, 'd');  // big data
    return d;
}

// The leaf and internal pages of a tree built as `spec` says.
std::vector<page_bytes> tree_pages(const tree_spec &spec, std::mt19937 &rng) {
    open_tree tr(spec.page_size, false);
    std::vector<unsigned> order(1200);
    for (unsigned i = 0; i < order.size(); i++) order[i] = i;
    if (spec.shuffled) {
        for (unsigned i = static_cast<unsigned>(order.size()) - 1; i > 0; i--)
            std::swap(order[i], order[rng() % (i + 1)]);
    }
    for (unsigned i : order) EXPECT_EQ(tr.put(key_of(i), data_of(i)), 0);
    if (spec.shuffled) {
        for (unsigned i = 0; i < order.size(); i += 3) {
            std::string k = key_of(i);
            db_item key{k.data(), static_cast<uint32_t>(k.size())};
            EXPECT_EQ(tr.db->remove(tr.db, &key, 0), 0);
        }
    }
    std::vector<page_bytes> pages;
    for (uint32_t no = ROOT_PGNO; no < tr.page_count(); no++) {
        page_bytes p = tr.page(no);
        uint32_t kind = pg_kind(p.data());
        if (kind == PG_LEAF || kind == PG_INTERNAL) pages.push_back(std::move(p));
    }
    return pages;
}

// One to three changes: a byte of the header's flags, free_lower or
// free_upper, of a slot or of an entry header flipped, or two slots swapped
// (still sound, out of order) or made to name one entry.
void mutate(page_bytes &p, std::mt19937 &rng) {
    uint8_t *pg = p.data();
    const unsigned page_size = static_cast<unsigned>(p.size());
    for (unsigned changes = 1 + rng() % 3; changes > 0; changes--) {
        unsigned n = std::min<unsigned>(pg_entry_count(pg), (page_size - PAGE_HEADER_SIZE) / 2);
        uint8_t flip = rng() % 2 ? static_cast<uint8_t>(1u << (rng() % 8))
                                 : static_cast<uint8_t>(1 + rng() % 255);
        unsigned what = rng() % 4;
        if (what == 0 || n == 0) {
            pg[PH_FLAGS + rng() % 8] ^= flip;
        } else if (what == 1) {
            pg[PAGE_HEADER_SIZE + rng() % (2 * n)] ^= flip;
        } else if (what == 2) {
            unsigned at = pg_slot(pg, rng() % n) + rng() % ENT_KEY;
            if (at < page_size) pg[at] ^= flip;
        } else {
            unsigned a = rng() % n, b = rng() % n;
            uint16_t sa = pg_slot(pg, a), sb = pg_slot(pg, b);
            if (rng() % 2) pg_set_slot(pg, a, sb);
            pg_set_slot(pg, b, sa);
        }
    }
}

// Real pages from trees built in key order (the in-order layout) and in a
// random order with deletions, mutated at random. On every one the check
// with its shortcut gives what the general walk alone gives. And each page in
// the other byte order, as a host of that order writes it: when the read
// path (conversion, own number, check) refuses it, the check reading it in
// that order names a fault, so the verifier can say why. (The converse does
// not hold: converting a page whose slots name its header can turn it into a
// page of another kind, which reading then accepts.) Iteration i uses seed
// SEED + i, printed on a failure.
TEST(PageCheck, ShortcutWalkAndByteOrdersAgreeOnMutatedRealPages) {
    constexpr uint32_t SEED = 20240611;
    const tree_spec specs[] = {{512, false}, {512, true}, {4096, false}, {4096, true}};
    std::mt19937 build_rng(SEED);
    std::vector<page_bytes> pages;
    for (const auto &spec : specs) {
        for (auto &p : tree_pages(spec, build_rng)) {
            ASSERT_TRUE(page_is_sound(p.data(), spec.page_size));
            pages.push_back(std::move(p));
        }
    }
    ASSERT_FALSE(pages.empty());
    unsigned accepted = 0, refused = 0;
    for (uint32_t i = 0; i < 40000; i++) {
        SCOPED_TRACE("seed " + std::to_string(SEED + i));
        std::mt19937 rng(SEED + i);
        page_bytes p = pages[rng() % pages.size()];
        mutate(p, rng);
        const uint32_t page_size = static_cast<uint32_t>(p.size());
        const page_check got = check_page(p.data(), page_size);
        const page_check walked = check_page(p.data(), page_size, CHECK_WALK_ONLY);
        ASSERT_EQ(got.fault, walked.fault);
        ASSERT_EQ(got.slot, walked.slot);
        ASSERT_EQ(got.offset, walked.offset);
        (got.fault == page_fault::none ? accepted : refused)++;

        btree_state t{};
        t.flags = TREE_NEEDSWAP;
        t.page_size = page_size;
        page_bytes file = p;
        btree_page_out(&t, pg_page_no(p.data()), file.data());
        // The page's own number as the file holds it (slots of a damaged
        // page may name the header, and its conversion then swaps there).
        const uint32_t page_no = __builtin_bswap32(load32(file.data() + PH_PAGE_NO));
        page_bytes read = file;
        const bool read_refuses = btree_page_in(&t, page_no, read.data()) != 0;
        if (read_refuses) {
            ASSERT_NE(check_page(file.data(), page_size, CHECK_FILE_ORDER).fault, page_fault::none);
        }
    }
    // The mutations reach both verdicts, so the comparison means something.
    EXPECT_GT(accepted, 0u);
    EXPECT_GT(refused, 0u);
}

}  // namespace
