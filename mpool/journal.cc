// Rolling back a journal an earlier build left:
//  1. A journal whose header is not sound was never followed by a write to the
//     database: there is nothing to undo (the pager removes it).
//  2. Every record whose checksum holds is copied back into the database.
//  3. The database is cut to its original size and fsynced.
// The pager then deletes the journal and fsyncs the directory; each step can
// be repeated after a crash in the middle of it.
#include "mpool/journal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mpool/fs_util.h"

namespace {

constexpr char MAGIC[8] = {'z', 'e', 'l', 'k', 'o', 'v', '-', 'j'};
constexpr uint32_t VERSION = 1;
constexpr unsigned H_MAGIC = 0;
constexpr unsigned H_VERSION = 8;
constexpr unsigned H_PAGE_SIZE = 12;
constexpr unsigned H_ORIG_PAGES = 16;
constexpr unsigned H_SALT = 20;
constexpr unsigned H_ORIG_SIZE = 24;
constexpr unsigned H_CHECKSUM = 32;
constexpr unsigned R_PAGE_NO = 0;
constexpr unsigned R_CHECKSUM = 4;

constexpr uint32_t MIN_PAGE = 512;
constexpr uint32_t MAX_PAGE = 65536;

// The journal's 32-bit checksum of `n` bytes seeded with the salt and a tag
// (the page number of a record), as the earlier builds computed it.
uint32_t checksum(uint32_t salt, uint32_t tag, const uint8_t *p, size_t n) {
    uint64_t h = (uint64_t{salt} << 32 | tag) ^ 0x6a09e667f3bcc909ull;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w = 0;
        for (int b = 7; b >= 0; b--) w = (w << 8) | p[i + static_cast<size_t>(b)];
        h = (h ^ w) * 0x9e3779b97f4a7c15ull;
        h ^= h >> 29;
    }
    for (; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return static_cast<uint32_t>(h);
}

struct header {
    uint32_t page_size;
    uint32_t orig_pages;
    uint32_t salt;
    uint64_t orig_size;
};

// Reads the header of the journal `jfd`: 1 sound, 0 not, -1 with errno.
int read_header(file_ops *ops, int jfd, header *hd) {
    uint8_t h[JOURNAL_HEADER_SIZE];
    int r = read_all(ops, jfd, h, sizeof h, 0);
    if (r <= 0) return r;
    if (std::memcmp(h + H_MAGIC, MAGIC, sizeof MAGIC) != 0 || get_le32(h + H_VERSION) != VERSION)
        return 0;
    hd->page_size = get_le32(h + H_PAGE_SIZE);
    hd->orig_pages = get_le32(h + H_ORIG_PAGES);
    hd->salt = get_le32(h + H_SALT);
    hd->orig_size = get_le64(h + H_ORIG_SIZE);
    if (get_le32(h + H_CHECKSUM) != checksum(hd->salt, 0, h, H_CHECKSUM)) return 0;
    if (hd->page_size < MIN_PAGE || hd->page_size > MAX_PAGE || (hd->page_size & 1u)) return 0;
    return hd->orig_size / hd->page_size >= hd->orig_pages ? 1 : 0;
}

}  // namespace

int journal_hot(file_ops *ops, int jfd, off_t db_size) {
    header hd;
    int r = read_header(ops, jfd, &hd);
    if (r <= 0) return r;
    return hd.orig_size <= static_cast<uint64_t>(db_size) ? 1 : 0;
}

int journal_roll_back(file_ops *ops, int jfd, int db_fd) {
    header hd;
    int r = read_header(ops, jfd, &hd);
    if (r <= 0) return r < 0 ? -1 : 0;
    // Step 2.
    const size_t rec = JOURNAL_RECORD_HEADER + hd.page_size;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[rec]);
    if (!buf) return errno = ENOMEM, -1;
    for (off_t off = JOURNAL_HEADER_SIZE;; off += static_cast<off_t>(rec)) {
        int got = read_all(ops, jfd, buf.get(), rec, off);
        if (got < 0) return -1;
        if (got == 0) break;  // the end, or a record cut short by a crash
        const uint32_t page_no = get_le32(buf.get() + R_PAGE_NO);
        const uint8_t *image = buf.get() + JOURNAL_RECORD_HEADER;
        if (page_no >= hd.orig_pages ||
            get_le32(buf.get() + R_CHECKSUM) != checksum(hd.salt, page_no, image, hd.page_size))
            continue;
        if (write_all(ops, db_fd, image, hd.page_size,
                      static_cast<off_t>(page_no) * static_cast<off_t>(hd.page_size)) != 0)
            return -1;
    }
    // Step 3.
    if (ops->ftruncate(ops, db_fd, static_cast<off_t>(hd.orig_size)) != 0) return -1;
    return ops->fsync(ops, db_fd);
}
