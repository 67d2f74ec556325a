// Redo log.
//
// A writer's run (the pager calls these, in this order):
//  1. Before its first frame, the run writes its header over the file's first
//     sector: a fresh salt, the database's device, inode, size and first page
//     as they are now. The commit record's sector holds none: the last run
//     was retired (step 5), and the run clears it again first (or cuts back
//     to its header a file longer than step 5 lets a log stay).
//  2. A dirty page that must leave the pool becomes a frame: a page already in
//     the log overwrites its own frame, a new one takes the next. An index in
//     memory finds a page's frame when the pool needs the page again. Nothing
//     is fsynced.
//  3. Commit: the pool's remaining dirty pages become frames; the commit
//     record is written; the log is fsynced; then its directory, unless the
//     directory's stamp is the one the header recorded just before an
//     earlier fsync of it (a log copied back from a backup sits in a
//     directory whose stamp has moved on). The run is committed, and the
//     log's name durable, once these return; the database has not been
//     written.
//  4. Copy, under the database's exclusive lock: the frames in page order
//     into the database, runs of adjacent pages in one call; the file
//     extended to the run's page count; the database fsynced.
//  5. Retire: the commit record is cleared, and a file longer than
//     KEEP_LENGTH_UP_TO cut back to its header (a shorter one keeps its
//     length: cutting a file costs the file system a journal commit, about
//     an fsync's time, and the next run writes over the same blocks); the
//     header records the stamp of step 3's directory fsync when there was
//     one. No fsync: a crash that brings the old run back finds it copied
//     already, and no later run writes the database before its own commit
//     fsync has made its header and commit record durable over the old ones;
//     frames past its own count are never read.
//  A copy that cannot be made now (no lock in time, a failed write) is left
//  to the next open: the commit has made the log's name durable.
// A run that fails or is abandoned before step 3 returned is thrown away:
// the file is cut back to its header; the database was never written.
//
// Recovery (at open, under the exclusive locks of log and database):
//  1. The header and commit record agree and name this database (wal_peek).
//  2. Every frame checks out, names a page below the run's page count, no
//     page twice and none past the database's old end by more than the run's
//     frames; the page count is no more than the database's old pages and
//     the frames reach; the database is at least as long as when the run
//     began and its first two pages are as they were then (past the old
//     end, zeros or the frame's bytes) or as the run leaves them, but for
//     one with a frame that a crash in the copy may have torn (it holds a
//     sector of its frame, not all zeros).
//  3. Steps 4 and 5 of the run. A log that fails step 2 is retired without
//     being copied.
// Each step can be repeated after a crash in it: the copy writes the same
// bytes again, and the log stays until step 5.
#include "mpool/wal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mpool/frame_index.h"
#include "mpool/fs_util.h"

