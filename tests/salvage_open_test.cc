// The open of a file to salvage: the meta record's page size and byte order
// when it checks out, else those the pages' own numbers agree on, over page
// sizes and both byte orders; then the salvage recovers as usual. Files whose
// layout nothing tells are refused.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "btree/btree_int.h"
#include "btree/salvage.h"
#include "tests/support/page_image.h"
#include "tests/support/scratch_dir.h"

namespace {

std::string key_of(unsigned i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "key%05u", i);
    return buf;
}

// A tree of `records` records with `page_size` pages in `byte_order`, every
// record of [gone_from, gone_to) deleted again (so the leaves that held only
// them are freed). Returns the file's bytes.
page_bytes build_file(const std::string &path, uint32_t page_size, int byte_order, unsigned records,
                      unsigned gone_from = 0, unsigned gone_to = 0) {
    btree_params p{};
    p.page_size = page_size;
    p.byte_order = byte_order;
    p.cache_size = 256 * page_size;
    db_handle *db = access_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600, ACCESS_BTREE, &p);
    EXPECT_NE(db, nullptr) << std::strerror(errno);
    if (db == nullptr) return {};
    const std::string data(page_size / 8, 'd');
    for (unsigned i = 0; i < records; i++) {
        std::string k = key_of(i);
        db_item key{k.data(), static_cast<uint32_t>(k.size())};
        db_item d{const_cast<char *>(data.data()), static_cast<uint32_t>(data.size())};
        EXPECT_EQ(db->put(db, &key, &d, 0), 0);
    }
    for (unsigned i = gone_from; i < gone_to; i++) {
        std::string k = key_of(i);
        db_item key{k.data(), static_cast<uint32_t>(k.size())};
        EXPECT_EQ(db->remove(db, &key, 0), 0);
    }
    EXPECT_EQ(db->close(db), 0);
    return read_file(path);
}

struct salvaged {
    bool opened = false;
    int error = 0;
    salvage_layout layout{};
    salvage_stats st{};
};

salvaged salvage_file(const std::string &path) {
    salvaged s;
    btree_params p{};
    db_handle *db = btree_salvage_open(path.c_str(), &p, &s.layout);
    if (db == nullptr) {
        s.error = errno;
        return s;
    }
    s.opened = true;
    EXPECT_EQ(btree_salvage(db, nullptr, &s.st), 0) << std::strerror(errno);
    EXPECT_EQ(db->close(db), 0);
    return s;
}

void store_in_order(page_bytes &f, unsigned off, uint32_t v, bool swap) {
    store32(f.data() + off, swap ? __builtin_bswap32(v) : v);
}

struct damage_case {
    const char *name;
    // Damages the file of `page_size` pages, `swap` when not in host order.
    void (*damage)(page_bytes &f, uint32_t page_size, bool swap);
    bool from_pages;            // the layout must come from the pages
    bool root_damaged = false;  // a tree of a single leaf loses its records
};

const damage_case damage_cases[] = {
    {"a sound file", [](page_bytes &, uint32_t, bool) {}, false},
    {"XXXX over the magic number",
     [](page_bytes &f, uint32_t, bool) { std::memcpy(f.data(), "XXXX", 4); }, true},
    {"page 0 zeroed",
     [](page_bytes &f, uint32_t page_size, bool) { std::fill_n(f.data(), page_size, 0); }, true},
    {"a record naming another even page size",
     [](page_bytes &f, uint32_t page_size, bool swap) {
         store_in_order(f, META_PAGE_SIZE_OFF, page_size == 512 ? 1024 : page_size - 2, swap);
     },
     true},
    {"a record of the other byte order",
     [](page_bytes &f, uint32_t, bool) {
         for (unsigned off = 0; off < META_SIZE; off += 4)
             std::reverse(f.data() + off, f.data() + off + 4);
     },
     true},
    {"the root's own number damaged, the record sound",
     [](page_bytes &f, uint32_t page_size, bool swap) {
         store_in_order(f, page_size + PH_PAGE_NO, 77, swap);
     },
     false, true},
};

struct layout_case {
    uint32_t page_size;
    int byte_order;
    unsigned records;
};

class SalvageOpen : public testing::TestWithParam<layout_case> {
  protected:
    scratch_dir dir_;
};

// Each damage of page 0, over trees of many leaves and of a single one: the
// layout comes from where it must, and every record on a readable page comes
// back; the damaged file is only read.
TEST_P(SalvageOpen, FindsTheLayoutAndRecoversEveryRecord) {
    const layout_case &lc = GetParam();
    const std::string path = dir_.file("db");
    const page_bytes sound = build_file(path, lc.page_size, lc.byte_order, lc.records);
    const bool swap = lc.byte_order != host_byte_order();
    const bool single_leaf = sound.size() == 2 * size_t{lc.page_size};
    for (const damage_case &c : damage_cases) {
        SCOPED_TRACE(c.name);
        page_bytes f = sound;
        c.damage(f, lc.page_size, swap);
        write_pages(path, {f});
        const salvaged s = salvage_file(path);
        ASSERT_TRUE(s.opened) << std::strerror(s.error);
        EXPECT_EQ(s.layout.from_pages, c.from_pages);
        if (c.from_pages) {
            EXPECT_EQ(s.layout.page_size, lc.page_size);
            EXPECT_EQ(s.layout.byte_order, lc.byte_order);
            EXPECT_EQ(s.layout.agreeing, f.size() / lc.page_size - 1);
        }
        EXPECT_EQ(s.st.records, c.root_damaged && single_leaf ? 0 : lc.records);
        EXPECT_EQ(s.st.skipped, 0u);
        EXPECT_EQ(read_file(path), f);
    }
}

