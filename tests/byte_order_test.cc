// Conversion of pages between the file's byte order and the host's, and the
// check of pages read from the file.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "btree/btree_int.h"
#include "tests/support/page_image.h"

namespace {

// Page size of every sample and damaged page below; sound_page's offsets such as PS - 52 depend on
// it.
constexpr uint32_t PS = 512;

// A zeroed tree state with only flags and page size set, so the page hooks can be called directly
// without opening a file.
btree_state state_with(uint32_t flags, uint32_t page_size = PS) {
    btree_state t{};
    t.flags = flags;
    t.page_size = page_size;
    return t;
}

// One entry of each kind: plain key and data with embedded NUL bytes, big data, big key with big
// data, big key alone, and an empty key and data, plus both sibling links.
page_image leaf_page() {
    page_image p(PS, 7, PG_LEAF);
    p.add_leaf(std::string("k\0", 2), std::string("k v\0", 4));
    p.add_leaf("lemon", overflow_ref(0x01020304, 0x0A0B0C0D), ENTRY_BIGDATA);
    p.add_leaf(overflow_ref(0x11121314, 0x00001000), overflow_ref(0x21222324, 0x31323334),
               ENTRY_BIGKEY | ENTRY_BIGDATA);
    p.add_leaf(overflow_ref(0x41424344, 0x51525354), "tail", ENTRY_BIGKEY);
    p.add_leaf("", "");
    pg_set_prev(p.bytes.data(), 0x0000AB01);
    pg_set_next(p.bytes.data(), 0x00CD0002);
    return p;
}

page_image internal_page() {
    page_image p(PS, 3, PG_INTERNAL);
    p.add_internal("", 0x00000105);
    p.add_internal("mango", 0x00010206);
    p.add_internal(overflow_ref(0x61626364, 0x71727374), 0x00020307, ENTRY_BIGKEY);
    return p;
}

// Payload bytes are i * 7 cut to 8 bits, so they differ from byte to byte and a payload that got
// swapped would no longer match.
page_image overflow_page() {
    page_image p(PS, 9, PG_OVERFLOW | PG_PRESERVE);
    for (unsigned i = PAGE_HEADER_SIZE; i < PS; i++) p.bytes[i] = static_cast<uint8_t>(i * 7);
    pg_set_next(p.bytes.data(), 0x00000A0B);
    return p;
}

struct named_page {
    const char *name;
    uint32_t page_no;
    page_image image;
};

// Each page number matches the one built into its image, since page_in refuses a page whose number
// differs, as the wrong page number case shows.
std::vector<named_page> sample_pages() {
    return {{"leaf", 7, leaf_page()},
            {"internal", 3, internal_page()},
            {"overflow", 9, overflow_page()},
            {"meta", 0, meta_image(PS, 0x0000BEEF, TREE_NODUPS, 0x00C0FFEE)}};
}

// page_out gives exactly the image a host of the other order would write, and
// page_in turns that back into the original bytes.
TEST(PageConversion, OutThenInRestoresEveryByte) {
    // TREE_NEEDSWAP makes page_out produce the other order's image, which must equal page_image's
    // own rendering and differ from the host bytes, so a hook that changed nothing would not pass.
    btree_state t = state_with(TREE_NEEDSWAP);
    for (const auto &s : sample_pages()) {
        SCOPED_TRACE(s.name);
        page_bytes page = s.image.bytes;
        ASSERT_EQ(btree_page_out(&t, s.page_no, page.data()), 0);
        EXPECT_EQ(page, s.image.file_order());
        EXPECT_NE(page, s.image.bytes);
        ASSERT_EQ(btree_page_in(&t, s.page_no, page.data()), 0);
        EXPECT_EQ(page, s.image.bytes);
    }
}

TEST(PageConversion, NothingChangesWithoutNeedswap) {
    // Without TREE_NEEDSWAP both hooks leave every byte as it was on all four sample pages.
    btree_state t = state_with(0);
    for (const auto &s : sample_pages()) {
        SCOPED_TRACE(s.name);
        page_bytes page = s.image.bytes;
        ASSERT_EQ(btree_page_out(&t, s.page_no, page.data()), 0);
        EXPECT_EQ(page, s.image.bytes);
        ASSERT_EQ(btree_page_in(&t, s.page_no, page.data()), 0);
        EXPECT_EQ(page, s.image.bytes);
    }
}

TEST(PageConversion, SmallKeyWithBigDataConvertsOnlyTheReference) {
    page_image p(PS, 2, PG_LEAF);
    unsigned off = p.add_leaf("apple", overflow_ref(0x01020304, 0x00000999), ENTRY_BIGDATA);
    page_bytes file = p.file_order();
    btree_state t = state_with(TREE_NEEDSWAP);
    ASSERT_EQ(btree_page_in(&t, 2, file.data()), 0);
    // The key starts 9 bytes past the entry offset, so the 5-byte key ends at off + 14 where the
    // reference begins; the key bytes stay as they were and both reference words read back in host
    // order.
    EXPECT_EQ(std::memcmp(file.data() + off + 9, "apple", 5), 0);
    EXPECT_EQ(oref_first_page(file.data() + off + 14), 0x01020304u);
    EXPECT_EQ(oref_total_size(file.data() + off + 14), 0x00000999u);
}

TEST(PageConversion, BigKeyAndBigDataBothConverted) {
    page_image p(PS, 2, PG_LEAF);
    unsigned off =
        p.add_leaf(overflow_ref(5, 600), overflow_ref(6, 700), ENTRY_BIGKEY | ENTRY_BIGDATA);
    page_bytes file = p.file_order();
    btree_state t = state_with(TREE_NEEDSWAP);
    ASSERT_EQ(btree_page_in(&t, 2, file.data()), 0);
    // With a big key the key is itself a reference at off + 9, and the data reference follows 8
    // bytes later at off + 17; the flags byte reads back unchanged.
    EXPECT_EQ(oref_first_page(file.data() + off + 9), 5u);
    EXPECT_EQ(oref_total_size(file.data() + off + 9), 600u);
    EXPECT_EQ(oref_first_page(file.data() + off + 17), 6u);
    EXPECT_EQ(oref_total_size(file.data() + off + 17), 700u);
    EXPECT_EQ(file[off + ENT_FLAGS], ENTRY_BIGKEY | ENTRY_BIGDATA);
}

TEST(PageConversion, OverflowPageKeepsItsPayload) {
    page_image p = overflow_page();
    page_bytes page = p.bytes;
    btree_state t = state_with(TREE_NEEDSWAP);
    ASSERT_EQ(btree_page_out(&t, 9, page.data()), 0);
    // Only the header changes; the payload past PAGE_HEADER_SIZE is carried through byte for byte.
    EXPECT_NE(std::memcmp(page.data(), p.bytes.data(), PAGE_HEADER_SIZE), 0);
    EXPECT_TRUE(std::equal(page.begin() + PAGE_HEADER_SIZE, page.end(),
                           p.bytes.begin() + PAGE_HEADER_SIZE));
}

TEST(PageConversion, MetaPageOfTheOtherOrderReadsTheMagic) {
    page_bytes file = meta_image(PS, 4, TREE_NODUPS).file_order();
    // In the other order's file the first word does not read as META_MAGIC until page_in converts
    // page 0, after which magic, page size, free head 4 and flags all read in host order.
    EXPECT_NE(load32(file.data()), META_MAGIC);
    btree_state t = state_with(TREE_NEEDSWAP);
    ASSERT_EQ(btree_page_in(&t, 0, file.data()), 0);
    EXPECT_EQ(load32(file.data() + META_MAGIC_OFF), META_MAGIC);
    EXPECT_EQ(load32(file.data() + META_PAGE_SIZE_OFF), PS);
    EXPECT_EQ(load32(file.data() + META_FREE_HEAD_OFF), 4u);
    EXPECT_EQ(load32(file.data() + META_FLAGS_OFF), TREE_NODUPS);
}

TEST(PageConversion, SwapMetaReversesTheSixWords) {
    uint8_t meta[META_SIZE];
    // Numbering the bytes 0 upward makes each reversal visible: word w must hold 4w+3, 4w+2, 4w+1,
    // 4w afterwards, so bytes 4 to 7 become 7, 6, 5, 4.
    for (unsigned i = 0; i < META_SIZE; i++) meta[i] = static_cast<uint8_t>(i);
    swap_meta(meta);
    for (unsigned w = 0; w < 6; w++) {
        for (unsigned b = 0; b < 4; b++) EXPECT_EQ(meta[4 * w + b], 4 * w + 3 - b);
    }
}

// An empty 64 KiB leaf stores free_upper 65536 as 0; it survives conversion.
TEST(PageConversion, EmptyLargestPageRoundTrips) {
    btree_state t = state_with(TREE_NEEDSWAP, MAX_PAGE_SIZE);
    page_image p(MAX_PAGE_SIZE, 1, PG_LEAF);
    ASSERT_EQ(pg_free_upper(p.bytes.data()), MAX_PAGE_SIZE);
    page_bytes page = p.bytes;
    // Only page_in's result is checked: it must accept the stored 0 and give back the image
    // exactly.
    btree_page_out(&t, 1, page.data());
    ASSERT_EQ(btree_page_in(&t, 1, page.data()), 0);
    EXPECT_EQ(page, p.bytes);
}

// ---- Damaged pages ----

// A change to a sound leaf (page 2) or internal page (page 3) that makes it
// unsafe to follow. `put32`/`put16` write a value in host order; the file
// image is made from the damaged host image.
struct damage_case {
    const char *name;
    // internal picks page 3 instead of page 2 as the page to damage; damage edits the host-order
    // image in place.
    bool internal;
    std::function<void(page_image &)> damage;
};

// Both write in host order, so the damage is made before file_order renders the other order from
// the image.
void put32(page_image &p, unsigned off, uint32_t v) { store32(p.bytes.data() + off, v); }
void put16(page_image &p, unsigned off, uint16_t v) { store16(p.bytes.data() + off, v); }

// Page 2: a leaf with three entries, the last added (slot 2) a 1-byte key with
// 1-byte data at offset PS - 52; page 3: an internal page with two entries.
page_image sound_page(bool internal) {
    if (internal) {
        page_image p(PS, 3, PG_INTERNAL);
        p.add_internal("", 2);
        p.add_internal("pear", 2);
        return p;
    }
    page_image p(PS, 2, PG_LEAF);
    p.add_leaf("apple", "1");
    p.add_leaf("berry", overflow_ref(9, 900), ENTRY_BIGDATA);
    p.add_leaf("c", "3");
    return p;
}

// Offset of the entry that slot i points to, read from the host-order image.
unsigned slot_of(const page_image &p, unsigned i) { return pg_slot(p.bytes.data(), i); }

// A big-key entry holds an 8-byte reference in place of its key, so flagging "apple" (5 bytes) or
// "pear" (4 bytes) as big, or giving slot 1 a 9-byte data reference, leaves a reference of the
// wrong size.
std::vector<damage_case> damage_cases() {
    // In the leaf, slot 2's entry sits at PS - 52 with a 9-byte header and 1-byte key, so its data
    // starts at PS - 42: a data size of 50 ends 8 bytes past the page, and a key size of 60 ends
    // 17 bytes past it.
    const unsigned lower = PH_FREE_LOWER, upper = PH_FREE_UPPER, flags = PH_FLAGS;
    // free_upper 0 stands for 65536 only on the largest page, so on a 512-byte page it is damage;
    // a slot at PS - 4 leaves 4 bytes, fewer than the 9-byte leaf entry header.
    return {
        {"no kind bit", false, [=](page_image &p) { put32(p, flags, 0); }},
        {"two kind bits", false, [=](page_image &p) { put32(p, flags, PG_LEAF | PG_INTERNAL); }},
        {"both record kinds", false, [=](page_image &p) { put32(p, flags, 0x18); }},
        {"wrong page number", false, [=](page_image &p) { put32(p, PH_PAGE_NO, 5); }},
        {"free_lower below header", false, [=](page_image &p) { put16(p, lower, 18); }},
        {"free_lower odd", false, [=](page_image &p) { put16(p, lower, 25); }},
        {"free_lower past free_upper", false,
         [=](page_image &p) { put16(p, lower, pg_free_upper(p.bytes.data()) + 2); }},
        {"free_lower past the page", false, [=](page_image &p) { put16(p, lower, 60000); }},
        {"free_upper past the page", false, [=](page_image &p) { put16(p, upper, PS + 4); }},
        {"free_upper 0 on a small page", false, [=](page_image &p) { put16(p, upper, 0); }},
        {"slot before free_upper", false,
         [=](page_image &p) { put16(p, PAGE_HEADER_SIZE + 2, pg_free_upper(p.bytes.data()) - 4); }},
        {"slot at the last bytes", false,
         [=](page_image &p) { put16(p, PAGE_HEADER_SIZE, PS - 4); }},
        {"slot past the page", false, [=](page_image &p) { put16(p, PAGE_HEADER_SIZE, 65000); }},
        {"slot into the header", false, [=](page_image &p) { put16(p, PAGE_HEADER_SIZE, 4); }},
        {"slot into the slot array", false,
         [=](page_image &p) { put16(p, PAGE_HEADER_SIZE + 2, PAGE_HEADER_SIZE); }},
        {"key runs off the page", false,
         [=](page_image &p) { put32(p, slot_of(p, 2) + ENT_KEY_SIZE, 60); }},
        {"data runs off the page", false,
         [=](page_image &p) { put32(p, slot_of(p, 2) + ENT_DATA_SIZE, 50); }},
        {"sizes wrap around", false,
         [=](page_image &p) {
             // 0xFFFFFFF0 + 0x10 is 2^32, which wraps to 0 in 32-bit arithmetic, so the summed
             // sizes alone look like an entry with nothing in it.
             put32(p, slot_of(p, 2) + ENT_KEY_SIZE, 0xFFFFFFF0u);
             put32(p, slot_of(p, 2) + ENT_DATA_SIZE, 0x10);
         }},
        {"big key of 5 bytes", false,
         [=](page_image &p) { p.bytes[slot_of(p, 0) + ENT_FLAGS] = ENTRY_BIGKEY; }},
        {"big data of 9 bytes", false,
         [=](page_image &p) { put32(p, slot_of(p, 1) + ENT_DATA_SIZE, 9); }},
        {"big data reference past the page", false,
         [=](page_image &p) { put32(p, slot_of(p, 1) + ENT_KEY_SIZE, 0x7FFFFFFF); }},
        {"slot inside an entry", false,
         [=](page_image &p) { put16(p, PAGE_HEADER_SIZE, slot_of(p, 0) + 4); }},
        {"free_upper off the 4-byte grid", false,
         [=](page_image &p) { put16(p, upper, pg_free_upper(p.bytes.data()) - 2); }},
        {"two slots name one entry", false,
         [=](page_image &p) { put16(p, PAGE_HEADER_SIZE + 2, slot_of(p, 0)); }},
        {"entries leave a gap", false,
         [=](page_image &p) { put32(p, slot_of(p, 0) + ENT_KEY_SIZE, 1); }},
        {"entry grows over its neighbour", false,
         [=](page_image &p) { put32(p, slot_of(p, 2) + ENT_DATA_SIZE, 5); }},
        {"internal key runs off the page", true,
         [=](page_image &p) { put32(p, slot_of(p, 1) + ENT_KEY_SIZE, 200); }},
        {"internal big key of 4 bytes", true,
         [=](page_image &p) { p.bytes[slot_of(p, 1) + ENT_FLAGS] = ENTRY_BIGKEY; }},
        {"internal slot at the last bytes", true,
         [=](page_image &p) { put16(p, PAGE_HEADER_SIZE, PS - 8); }},
    };
}

TEST(PageCheck, SoundPagesAreAccepted) {
    // Besides the two sound pages and the overflow page, empty pages of kinds PG_RINTERNAL and
    // PG_RLEAF and an empty largest leaf, whose free_upper is stored as 0, must pass.
    EXPECT_TRUE(page_is_sound(sound_page(false).bytes.data(), PS));
    EXPECT_TRUE(page_is_sound(sound_page(true).bytes.data(), PS));
    EXPECT_TRUE(page_is_sound(overflow_page().bytes.data(), PS));
    for (uint32_t kind : {PG_RINTERNAL, PG_RLEAF}) {
        page_image p(PS, 4, kind);
        EXPECT_TRUE(page_is_sound(p.bytes.data(), PS));
    }
    page_image full(MAX_PAGE_SIZE, 1, PG_LEAF);
    EXPECT_TRUE(page_is_sound(full.bytes.data(), MAX_PAGE_SIZE));
}

// Every damaged page is refused by the page-in hook, in the host's order and
// in the other one.
TEST(PageCheck, DamagedPagesAreRefusedByPageIn) {
    for (const auto &c : damage_cases()) {
        SCOPED_TRACE(c.name);
        // The page number passed matches the image's own, so only the damage can make page_in
        // return -1, first on host bytes without swapping and then on the other order's bytes with
        // TREE_NEEDSWAP.
        page_image p = sound_page(c.internal);
        uint32_t page_no = c.internal ? 3 : 2;
        c.damage(p);
        page_bytes host = p.bytes;
        btree_state plain = state_with(0);
        EXPECT_EQ(btree_page_in(&plain, page_no, host.data()), -1);
        page_bytes file = p.file_order();
        btree_state swapped = state_with(TREE_NEEDSWAP);
        EXPECT_EQ(btree_page_in(&swapped, page_no, file.data()), -1);
    }
}

// Through the pool: a file whose pages 2 and 3 are damaged opens (the root is
// sound), and fetching a damaged page fails with EINVAL. Page buffers are
// exactly one page, so a read outside the page would be caught by the
// address sanitizer.
TEST(PageCheck, DamagedPagesAreRefusedByTheFetch) {
    scratch_dir dir;
    std::string path = dir.file("damaged");
    for (bool other_order : {false, true}) {
        for (const auto &c : damage_cases()) {
            SCOPED_TRACE(std::string(c.name) + (other_order ? " (other order)" : ""));
            page_image leaf = sound_page(false);
            page_image internal = sound_page(true);
            c.damage(c.internal ? internal : leaf);
            // A four-page file: meta page, an empty leaf as page 1, then leaf 2 and internal page
            // 3, one of them damaged; the open gets no params, so it must find the byte order from
            // the file itself.
            std::vector<page_image> pages = {meta_image(PS), page_image(PS, 1, PG_LEAF), leaf,
                                             internal};
            std::vector<page_bytes> out;
            for (auto &pg : pages) out.push_back(other_order ? pg.file_order() : pg.bytes);
            write_pages(path, out);

            db_handle *db = access_open(path.c_str(), O_RDONLY, 0, ACCESS_BTREE, nullptr);
            ASSERT_NE(db, nullptr);
            btree_state *t = tree_of(db);
            EXPECT_EQ((t->flags & TREE_NEEDSWAP) != 0, other_order);
            uint32_t bad = c.internal ? 3 : 2;
            uint32_t good = c.internal ? 2 : 3;
            errno = 0;
            // Fetching the damaged page fails with EINVAL while the other, sound page is still
            // fetched and released, so the refusal is per page.
            EXPECT_EQ(mpool_fetch(t->pool, bad), nullptr);
            EXPECT_EQ(errno, EINVAL);
            uint8_t *pg = mpool_fetch(t->pool, good);
            ASSERT_NE(pg, nullptr);
            mpool_release(t->pool, pg, 0);
            EXPECT_EQ(db->close(db), 0);
        }
    }
}

}  // namespace