namespace {

constexpr char MAGIC[8] = {'z', 'e', 'l', 'k', 'o', 'v', '-', 'w'};
constexpr char COMMIT_MAGIC[8] = {'z', 'e', 'l', 'k', 'o', 'v', '-', 'c'};
constexpr uint32_t VERSION = 1;
constexpr unsigned H_MAGIC = 0;
constexpr unsigned H_VERSION = 8;
constexpr unsigned H_PAGE_SIZE = 12;
constexpr unsigned H_SALT = 16;
constexpr unsigned H_DB_DEV = 24;
constexpr unsigned H_DB_INO = 32;
constexpr unsigned H_BASE_SIZE = 40;
constexpr unsigned H_BASE_HEAD = 48;
constexpr unsigned H_CHECKSUM = 64;
constexpr unsigned H_DIR_SEC = 68;
constexpr unsigned H_DIR_NSEC = 76;
constexpr unsigned H_DIR_CHECK = 84;
// The pages whose images before the run the header records: the meta page and
// the root, which differ from one database to another.
constexpr uint32_t BASE_PAGES = 2;
constexpr unsigned C_MAGIC = 0;
constexpr unsigned C_SALT = 8;
constexpr unsigned C_FRAME_COUNT = 12;
constexpr unsigned C_PAGE_COUNT = 16;
constexpr unsigned C_CHECKSUM = 20;
constexpr unsigned F_PAGE_NO = 0;
constexpr unsigned F_CHECKSUM = 4;

constexpr uint32_t MIN_PAGE = 512;
// The unit a disk writes whole: a page larger than it may be torn by a power cut.
constexpr size_t SECTOR = 512;
constexpr uint32_t MAX_PAGE = 65536;
// Most frames one vectored call moves; the copy's stage holds about
// STAGE_BYTES of pages (at least one).
constexpr uint32_t MAX_BATCH = 32;
constexpr size_t STAGE_BYTES = 65536;
// Frames the copy takes from the index at a time.
constexpr uint32_t LIST_BATCH = 256;

uint64_t rotl(uint64_t v, int n) { return (v << n) | (v >> (64 - n)); }

uint64_t load64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

uint64_t avalanche(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

// The checksum of a record of the log: the low half of the hash, the page
// number (0 for the header and commit record) beside the salt in the seed.
uint32_t record_checksum(uint32_t salt, uint32_t tag, const uint8_t *p, size_t n) {
    return static_cast<uint32_t>(wal_hash(uint64_t{salt} << 32 | tag, p, n));
}

struct header {
    uint32_t page_size;
    uint32_t salt;
    uint64_t db_dev;
    uint64_t db_ino;
    uint64_t base_size;
    uint64_t base_head[BASE_PAGES];
    dir_stamp durable_at;  // {0, 0} when the header records none
};

struct commit_record {
    uint32_t salt;
    uint32_t frame_count;
    uint32_t page_count;
};

void encode_header(uint8_t *h, const header &hd) {
    std::memset(h, 0, WAL_HEADER_SIZE);
    std::memcpy(h + H_MAGIC, MAGIC, sizeof MAGIC);
    put_le32(h + H_VERSION, VERSION);
    put_le32(h + H_PAGE_SIZE, hd.page_size);
    put_le32(h + H_SALT, hd.salt);
    put_le64(h + H_DB_DEV, hd.db_dev);
    put_le64(h + H_DB_INO, hd.db_ino);
    put_le64(h + H_BASE_SIZE, hd.base_size);
    for (uint32_t i = 0; i < BASE_PAGES; i++) put_le64(h + H_BASE_HEAD + 8 * i, hd.base_head[i]);
    put_le32(h + H_CHECKSUM, record_checksum(hd.salt, 0, h, H_CHECKSUM));
    put_le64(h + H_DIR_SEC, static_cast<uint64_t>(hd.durable_at.sec));
    put_le64(h + H_DIR_NSEC, static_cast<uint64_t>(hd.durable_at.nsec));
    put_le32(h + H_DIR_CHECK, record_checksum(hd.salt, 0, h + H_DIR_SEC, H_DIR_CHECK - H_DIR_SEC));
}

// What the first sector holds.
enum class header_kind { empty, torn, sound, unknown };

header_kind decode_header(const uint8_t *h, header *hd) {
    if (std::memcmp(h + H_MAGIC, MAGIC, sizeof MAGIC) != 0) {
        // A sector never written (a crash before the first header reached
        // the disk) is no log; anything else is not ours to judge.
        for (unsigned i = 0; i < WAL_HEADER_SIZE; i++)
            if (h[i] != 0) return header_kind::unknown;
        return header_kind::empty;
    }
    if (get_le32(h + H_VERSION) != VERSION) return header_kind::unknown;
    hd->page_size = get_le32(h + H_PAGE_SIZE);
    hd->salt = get_le32(h + H_SALT);
    hd->db_dev = get_le64(h + H_DB_DEV);
    hd->db_ino = get_le64(h + H_DB_INO);
    hd->base_size = get_le64(h + H_BASE_SIZE);
    for (uint32_t i = 0; i < BASE_PAGES; i++) hd->base_head[i] = get_le64(h + H_BASE_HEAD + 8 * i);
    if (get_le32(h + H_CHECKSUM) != record_checksum(hd->salt, 0, h, H_CHECKSUM))
        return header_kind::torn;
    if (hd->page_size < MIN_PAGE || hd->page_size > MAX_PAGE || (hd->page_size & 1u))
        return header_kind::torn;
    // The directory's stamp counts only when whole; an older build's header
    // has none.
    hd->durable_at = {};
    if (get_le32(h + H_DIR_CHECK) ==
        record_checksum(hd->salt, 0, h + H_DIR_SEC, H_DIR_CHECK - H_DIR_SEC))
        hd->durable_at = {static_cast<int64_t>(get_le64(h + H_DIR_SEC)),
                          static_cast<int64_t>(get_le64(h + H_DIR_NSEC))};
    return header_kind::sound;
}

void encode_commit(uint8_t *c, const commit_record &cr) {
    std::memset(c, 0, WAL_COMMIT_SIZE);
    std::memcpy(c + C_MAGIC, COMMIT_MAGIC, sizeof COMMIT_MAGIC);
    put_le32(c + C_SALT, cr.salt);
    put_le32(c + C_FRAME_COUNT, cr.frame_count);
    put_le32(c + C_PAGE_COUNT, cr.page_count);
    put_le32(c + C_CHECKSUM, record_checksum(cr.salt, 0, c, C_CHECKSUM));
}

// True when the sector holds a whole commit record of the run salted `salt`.
bool decode_commit(const uint8_t *c, uint32_t salt, commit_record *cr) {
    if (std::memcmp(c + C_MAGIC, COMMIT_MAGIC, sizeof COMMIT_MAGIC) != 0) return false;
    cr->salt = get_le32(c + C_SALT);
    cr->frame_count = get_le32(c + C_FRAME_COUNT);
    cr->page_count = get_le32(c + C_PAGE_COUNT);
    return cr->salt == salt && get_le32(c + C_CHECKSUM) == record_checksum(salt, 0, c, C_CHECKSUM);
}

off_t frame_offset(uint32_t page_size, uint32_t slot) {
    return static_cast<off_t>(WAL_FRAMES_OFFSET) +
           static_cast<off_t>(slot) * static_cast<off_t>(WAL_FRAME_HEADER + page_size);
}

// Reads header and commit record: the header's kind, and with a sound header
// whether a commit record of its run follows. -1 with errno.
int read_head(file_ops *ops, int wal_fd, header *hd, commit_record *cr, header_kind *kind,
              bool *committed) {
    uint8_t head[WAL_FRAMES_OFFSET] = {};
    struct stat st;
    if (ops->fstat(ops, wal_fd, &st) != 0) return -1;
    *committed = false;
    if (st.st_size < static_cast<off_t>(WAL_HEADER_SIZE)) {
        *kind = header_kind::empty;
        return 0;
    }
    if (read_all(ops, wal_fd, head, sizeof head, 0) < 0) return -1;
    *kind = decode_header(head, hd);
    *committed = *kind == header_kind::sound && decode_commit(head + WAL_HEADER_SIZE, hd->salt, cr);
    return 0;
}

// The copy, step 4 of a run: writes the frames `refs` (sorted by page) of
// the log `wal_fd` into `db_fd`, through `stage` (`stage_pages` pages).
// 0, or -1 with errno.
int copy_frames(file_ops *ops, int wal_fd, int db_fd, uint32_t page_size, const frame_ref *refs,
                uint32_t n, uint8_t *stage, uint32_t stage_pages) {
    const size_t ps = page_size;
    for (uint32_t i = 0; i < n;) {
        // A run of adjacent pages, as long as the stage holds.
        uint32_t j = i + 1;
        while (j < n && j - i < stage_pages && refs[j].page_no == refs[j - 1].page_no + 1) j++;
        for (uint32_t k = i; k < j; k++) {
            int got = read_all(ops, wal_fd, stage + (k - i) * ps, ps,
                               frame_offset(page_size, refs[k].slot) + WAL_FRAME_HEADER);
            if (got <= 0) return got == 0 ? (errno = EIO, -1) : -1;
        }
        const off_t at = static_cast<off_t>(refs[i].page_no) * static_cast<off_t>(ps);
        if (j - i > 1 && ops->pwritev != nullptr) {
            struct iovec iov[MAX_BATCH];
            for (uint32_t k = i; k < j; k++) iov[k - i] = {stage + (k - i) * ps, ps};
            ssize_t w = ops->pwritev(ops, db_fd, iov, static_cast<int>(j - i), at);
            if (w < 0) return -1;
            // What a short call left goes out below.
            const size_t whole = static_cast<size_t>(w) / ps;
            if (whole < j - i && write_all(ops, db_fd, stage + whole * ps, (j - i - whole) * ps,
                                           at + static_cast<off_t>(whole * ps)) != 0)
                return -1;
        } else if (write_all(ops, db_fd, stage, (j - i) * ps, at) != 0) {
            return -1;
        }
        i = j;
    }
    return 0;
}

// The end of step 4: the database extended to `page_count` pages and
// fsynced. 0, or -1 with errno.
int finish_copy(file_ops *ops, int db_fd, uint32_t page_size, uint32_t page_count) {
    const size_t ps = page_size;
    struct stat st;
    if (ops->fstat(ops, db_fd, &st) != 0) return -1;
    const off_t want = static_cast<off_t>(page_count) * static_cast<off_t>(ps);
    if (st.st_size < want && ops->ftruncate(ops, db_fd, want) != 0) return -1;
    return ops->fsync(ops, db_fd);
}

uint32_t stage_pages_for(uint32_t page_size) {
    return static_cast<uint32_t>(std::clamp<size_t>(STAGE_BYTES / page_size, 1, MAX_BATCH));
}

// The database's size, and the hash of each of its first BASE_PAGES pages
// (of the bytes it has of one cut short or missing), as a run's header
// records them; the bytes of page i are left at page + i * page_size.
// 0, or -1 with errno.
int database_base(file_ops *ops, int db_fd, uint32_t page_size, uint8_t *page, uint64_t *size,
                  uint64_t *hashes) {
    struct stat st;
    if (ops->fstat(ops, db_fd, &st) != 0) return -1;
    *size = static_cast<uint64_t>(st.st_size);
    for (uint32_t i = 0; i < BASE_PAGES; i++) {
        const uint64_t at = uint64_t{i} * page_size;
        const size_t n = *size > at ? std::min<uint64_t>(*size - at, page_size) : 0;
        uint8_t *p = page + at;
        if (n > 0) {
            int got = read_all(ops, db_fd, p, n, static_cast<off_t>(at));
            if (got <= 0) return got == 0 ? (errno = EIO, -1) : -1;
        }
        hashes[i] = wal_hash(0, p, n);
    }
    return 0;
}

// Writes a header of a new run over the first sector of the log `wal_fd`:
// a fresh salt, the database `db_fd` as it is now, the directory stamp
// `durable_at`. 0 with *hd filled, or -1 with errno.
int write_fresh_header(file_ops *ops, int wal_fd, int db_fd, uint32_t page_size,
                       const dir_stamp &durable_at, header *hd) {
    hd->page_size = page_size;
    hd->salt = random32();
    hd->durable_at = durable_at;
    struct stat st;
    if (ops->fstat(ops, db_fd, &st) != 0) return -1;
    hd->db_dev = static_cast<uint64_t>(st.st_dev);
    hd->db_ino = static_cast<uint64_t>(st.st_ino);
    std::unique_ptr<uint8_t[]> pages(new (std::nothrow) uint8_t[BASE_PAGES * page_size]);
    if (!pages) return errno = ENOMEM, -1;
    if (database_base(ops, db_fd, page_size, pages.get(), &hd->base_size, hd->base_head) != 0)
        return -1;
    uint8_t h[WAL_HEADER_SIZE];
    encode_header(h, *hd);
    return write_all(ops, wal_fd, h, sizeof h, 0);
}

}  // namespace

int wal_reset(file_ops *ops, int wal_fd, int db_fd, uint32_t page_size,
              const dir_stamp &durable_at) {
    header hd;
    if (ops->ftruncate(ops, wal_fd, 0) != 0) return -1;
    return write_fresh_header(ops, wal_fd, db_fd, page_size, durable_at, &hd);
}

uint64_t wal_hash(uint64_t seed, const uint8_t *p, size_t n) {
    constexpr uint64_t P1 = 0x9E3779B185EBCA87ull;
    constexpr uint64_t P2 = 0xC2B2AE3D27D4EB4Full;
    constexpr uint64_t P3 = 0x165667B19E3779F9ull;
    uint64_t v[4] = {seed + P1 + P2, seed + P2, seed, seed - P1};
    size_t i = 0;
    // Four independent lanes of eight bytes keep the multiplier busy.
    for (; i + 32 <= n; i += 32) {
        for (int l = 0; l < 4; l++) v[l] = rotl(v[l] + load64(p + i + 8 * l) * P2, 31) * P1;
    }
    uint64_t h = rotl(v[0], 1) + rotl(v[1], 7) + rotl(v[2], 12) + rotl(v[3], 18) + n * P3;
    for (; i + 8 <= n; i += 8) h = rotl(h ^ (rotl(load64(p + i) * P2, 31) * P1), 27) * P1 + P3;
    for (; i < n; i++) h = rotl(h ^ (p[i] * P3), 11) * P1;
    return avalanche(h);
}

int wal_peek(file_ops *ops, int wal_fd, const struct stat &db_st, dir_stamp *durable_at) {
    header hd{};
    commit_record cr{};
    header_kind kind;
    bool committed;
    if (read_head(ops, wal_fd, &hd, &cr, &kind, &committed) != 0) return -1;
    if (durable_at != nullptr)
        *durable_at = kind == header_kind::sound ? hd.durable_at : dir_stamp{};
    if (kind == header_kind::unknown) return WAL_UNKNOWN;
    if (!committed) return WAL_EMPTY;
    const bool ours = hd.db_dev == static_cast<uint64_t>(db_st.st_dev) &&
                      hd.db_ino == static_cast<uint64_t>(db_st.st_ino);
    return ours ? WAL_COMMITTED : WAL_FOREIGN;
}

namespace {

// The frames of a run being recovered, grown as they check out.
using frame_refs = std::unique_ptr<frame_ref[], void (*)(void *)>;

// Recovery step 2: every frame of the run `hd`/`cr`, read in batches of
// `stage_pages` frames (headers included) into `stage`. Fills *refs
// (frame_count entries) sorted by page; 1 when all check out, 0 when not, -1
// with errno when the log cannot be read or ENOMEM. The list grows with the
// frames that check out, so a count that a sparse file only pretends to hold
// costs no memory.
int check_frames(file_ops *ops, int wal_fd, const header &hd, const commit_record &cr,
                 frame_refs *refs, uint8_t *stage, uint32_t stage_pages) {
    const size_t frame = WAL_FRAME_HEADER + hd.page_size;
    uint32_t last_page = 0;
    size_t capacity = 0;
    const uint32_t per_read = stage_pages;
    for (uint32_t i = 0; i < cr.frame_count; i += per_read) {
        const uint32_t n = std::min(per_read, cr.frame_count - i);
        int got = read_all(ops, wal_fd, stage, n * frame, frame_offset(hd.page_size, i));
        if (got < 0) return -1;
        if (got == 0) return 0;  // the log ends before its last frame
        if (size_t{i} + n > capacity) {
            capacity =
                std::min<size_t>(cr.frame_count, std::max<size_t>(size_t{i} + n, 2 * capacity));
            void *grown = std::realloc(refs->get(), capacity * sizeof(frame_ref));
            if (grown == nullptr) return errno = ENOMEM, -1;
            (void)refs->release();
            refs->reset(static_cast<frame_ref *>(grown));
        }
        for (uint32_t k = 0; k < n; k++) {
            const uint8_t *f = stage + k * frame;
            const uint32_t page_no = get_le32(f + F_PAGE_NO);
            if (page_no >= cr.page_count ||
                get_le32(f + F_CHECKSUM) !=
                    record_checksum(hd.salt, page_no, f + WAL_FRAME_HEADER, hd.page_size))
                return 0;
            (*refs)[i + k] = {page_no, i + k};
            last_page = std::max(last_page, page_no);
        }
    }
    // The run's page count is what its frames and the database reach, no
    // more; and a run adds no more pages than it has frames (each new page is
    // one), so no frame lies further past the database's old end.
    // A run without frames reaches no page of its own.
    const uint64_t base_pages = hd.base_size / hd.page_size;
    const uint64_t reach = cr.frame_count > 0 ? uint64_t{last_page} + 1 : 0;
    if (cr.page_count > std::max(base_pages, reach)) return 0;
    if (cr.frame_count > 0 && uint64_t{last_page} >= base_pages + cr.frame_count) return 0;
    frame_ref *r = refs->get();
    std::sort(r, r + cr.frame_count,
              [](const frame_ref &a, const frame_ref &b) { return a.page_no < b.page_no; });
    for (uint32_t i = 1; i < cr.frame_count; i++)
        if (r[i].page_no == r[i - 1].page_no) return 0;
    return 1;
}

// The bytes of the page at offset `at` that a file of `size` bytes holds.
size_t bytes_of_page(uint64_t size, uint64_t at, size_t page_size) {
    return size > at ? static_cast<size_t>(std::min<uint64_t>(size - at, page_size)) : 0;
}

// True when the bytes `from` to `to` of `page` are zeros, or as `frame` (may
// be null) has them: past the database's old end, a hole or a copy cut short.
bool only_zeros_or_frame(const uint8_t *page, const uint8_t *frame, size_t from, size_t to) {
    for (size_t k = from; k < to; k++)
        if (page[k] != 0 && (frame == nullptr || page[k] != frame[k])) return false;
    return true;
}

// True when one of the file's sectors that lie whole within the first `held`
// bytes of `page` (at offset `at` in the file) holds something but zeros and
// is as `frame` has it.
bool holds_a_sector_of(const uint8_t *page, const uint8_t *frame, uint64_t at, size_t held) {
    for (uint64_t s = (at + SECTOR - 1) / SECTOR * SECTOR; s + SECTOR <= at + held; s += SECTOR) {
        const uint8_t *p = page + (s - at);
        if (std::memcmp(p, frame + (s - at), SECTOR) == 0 &&
            std::any_of(p, p + SECTOR, [](uint8_t b) { return b != 0; }))
            return true;
    }
    return false;
}

// Recovery step 2, the database's side: long enough, and each of its first
// BASE_PAGES pages as it was when the run began (past the old end of the
// file, zeros or the run's bytes) or as the run leaves it, but for one page
// with a frame that a power cut in the copy may have left torn (`refs`,
// sorted, are the run's `n` frames). 1, 0, or -1 with errno.
int database_fits(file_ops *ops, int wal_fd, int db_fd, const header &hd, const frame_ref *refs,
                  uint32_t n) {
    const size_t ps = hd.page_size;
    std::unique_ptr<uint8_t[]> pages(new (std::nothrow) uint8_t[(BASE_PAGES + 1) * ps]);
    if (!pages) return errno = ENOMEM, -1;
    uint8_t *frame = pages.get() + BASE_PAGES * ps;
    uint64_t size;
    uint64_t hashes[BASE_PAGES];
    if (database_base(ops, db_fd, hd.page_size, pages.get(), &size, hashes) != 0) return -1;
    if (size < hd.base_size) return 0;
    uint32_t torn = 0;
    for (uint32_t i = 0; i < BASE_PAGES; i++) {
        const uint64_t at = uint64_t{i} * ps;
        const size_t held = bytes_of_page(size, at, ps);
        const size_t old = bytes_of_page(hd.base_size, at, ps);
        const uint8_t *page = pages.get() + i * ps;
        const frame_ref *f = std::lower_bound(
            refs, refs + n, i, [](const frame_ref &r, uint32_t page) { return r.page_no < page; });
        const bool framed = f != refs + n && f->page_no == i;
        if (framed) {
            int got = read_all(ops, wal_fd, frame, ps,
                               frame_offset(hd.page_size, f->slot) + WAL_FRAME_HEADER);
            if (got <= 0) return got == 0 ? 0 : -1;
        }
        const uint64_t old_hash = old == held ? hashes[i] : wal_hash(0, page, old);
        if (old_hash == hd.base_head[i] &&
            only_zeros_or_frame(page, framed ? frame : nullptr, old, held))
            continue;
        // Else the run must have written it: the page has a frame.
        if (!framed) return 0;
        if (held == ps && std::memcmp(frame, page, ps) == 0) continue;
        // A copy cut short may have written only some sectors of the page:
        // one such page may be neither, when it holds a sector of its frame
        // and the other page vouches for the database on its own.
        if (++torn == BASE_PAGES || !holds_a_sector_of(page, frame, at, held)) return 0;
    }
    return 1;
}

}  // namespace

int wal_recover(file_ops *ops, int wal_fd, int db_fd, bool *copied) {
    *copied = false;
    header hd{};
    commit_record cr{};
    header_kind kind;
    bool committed;
    if (read_head(ops, wal_fd, &hd, &cr, &kind, &committed) != 0) return -1;
    if (kind == header_kind::unknown) return 0;  // never ours to touch
    struct stat db_st;
    if (ops->fstat(ops, db_fd, &db_st) != 0) return -1;
    if (committed && (hd.db_dev != static_cast<uint64_t>(db_st.st_dev) ||
                      hd.db_ino != static_cast<uint64_t>(db_st.st_ino)))
        return 0;  // another database's: left for it
    int sound = 0;
    // A frame count the file cannot hold is damage, not a size to allocate.
    struct stat wal_st;
    if (ops->fstat(ops, wal_fd, &wal_st) != 0) return -1;
    if (committed && static_cast<uint64_t>(frame_offset(hd.page_size, cr.frame_count)) >
                         static_cast<uint64_t>(wal_st.st_size))
        committed = false;
    if (committed) {
        // The stage holds whole frames for the check, and pages for the copy.
        const uint32_t stage_pages = stage_pages_for(hd.page_size);
        std::unique_ptr<uint8_t[]> stage(
            new (std::nothrow) uint8_t[stage_pages * (size_t{WAL_FRAME_HEADER} + hd.page_size)]);
        frame_refs refs(nullptr, std::free);
        if (!stage) return errno = ENOMEM, -1;
        sound = check_frames(ops, wal_fd, hd, cr, &refs, stage.get(), stage_pages);
        if (sound == 1) sound = database_fits(ops, wal_fd, db_fd, hd, refs.get(), cr.frame_count);
        if (sound < 0) return -1;
        if (sound == 1) {
            if (copy_frames(ops, wal_fd, db_fd, hd.page_size, refs.get(), cr.frame_count,
                            stage.get(), stage_pages) != 0 ||
                finish_copy(ops, db_fd, hd.page_size, cr.page_count) != 0)
                return -1;
            *copied = true;
        }
    }
    // Step 3's retirement: the file cut back to its header (a sector that
    // holds no sound header needs none).
    const off_t keep = kind == header_kind::sound ? WAL_HEADER_SIZE : 0;
    if (wal_st.st_size > keep && ops->ftruncate(ops, wal_fd, keep) != 0) return -1;
    return 0;
}

// ---- A writer's runs ----

struct wal {
    file_ops *ops;
    char *path;
    int fd;
    int db_fd;
    uint32_t page_size;
    dir_stamp durable_at;  // the directory's stamp before its last fsync
    bool started;          // the running run has written its header
    bool committed;        // its commit record is durable, its copy not done
    bool commit_written;   // a commit record went to the file (durable or not)
    bool broken;           // a copy failed: the index no longer finds frames
    uint32_t page_count;   // the committed run's
    uint32_t last_page;    // the highest page with a frame
    uint64_t file_size;    // how far the file reaches, as this writer left it
    header hd;
    frame_index *index;  // the frames of the running run
    uint32_t frames;
};

namespace {

// A retired log at most this long keeps its length (run step 5).
constexpr uint64_t KEEP_LENGTH_UP_TO = 1 << 20;

// Leaves the log holding no commit record: a file of at most
// KEEP_LENGTH_UP_TO bytes has the record's sector cleared, a longer one is
// cut back to its header. 0, or -1 with errno.
int clear_commit(wal *w) {
    file_ops *ops = w->ops;
    if (w->file_size <= WAL_HEADER_SIZE) return 0;
    if (w->file_size <= KEEP_LENGTH_UP_TO) {
        const uint8_t zeros[WAL_COMMIT_SIZE] = {};
        return write_all(ops, w->fd, zeros, sizeof zeros, WAL_HEADER_SIZE);
    }
    if (ops->ftruncate(ops, w->fd, WAL_HEADER_SIZE) != 0) return -1;
    w->file_size = WAL_HEADER_SIZE;
    return 0;
}

// Ends the running run for this writer: no frames, a small empty index.
void forget_run(wal *w) {
    w->started = false;
    w->committed = false;
    w->commit_written = false;
    w->broken = false;
    w->frames = 0;
    w->last_page = 0;
    frame_index_clear(w->index);
}

// Run step 1.
int start_run(wal *w) {
    file_ops *ops = w->ops;
    if (clear_commit(w) != 0) return -1;
    if (write_fresh_header(ops, w->fd, w->db_fd, w->page_size, w->durable_at, &w->hd) != 0)
        return -1;
    w->started = true;
    return 0;
}

// Writes the frames of the `n` pages (at most MAX_BATCH) into consecutive
// slots from `slot` on, with one vectored call where the table has one.
// 0, or -1 with errno.
int write_frames(wal *w, uint32_t slot, const uint32_t *page_nos, const uint8_t *const *images,
                 uint32_t n) {
    file_ops *ops = w->ops;
    const size_t ps = w->page_size;
    uint8_t heads[MAX_BATCH][WAL_FRAME_HEADER];
    for (uint32_t i = 0; i < n; i++) {
        put_le32(heads[i] + F_PAGE_NO, page_nos[i]);
        put_le32(heads[i] + F_CHECKSUM,
                 record_checksum(w->hd.salt, page_nos[i], images[i], w->page_size));
    }
    size_t done = 0;
    if (ops->pwritev != nullptr) {
        struct iovec iov[2 * MAX_BATCH];
        for (uint32_t i = 0; i < n; i++) {
            iov[2 * i] = {heads[i], WAL_FRAME_HEADER};
            iov[2 * i + 1] = {const_cast<uint8_t *>(images[i]), ps};
        }
        ssize_t wrote = ops->pwritev(ops, w->fd, iov, static_cast<int>(2 * n),
                                     frame_offset(w->page_size, slot));
        if (wrote < 0) return -1;
        done = static_cast<size_t>(wrote) / (WAL_FRAME_HEADER + ps);
    }
    // One frame at a time for what is left (a table without pwritev, a short call).
    for (uint32_t i = static_cast<uint32_t>(done); i < n; i++) {
        const off_t f = frame_offset(w->page_size, slot + i);
        if (write_all(ops, w->fd, heads[i], WAL_FRAME_HEADER, f) != 0 ||
            write_all(ops, w->fd, images[i], ps, f + WAL_FRAME_HEADER) != 0)
            return -1;
    }
    const uint64_t end = static_cast<uint64_t>(frame_offset(w->page_size, slot + n));
    w->file_size = std::max(w->file_size, end);
    for (uint32_t i = 0; i < n; i++) w->last_page = std::max(w->last_page, page_nos[i]);
    return 0;
}

// Writes a batch of pages that have no frame yet into the next slots and
// enters them in the index only then, so no entry names a frame the file
// may not hold. 0, or -1 with errno.
int append_frames(wal *w, const uint32_t *page_nos, const uint8_t *const *images, uint32_t n) {
    if (n == 0) return 0;
    if (write_frames(w, w->frames, page_nos, images, n) != 0) return -1;
    for (uint32_t i = 0; i < n; i++) {
        if (frame_index_add(w->index, page_nos[i], w->frames) != 0) return -1;
        w->frames++;
    }
    return 0;
}

}  // namespace

wal *wal_new(file_ops *ops, const char *wal_path, int wal_fd, int db_fd, uint32_t page_size,
             const dir_stamp &durable_at) {
    auto *w = static_cast<wal *>(std::calloc(1, sizeof(wal)));
    if (w == nullptr) return errno = ENOMEM, nullptr;
    w->ops = ops;
    w->fd = wal_fd;
    w->db_fd = db_fd;
    w->page_size = page_size;
    w->durable_at = durable_at;
    w->path = strdup(wal_path);
    struct stat st;
    w->index = frame_index_new();
    if (w->path == nullptr || w->index == nullptr) {
        wal_free(w);
        return errno = ENOMEM, nullptr;
    }
    if (ops->fstat(ops, wal_fd, &st) != 0) {
        int saved = errno;
        wal_free(w);
        return errno = saved, nullptr;
    }
    w->file_size = static_cast<uint64_t>(st.st_size);
    return w;
}

void wal_free(wal *w) {
    if (w == nullptr) return;
    frame_index_free(w->index);
    std::free(w->path);
    std::free(w);
}

int wal_write(wal *w, const uint32_t *page_nos, const uint8_t *const *images, uint32_t n) {
    if (w->committed || w->broken) return errno = EINVAL, -1;
    if (!w->started && start_run(w) != 0) return -1;
    // Run step 2: pages new to the log go out together into the next slots;
    // a page with a frame is written over it. The pages of one call differ.
    uint32_t fresh_pages[MAX_BATCH];
    const uint8_t *fresh_images[MAX_BATCH];
    uint32_t fresh = 0;
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t slot = frame_index_find(w->index, page_nos[i]);
        if (slot != NO_FRAME) {
            if (write_frames(w, slot, &page_nos[i], &images[i], 1) != 0) return -1;
            continue;
        }
        fresh_pages[fresh] = page_nos[i];
        fresh_images[fresh] = images[i];
        if (++fresh == MAX_BATCH) {
            if (append_frames(w, fresh_pages, fresh_images, fresh) != 0) return -1;
            fresh = 0;
        }
    }
    return append_frames(w, fresh_pages, fresh_images, fresh);
}

