// The file a one-record database leaves behind, byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "btree/btree.h"

namespace {

// Appends 4096-byte reads until read returns 0 or an error; a failed open is only recorded as a
// test failure, so an empty vector comes back.
std::vector<uint8_t> read_file(const std::string &path) {
    std::vector<uint8_t> bytes;
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    uint8_t buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    close(fd);
    return bytes;
}

// Copies the lowest-addressed byte of a 16-bit 1; that byte is 1 only when the low byte is stored
// first.
bool host_is_little_endian() {
    const uint16_t one = 1;
    uint8_t b;
    std::memcpy(&b, &one, 1);
    return b == 1;
}

// A new 4096-byte-page tree with duplicates allowed, one record: key "k" and
// data "k v", each with its terminating NUL, stored through put and closed.
TEST(FileFormat, OneRecordFileMatchesWorkedExample) {
    // The expected bytes below follow a little-endian layout for multibyte fields, so a big-endian
    // host could not match them.
    if (!host_is_little_endian()) GTEST_SKIP() << "the example is written for a little-endian host";
    char tmpl[] = "/tmp/zelkov_format_XXXXXX";
    // mkstemp only reserves a unique name; the descriptor is closed at once and the open below
    // truncates the file.
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string path = tmpl;

    btree_params params{};
    params.page_size = 4096;
    params.flags = PARAM_ALLOW_DUPS;
    db_handle *db =
        access_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600, ACCESS_BTREE, &params);
    ASSERT_NE(db, nullptr);
    char k[] = "k";
    char line[] = "k v";
    // Sizes count the terminating NUL: "k" is 2 bytes, "k v" is 4.
    db_item key{k, 2};
    db_item data{line, 4};
    ASSERT_EQ(db->put(db, &key, &data, 0), 0);
    ASSERT_EQ(db->close(db), 0);

    const std::vector<uint8_t> file = read_file(path);
    // Unlinked before any check, so a failing ASSERT leaves no file behind.
    unlink(path.c_str());
    // Two 4096-byte pages: page 0, then page 1, read below as root.
    ASSERT_EQ(file.size(), 8192u);

    // Page 0 is the 24 listed bytes followed by zeros.
    std::vector<uint8_t> meta(4096, 0);
    const uint8_t meta_head[24] = {0x62, 0x31, 0x05, 0x00, 0x03, 0x00, 0x00, 0x00,
                                   0x00, 0x10, 0x00, 0x00, 0,    0,    0,    0,
                                   0,    0,    0,    0,    0,    0,    0,    0};
    std::memcpy(meta.data(), meta_head, sizeof meta_head);
    EXPECT_TRUE(std::equal(meta.begin(), meta.end(), file.begin())) << "page 0 differs";

    const uint8_t *root = file.data() + 4096;
    const uint8_t header[22] = {0x01, 0,    0, 0, 0, 0,    0,    0,    0,    0,    0,
                                0,    0x02, 0, 0, 0, 0x16, 0x00, 0xF0, 0x0F, 0xF0, 0x0F};
    for (unsigned i = 0; i < sizeof header; ++i)
        EXPECT_EQ(root[i], header[i]) << "page 1 byte " << i;
    // The entry at 4080: sizes, flags, "k\0", "k v\0"; byte 4095 is padding.
    const uint8_t entry[15] = {0x02, 0, 0, 0, 0x04, 0, 0, 0, 0x00, 'k', 0, 'k', ' ', 'v', 0};
    for (unsigned i = 0; i < sizeof entry; ++i)
        EXPECT_EQ(root[4080 + i], entry[i]) << "entry byte " << i;
}

}  // namespace
