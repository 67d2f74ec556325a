// The soundness check of pages read from the file: its in-order shortcut and
// its general walk accept exactly the same pages.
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

// ---- Reference: the general walk alone, as the check was before the shortcut ----

uint64_t ref_sound_entry_size(const uint8_t *pg, uint32_t page_size, uint32_t off, bool leaf) {
    if (uint64_t{off} + ENT_KEY > page_size) return 0;
    const uint8_t *e = pg + off;
    uint8_t flags = ent_flags(e);
    uint64_t key_size = ent_key_size(e);
    if ((flags & ENTRY_BIGKEY) && key_size != OVERFLOW_REF_SIZE) return 0;
    uint64_t size;
    if (leaf) {
        uint64_t data_size = ent_data_size(e);
        if ((flags & ENTRY_BIGDATA) && data_size != OVERFLOW_REF_SIZE) return 0;
        size = (key_size + data_size + 12) & ~uint64_t{3};
    } else {
        size = (key_size + 12) & ~uint64_t{3};
    }
    return off + size <= page_size ? size : 0;
}

bool reference_is_sound(const uint8_t *pg, uint32_t page_size) {
    uint32_t kind = pg_kind(pg);
    if (kind != PG_INTERNAL && kind != PG_LEAF && kind != PG_OVERFLOW && kind != PG_RINTERNAL &&
        kind != PG_RLEAF)
        return false;
    if (kind == PG_OVERFLOW) return true;
    uint32_t lower = pg_free_lower(pg), upper = pg_free_upper(pg);
    if (lower < PAGE_HEADER_SIZE || (lower & 1u) != 0 || lower > upper || upper > page_size)
        return false;
    if (kind == PG_RINTERNAL || kind == PG_RLEAF) return true;
    bool leaf = kind == PG_LEAF;
    unsigned n = pg_entry_count(pg);
    uint32_t off = pg_free_upper(pg);
    if ((page_size - off) % 4 != 0) return false;
    uint64_t starts[MAX_PAGE_SIZE / 4 / 64 + 1];
    std::fill_n(starts, page_size / 4 / 64 + 1, uint64_t{0});
    unsigned met = 0;
    for (; off < page_size; met++) {
        uint64_t size = ref_sound_entry_size(pg, page_size, off, leaf);
        if (met == n || size == 0) return false;
        uint32_t unit = (page_size - off) / 4;
        starts[unit / 64] |= uint64_t{1} << (unit % 64);
        off += static_cast<uint32_t>(size);
    }
    if (off != page_size || met != n) return false;
    for (unsigned i = 0; i < n; i++) {
        uint32_t slot = pg_slot(pg, i);
        if (slot < pg_free_upper(pg) || slot >= page_size || (page_size - slot) % 4 != 0)
            return false;
        uint32_t unit = (page_size - slot) / 4;
        uint64_t bit = uint64_t{1} << (unit % 64);
        if ((starts[unit / 64] & bit) == 0) return false;
        starts[unit / 64] &= ~bit;
    }
    return true;
}

// ---- Hand-built pages ----

constexpr uint32_t PS = 512;

// A leaf of five entries added in key order, so the slots name them in
// descending offset order: apple (slot 0, at the page end), berry (big data),
// a big key, date (32 bytes), c (12 bytes, at free_upper).
page_image base_leaf(uint32_t page_size) {
    page_image p(page_size, 2, PG_LEAF);
    p.add_leaf("apple", "1");
    p.add_leaf("berry", overflow_ref(9, 900), ENTRY_BIGDATA);
    p.add_leaf(overflow_ref(4, 700), "cherry", ENTRY_BIGKEY);
    p.add_leaf("date", "a longer data item");
    p.add_leaf("c", "3");
    return p;
}

// An internal page of four entries in the same layout; slot 1 is "mango".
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

struct page_case {
    const char *name;
    uint32_t page_size;
    bool internal;
    page_change change;
    bool sound;
};