namespace {

// ---- Whole trees ----

std::string key_of(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "key%05d", i);
    std::string k = buf;
    // Zero-padded numbers keep keys in i order despite the x padding, since keys first differ at a
    // digit: the padded key00003 sorts between key00002 and key00004, which the ordered walk in
    // expect_all_records relies on.
    if (i % 7 == 3) k.append(300 - k.size(), 'x');  // a big key on small pages
    // The trailing NUL becomes part of the stored key.
    return k + '\0';
}

std::string data_of(int i) {
    std::string d = "data of " + std::to_string(i);
    if (i % 500 == 11) d.append(40000, static_cast<char>('a' + i % 26));  // big on every page size
    return d + '\0';
}

// The item points at the string's own bytes, so the string must outlive every use of the item; the
// const_cast only matches db_item's pointer type.
db_item as_item(const std::string &s) {
    return db_item{const_cast<char *>(s.data()), static_cast<uint32_t>(s.size())};
}

void expect_all_records(db_handle *db, int count) {
    // get is checked on every 37th key only, then one forward walk must meet every key in order
    // and count exactly count records; with count 0 it must find none.
    for (int i = 0; i < count; i += 37) {
        std::string k = key_of(i);
        db_item key = as_item(k), data{};
        ASSERT_EQ(db->get(db, &key, &data, 0), 0) << i;
        EXPECT_EQ(std::string(static_cast<char *>(data.data), data.size), data_of(i)) << i;
    }
    db_item key{}, data{};
    int seen = 0;
    for (int r = db->sequence(db, &key, &data, OP_FIRST); r == 0;
         r = db->sequence(db, &key, &data, OP_NEXT)) {
        ASSERT_EQ(std::string(static_cast<char *>(key.data), key.size), key_of(seen));
        seen++;
    }
    EXPECT_EQ(seen, count);
}