bool wal_holds(const wal *w, uint32_t page_no) {
    return w->frames > 0 && !w->broken && frame_index_find(w->index, page_no) != NO_FRAME;
}

int wal_read(wal *w, uint32_t page_no, uint8_t *buf) {
    const uint32_t slot =
        w->frames > 0 && !w->broken ? frame_index_find(w->index, page_no) : NO_FRAME;
    if (slot == NO_FRAME) return errno = EINVAL, -1;
    int got = read_all(w->ops, w->fd, buf, w->page_size,
                       frame_offset(w->page_size, slot) + WAL_FRAME_HEADER);
    if (got <= 0) return got == 0 ? (errno = EIO, -1) : -1;
    return 0;
}

uint32_t wal_frame_count(const wal *w) { return w->frames; }

int wal_commit(wal *w, uint32_t page_count) {
    if (w->committed || w->broken) return errno = EINVAL, -1;
    if (!w->started && start_run(w) != 0) return -1;
    // Run step 3. The page count covers every frame, as recovery checks.
    if (w->frames > 0) page_count = std::max(page_count, w->last_page + 1);
    uint8_t c[WAL_COMMIT_SIZE];
    encode_commit(c, {w->hd.salt, w->frames, page_count});
    w->commit_written = true;
    if (write_all(w->ops, w->fd, c, sizeof c, WAL_HEADER_SIZE) != 0) return -1;
    w->file_size = std::max<uint64_t>(w->file_size, WAL_FRAMES_OFFSET);
    if (w->ops->fsync(w->ops, w->fd) != 0) return -1;
    // The stamp is taken before the fsync: a change between the two moves it,
    // and the next run fsyncs again.
    dir_stamp now;
    if (parent_dir_stamp(w->ops, w->path, &now) != 0) return -1;
    if (!stamp_known(w->durable_at) || now != w->durable_at) {
        if (fsync_parent_dir(w->ops, w->path) != 0) return -1;
        w->durable_at = now;
    }
    w->committed = true;
    w->page_count = page_count;
    return 0;
}