std::vector<page_case> page_cases() {
    const page_change none = [](page_bytes &) {};
    return {
        // Slots in descending offset order: the in-order check settles these.
        {"leaf in slot order", PS, false, none, true},
        {"internal in slot order", PS, true, none, true},
        {"64 KiB leaf in slot order", MAX_PAGE_SIZE, false, none, true},
        {"empty leaf", PS, false, [](page_bytes &p) { pg_init(p.data(), 2, PS, PG_LEAF); }, true},
        {"empty 64 KiB leaf, free_upper stored as 0", MAX_PAGE_SIZE, false,
         [](page_bytes &p) { pg_init(p.data(), 2, MAX_PAGE_SIZE, PG_LEAF); }, true},
        // Sound pages in other orders: the general walk accepts them.
        {"leaf slots reversed", PS, false, slots_from({4, 3, 2, 1, 0}), true},
        {"leaf slots rotated", PS, false, slots_from({1, 2, 3, 4, 0}), true},
        {"leaf entry inserted in the middle", PS, false, slots_from({0, 1, 4, 2, 3}), true},
        {"internal slots shuffled", PS, true, slots_from({2, 0, 3, 1}), true},
        {"64 KiB leaf slots reversed", MAX_PAGE_SIZE, false, slots_from({4, 3, 2, 1, 0}), true},
        // Damaged pages, most of them in order up to the damage.
        {"gap between entries", PS, false,
         [](page_bytes &p) { set32(p, slot(p, 0) + ENT_KEY_SIZE, 1); }, false},
        {"entries overlap", PS, false,
         [](page_bytes &p) { set32(p, slot(p, 4) + ENT_DATA_SIZE, 5); }, false},
        {"internal entries overlap", PS, true,
         [](page_bytes &p) { set32(p, slot(p, 1) + ENT_KEY_SIZE, 9); }, false},
        {"slot inside an entry, ending where the next entry starts", PS, false,
         [](page_bytes &p) {
             unsigned inside = slot(p, 2) - 16;
             fake_leaf_entry(p, inside, 2, 2);
             set_slot(p, 3, inside);
         },
         false},
        {"two slots name one entry", PS, false, [](page_bytes &p) { set_slot(p, 1, slot(p, 0)); },
         false},
        {"unnamed entry at free_upper (free_lower one slot short)", PS, false,
         [](page_bytes &p) { pg_set_free_lower(p.data(), pg_free_lower(p.data()) - 2); }, false},
        {"last slot names a sound entry below free_upper", PS, false,
         [](page_bytes &p) {
             unsigned below = pg_free_upper(p.data()) - 12;
             fake_leaf_entry(p, below, 0, 0);
             pg_set_free_lower(p.data(), pg_free_lower(p.data()) + 2);
             set_slot(p, 5, below);
         },
         false},
        {"free_upper above the last slot", PS, false,
         [](page_bytes &p) { pg_set_free_upper(p.data(), slot(p, 4) + 12); }, false},
        {"entry runs past the page end", PS, false,
         [](page_bytes &p) { set32(p, slot(p, 0) + ENT_KEY_SIZE, 9); }, false},
        {"sizes wrap to the entry's own size", PS, false,
         [](page_bytes &p) {
             set32(p, slot(p, 0) + ENT_KEY_SIZE, 0xFFFFFFF8u);
             set32(p, slot(p, 0) + ENT_DATA_SIZE, 0xC);
         },
         false},
        {"slot off the 4-byte grid", PS, false,
         [](page_bytes &p) { set_slot(p, 2, slot(p, 2) + 2); }, false},
        {"last slot and free_upper off the 4-byte grid", PS, false,
         [](page_bytes &p) {
             unsigned last = slot(p, 4);
             std::memmove(p.data() + last - 2, p.data() + last, 12);
             set_slot(p, 4, last - 2);
             pg_set_free_upper(p.data(), last - 2);
         },
         false},
        {"slot at the page end", PS, false, [](page_bytes &p) { set_slot(p, 0, PS); }, false},
        {"empty area, its one slot at the page end", PS, false,
         [](page_bytes &p) {
             pg_init(p.data(), 2, PS, PG_LEAF);
             pg_set_free_lower(p.data(), PAGE_HEADER_SIZE + 2);
             set_slot(p, 0, PS);
         },
         false},
        {"no slots but an entry area", PS, false,
         [](page_bytes &p) { pg_set_free_lower(p.data(), PAGE_HEADER_SIZE); }, false},
    };
}

// The slot-order pages pass the in-order check; the reordered ones fail it
// and pass the walk; the damaged ones break the in-order layout in one place
// (a gap, an overlap, a slot inside an entry or off the grid, free_upper or
// free_lower disagreeing with the slots) and must be refused. Both the check
// and the reference give the expected verdict.
TEST(PageSoundness, InOrderCheckAndWalkAgree) {
    for (const auto &c : page_cases()) {
        SCOPED_TRACE(c.name);
        page_bytes p = c.internal ? base_internal(c.page_size).bytes : base_leaf(c.page_size).bytes;
        c.change(p);
        EXPECT_EQ(reference_is_sound(p.data(), c.page_size), c.sound);
        EXPECT_EQ(page_is_sound(p.data(), c.page_size), c.sound);
    }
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
// random order with deletions, mutated at random: the check and the reference
// agree on every one. Iteration i uses seed SEED + i, printed on a failure.
TEST(PageSoundness, MatchesTheWalkOnMutatedRealPages) {
    constexpr uint32_t SEED = 20240611;
    const tree_spec specs[] = {{512, false}, {512, true}, {4096, false}, {4096, true}};
    std::mt19937 build_rng(SEED);
    std::vector<page_bytes> pages;
    for (const auto &spec : specs) {
        for (auto &p : tree_pages(spec, build_rng)) {
            ASSERT_TRUE(reference_is_sound(p.data(), spec.page_size));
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
        bool expected = reference_is_sound(p.data(), page_size);
        ASSERT_EQ(page_is_sound(p.data(), page_size), expected);
        (expected ? accepted : refused)++;
    }
    // The mutations reach both verdicts, so the comparison means something.
    EXPECT_GT(accepted, 0u);
    EXPECT_GT(refused, 0u);
}

}  // namespace