INSTANTIATE_TEST_SUITE_P(PageSizesAndOrders, SalvageOpen,
                         testing::Values(layout_case{512, BYTE_ORDER_LITTLE, 300},
                                         layout_case{512, BYTE_ORDER_BIG, 300},
                                         layout_case{4096, BYTE_ORDER_BIG, 300},
                                         layout_case{4096, BYTE_ORDER_LITTLE, 3},
                                         layout_case{65536, BYTE_ORDER_LITTLE, 3},
                                         layout_case{65536, BYTE_ORDER_BIG, 100}),
                         [](const testing::TestParamInfo<layout_case> &i) {
                             return std::to_string(i.param.page_size) +
                                    (i.param.byte_order == BYTE_ORDER_BIG ? "_big_" : "_little_") +
                                    std::to_string(i.param.records);
                         });

// Without the record the free list is unknown, yet records deleted before do
// not come back: the leaves they emptied were freed empty.
TEST(SalvageOpenWithoutTheRecord, BringsBackNoDeletedRecord) {
    scratch_dir dir;
    const std::string path = dir.file("db");
    page_bytes f = build_file(path, 512, host_byte_order(), 400, 100, 300);
    std::memcpy(f.data(), "XXXX", 4);
    write_pages(path, {f});
    const salvaged s = salvage_file(path);
    ASSERT_TRUE(s.opened) << std::strerror(s.error);
    EXPECT_TRUE(s.layout.from_pages);
    EXPECT_EQ(s.st.records, 200u);
}

// A file table that passes every call on and keeps the largest read asked of it.
struct largest_read_ops {
    file_ops ops = *posix_file_ops();
    size_t largest = 0;
};

ssize_t note_pread(file_ops *ops, int fd, void *buf, size_t count, off_t offset) {
    auto *t = reinterpret_cast<largest_read_ops *>(ops);
    t->largest = std::max(t->largest, count);
    return posix_file_ops()->pread(posix_file_ops(), fd, buf, count, offset);
}

// The open of a file of megabytes reads it a window at a time: a record that
// checks out is taken from the first page and the root's number, and the
// pages that vote when it does not are never held in memory all at once.
TEST(SalvageOpenOfABigFile, ReadsNoMoreThanAWindowAtOnce) {
    scratch_dir dir;
    const std::string path = dir.file("db");
    const page_bytes sound = build_file(path, 4096, host_byte_order(), 12000);
    ASSERT_GT(sound.size(), size_t{6} << 20);
    const struct {
        const char *name;
        bool damaged;
    } cases[] = {{"a sound record", false}, {"a damaged record", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        page_bytes f = sound;
        if (c.damaged) std::memcpy(f.data(), "XXXX", 4);
        write_pages(path, {f});
        largest_read_ops t;
        t.ops.pread = note_pread;
        t.ops.preadv = nullptr;
        btree_params p{};
        p.fops = &t.ops;
        salvage_layout layout{};
        db_handle *db = btree_salvage_open(path.c_str(), &p, &layout);
        ASSERT_NE(db, nullptr) << std::strerror(errno);
        EXPECT_EQ(layout.from_pages, c.damaged);
        EXPECT_EQ(layout.page_size, c.damaged ? 4096u : 0u);
        EXPECT_EQ(db->close(db), 0);
        EXPECT_LE(t.largest, size_t{MAX_PAGE_SIZE} + 4);
    }
}

// Files whose layout neither a record nor any page tells are refused as no
// database; an empty file is an empty database.
TEST(SalvageOpenWithoutTheRecord, RefusesWhatTellsNoLayout) {
    scratch_dir dir;
    const std::string path = dir.file("db");
    const struct {
        const char *name;
        page_bytes bytes;
        bool opens;
    } cases[] = {
        {"an empty file", {}, true},
        {"a line of text", page_bytes{'s', 'o', 'm', 'e', ' ', 't', 'e', 'x', 't', '\n'}, false},
        {"three pages of zeros", page_bytes(3 * 4096, 0), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_pages(path, {c.bytes});
        const salvaged s = salvage_file(path);
        EXPECT_EQ(s.opened, c.opens);
        if (c.opens) {
            EXPECT_FALSE(s.layout.from_pages);
            EXPECT_EQ(s.st.records, 0u);
        } else {
            EXPECT_EQ(s.error, EINVAL);
        }
    }
    errno = 0;
    salvage_layout layout{};
    EXPECT_EQ(btree_salvage_open(dir.file("missing").c_str(), nullptr, &layout), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