int wal_copy(wal *w) {
    if (!w->committed || w->broken) return errno = EINVAL, -1;
    file_ops *ops = w->ops;
    // Run step 4: the index lists the frames in file order. A failed copy
    // leaves the run committed in the file for the next open, and this
    // writer broken.
    w->broken = true;
    const uint32_t stage_pages = stage_pages_for(w->page_size);
    std::unique_ptr<uint8_t[]> stage(new (std::nothrow)
                                         uint8_t[stage_pages * static_cast<size_t>(w->page_size)]);
    if (!stage) return errno = ENOMEM, -1;
    frame_ref refs[LIST_BATCH];
    uint32_t from = 0;
    for (;;) {
        const int64_t n = frame_index_list(w->index, &from, refs, LIST_BATCH);
        if (n < 0) return -1;
        if (n == 0) break;
        if (copy_frames(ops, w->fd, w->db_fd, w->page_size, refs, static_cast<uint32_t>(n),
                        stage.get(), stage_pages) != 0)
            return -1;
    }
    if (finish_copy(ops, w->db_fd, w->page_size, w->page_count) != 0) return -1;
    // Run step 5.
    if (clear_commit(w) != 0) return -1;
    if (w->hd.durable_at != w->durable_at) {
        w->hd.durable_at = w->durable_at;
        uint8_t h[WAL_HEADER_SIZE];
        encode_header(h, w->hd);
        if (write_all(ops, w->fd, h, sizeof h, 0) != 0) return -1;
    }
    forget_run(w);
    return 0;
}

int wal_abandon(wal *w) {
    // A committed run is the database's now: the next open copies it.
    if (w->committed) return 0;
    const bool started = w->started;
    const bool commit_written = w->commit_written;
    forget_run(w);
    if (!started) return 0;
    file_ops *ops = w->ops;
    if (ops->ftruncate(ops, w->fd, WAL_HEADER_SIZE) == 0) {
        w->file_size = WAL_HEADER_SIZE;
    } else {
        // A commit record must not outlive its failed commit: when the file
        // cannot be cut, the record is overwritten.
        if (!commit_written) return -1;
        uint8_t zeros[WAL_COMMIT_SIZE] = {};
        if (write_all(ops, w->fd, zeros, sizeof zeros, WAL_HEADER_SIZE) != 0) return -1;
    }
    // A commit whose fsync failed may still reach the disk: the cut must
    // reach it first, or a crash could bring back a run reported failed.
    return commit_written ? ops->fsync(ops, w->fd) : 0;
}