struct tree_case {
    uint32_t page_size;
    bool other_order;
    int count;
};

// Trees of either byte order, on the smallest and the largest pages, with
// records that need overflow chains and several levels, read back the same
// while open (after syncs, with pages evicted and read again) and after a
// reopen; emptied, they reopen empty.
TEST(WholeTree, EitherOrderAndLargestPages) {
    const tree_case cases[] = {
        {512, true, 3000}, {512, false, 3000}, {65536, true, 10000}, {65536, false, 10000}};
    // The byte order opposite to the host's; 0 in the params below leaves the file in host order,
    // as the magic check after close shows.
    int other = host_byte_order() == BYTE_ORDER_LITTLE ? BYTE_ORDER_BIG : BYTE_ORDER_LITTLE;
    scratch_dir dir;
    std::string path = dir.file("db");
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.page_size) + (c.other_order ? " other order" : ""));
        btree_params p{};
        p.page_size = c.page_size;
        p.byte_order = c.other_order ? other : 0;
        db_handle *db =
            access_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600, ACCESS_BTREE, &p);
        ASSERT_NE(db, nullptr);
        for (int i = 0; i < c.count; i++) {
            std::string k = key_of(i), d = data_of(i);
            db_item key = as_item(k), data = as_item(d);
            ASSERT_EQ(db->put(db, &key, &data, 0), 0) << i;
            if (i % 1000 == 999) {
                ASSERT_EQ(db->sync(db, 0), 0);
            }
        }
        expect_all_records(db, c.count);
        ASSERT_EQ(db->close(db), 0);

        page_bytes file = read_file(path);
        ASSERT_GE(file.size(), 4u);
        // The raw first word, read without the library, equals META_MAGIC only when the file is in
        // host order.
        uint32_t magic = load32(file.data());
        EXPECT_EQ(magic == META_MAGIC, !c.other_order);

        // No params: page size and byte order must come from the file itself, as the next two
        // checks confirm.
        db = access_open(path.c_str(), O_RDWR, 0, ACCESS_BTREE, nullptr);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ((tree_of(db)->flags & TREE_NEEDSWAP) != 0, c.other_order);
        EXPECT_EQ(tree_of(db)->page_size, c.page_size);
        expect_all_records(db, c.count);
        // Every key is removed before closing, so the read-only reopen below must walk an empty
        // tree.
        for (int i = 0; i < c.count; i++) {
            std::string k = key_of(i);
            db_item key = as_item(k);
            ASSERT_EQ(db->remove(db, &key, 0), 0) << i;
        }
        ASSERT_EQ(db->close(db), 0);

        db = access_open(path.c_str(), O_RDONLY, 0, ACCESS_BTREE, nullptr);
        ASSERT_NE(db, nullptr);
        expect_all_records(db, 0);
        ASSERT_EQ(db->close(db), 0);
    }
}

}  // namespace
