// Rollback journal.
//
// A run that changes the database (the pool calls these, in this order):
//  1. At the writer's open (for a later run on the same handle, before its
//     first write), the run creates NAME-journal, empty (replacing any
//     leftover); before its first write, it writes the header: page size,
//     original page count and size, a fresh salt. A run that writes nothing
//     deletes the empty journal again, without an fsync.
//  2. Before a page that existed when the run began is first overwritten, its
//     original image is read from the database and appended as a record. The
//     pool hands over every such page it is about to write at once.
//  3. The journal is fsynced, and after its creation its directory too. Only
//     then may those pages, or any page, be written to the database.
//  4. Commit: every dirty page and the meta page are written; the database is
//     fsynced.
//  5. The journal is deleted and the directory fsynced. The run is committed
//     once the deletion is durable; a crash before that rolls it back.
//
// Rolling back (a failed run at once; a crashed one at the next open, under
// the exclusive lock):
//  1. A journal whose header is not sound was never followed by a write to the
//     database: it is deleted, nothing else.
//  2. Every record whose checksum holds is copied back into the database.
//  3. The database is cut to its original size and fsynced.
//  4. The journal is deleted and the directory fsynced.
// Each step can be repeated after a crash in the middle of it: the journal
// stays until step 4.
#include "mpool/journal.h"

#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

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
// Records are read into a stage of about this many bytes (at most MAX_STAGED
// records, at least one) and written to the file with one call.
constexpr size_t STAGE_BYTES = 65536;
constexpr uint32_t MAX_STAGED = 16;

void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t *p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}
uint64_t get64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

// A 32-bit checksum of `n` bytes seeded with the salt and a tag (the page
// number of a record): every byte and its position count, so a torn or
// foreign image fails it.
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

uint32_t fresh_salt() {
    uint32_t salt = 0;
    if (getentropy(&salt, sizeof salt) != 0) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        salt = static_cast<uint32_t>(ts.tv_nsec) ^ static_cast<uint32_t>(getpid()) * 2654435761u;
    }
    return salt;
}

// Whole-buffer positioned I/O: 0, or -1 with errno (EIO when the file stops
// taking or giving bytes).
int write_all(file_ops *ops, int fd, const uint8_t *p, size_t n, off_t off) {
    while (n > 0) {
        ssize_t w = ops->pwrite(ops, fd, p, n, off);
        if (w < 0) return -1;
        if (w == 0) return errno = EIO, -1;
        p += w;
        n -= static_cast<size_t>(w);
        off += w;
    }
    return 0;
}

// 1 when all `n` bytes were read, 0 at the end of the file before them, -1.
int read_all(file_ops *ops, int fd, uint8_t *p, size_t n, off_t off) {
    while (n > 0) {
        ssize_t r = ops->pread(ops, fd, p, n, off);
        if (r < 0) return -1;
        if (r == 0) return 0;
        p += r;
        n -= static_cast<size_t>(r);
        off += r;
    }
    return 1;
}

char *journal_path_of(const char *db_path) {
    size_t n = std::strlen(db_path);
    char *path = static_cast<char *>(std::malloc(n + sizeof JOURNAL_SUFFIX));
    if (path == nullptr) return nullptr;
    std::memcpy(path, db_path, n);
    std::memcpy(path + n, JOURNAL_SUFFIX, sizeof JOURNAL_SUFFIX);
    return path;
}

struct header {
    uint32_t page_size;
    uint32_t orig_pages;
    uint32_t salt;
    uint64_t orig_size;
};

void encode_header(uint8_t *h, const header &hd) {
    std::memset(h, 0, JOURNAL_HEADER_SIZE);
    std::memcpy(h + H_MAGIC, MAGIC, sizeof MAGIC);
    put32(h + H_VERSION, VERSION);
    put32(h + H_PAGE_SIZE, hd.page_size);
    put32(h + H_ORIG_PAGES, hd.orig_pages);
    put32(h + H_SALT, hd.salt);
    put64(h + H_ORIG_SIZE, hd.orig_size);
    put32(h + H_CHECKSUM, checksum(hd.salt, 0, h, H_CHECKSUM));
}

// True when the header is whole and sound; fills *hd.
bool decode_header(const uint8_t *h, header *hd) {
    if (std::memcmp(h + H_MAGIC, MAGIC, sizeof MAGIC) != 0 || get32(h + H_VERSION) != VERSION)
        return false;
    hd->page_size = get32(h + H_PAGE_SIZE);
    hd->orig_pages = get32(h + H_ORIG_PAGES);
    hd->salt = get32(h + H_SALT);
    hd->orig_size = get64(h + H_ORIG_SIZE);
    if (get32(h + H_CHECKSUM) != checksum(hd->salt, 0, h, H_CHECKSUM)) return false;
    if (hd->page_size < MIN_PAGE || hd->page_size > MAX_PAGE || (hd->page_size & 1u)) return false;
    return hd->orig_size / hd->page_size >= hd->orig_pages;
}

// Reads the header of the journal open as `fd`: 1 sound, 0 not, -1 error.
int read_header(file_ops *ops, int fd, header *hd) {
    uint8_t h[JOURNAL_HEADER_SIZE];
    int r = read_all(ops, fd, h, sizeof h, 0);
    if (r <= 0) return r;
    return decode_header(h, hd) ? 1 : 0;
}

// Rolling back, steps 2 and 3: copies back every sound record of the journal
// `jfd` (header `hd`) into `db_fd`, cuts the database and fsyncs it.
int replay(file_ops *ops, int jfd, int db_fd, const header &hd) {
    const size_t rec = JOURNAL_RECORD_HEADER + hd.page_size;
    std::unique_ptr<uint8_t, decltype(&std::free)> buf(static_cast<uint8_t *>(std::malloc(rec)),
                                                       &std::free);
    if (!buf) return errno = ENOMEM, -1;
    uint8_t *r = buf.get();
    for (off_t off = JOURNAL_HEADER_SIZE;; off += static_cast<off_t>(rec)) {
        int got = read_all(ops, jfd, r, rec, off);
        if (got < 0) return -1;
        if (got == 0) break;  // the end, or a record cut short by a crash
        uint32_t page_no = get32(r + R_PAGE_NO);
        const uint8_t *image = r + JOURNAL_RECORD_HEADER;
        if (page_no >= hd.orig_pages ||
            get32(r + R_CHECKSUM) != checksum(hd.salt, page_no, image, hd.page_size))
            continue;
        if (write_all(ops, db_fd, image, hd.page_size,
                      static_cast<off_t>(page_no) * static_cast<off_t>(hd.page_size)) != 0)
            return -1;
    }
    if (ops->ftruncate(ops, db_fd, static_cast<off_t>(hd.orig_size)) != 0) return -1;
    return ops->fsync(ops, db_fd);
}

}  // namespace

struct journal {
    file_ops *ops;
    char *path;  // NAME-journal
    int db_fd;
    int fd;  // the journal file of the running run, or -1 before the run begins
    header hd;
    bool durable;             // its header and name are durable: the database may be written
    bool deleted;             // a commit deleted the file but could not make that durable
    uint64_t end;             // where the next record goes
    uint8_t *saved;           // one bit per original page: its image is in the journal
    uint8_t *stage;           // records on their way to the file, written together
    uint32_t stage_capacity;  // records the stage holds (at least one)
};

journal *journal_new(file_ops *ops, const char *db_path, int db_fd, uint32_t page_size) {
    auto *j = static_cast<journal *>(std::calloc(1, sizeof(journal)));
    if (j == nullptr) return errno = ENOMEM, nullptr;
    j->ops = ops;
    j->db_fd = db_fd;
    j->fd = -1;
    j->hd.page_size = page_size;
    j->path = journal_path_of(db_path);
    const size_t record_size = JOURNAL_RECORD_HEADER + page_size;
    j->stage_capacity =
        static_cast<uint32_t>(std::clamp<size_t>(STAGE_BYTES / record_size, 1, MAX_STAGED));
    j->stage = static_cast<uint8_t *>(std::malloc(record_size * j->stage_capacity));
    if (j->path == nullptr || j->stage == nullptr) {
        journal_free(j);
        return errno = ENOMEM, nullptr;
    }
    return j;
}

void journal_free(journal *j) {
    if (j == nullptr) return;
    if (j->fd >= 0) j->ops->close(j->ops, j->fd);
    std::free(j->path);
    std::free(j->saved);
    std::free(j->stage);
    std::free(j);
}

namespace {

// True when page `page_no` existed when the run began and its original is not
// in the journal yet.
bool needs_saving(const journal *j, uint32_t page_no) {
    if (page_no >= j->hd.orig_pages) return false;
    return (j->saved[page_no / 8] & (1u << (page_no % 8))) == 0;
}

// Closes the journal file of the run that ends.
void end_run(journal *j) {
    j->ops->close(j->ops, j->fd);
    j->fd = -1;
    j->durable = false;
    j->deleted = false;
}

// Step 1: the journal of a new run, with the database's size as it stands.
int start_run(journal *j) {
    file_ops *ops = j->ops;
    struct stat st;
    if (ops->fstat(ops, j->db_fd, &st) != 0) return -1;
    j->hd.orig_size = static_cast<uint64_t>(st.st_size);
    uint64_t pages = j->hd.orig_size / j->hd.page_size;
    j->hd.orig_pages = pages > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(pages);
    j->hd.salt = fresh_salt();
    std::free(j->saved);
    j->saved = static_cast<uint8_t *>(std::calloc(j->hd.orig_pages / 8 + 1, 1));
    if (j->saved == nullptr) return errno = ENOMEM, -1;

    int fd = ops->open(ops, j->path, O_RDWR | O_CREAT | O_TRUNC, st.st_mode & 0666);
    if (fd < 0) return -1;
    j->fd = fd;
    j->durable = false;
    j->end = JOURNAL_HEADER_SIZE;
    return 0;
}

}  // namespace

bool journal_needs(const journal *j, uint32_t page_no) {
    // Nothing may be written before the journal is durable.
    return !j->durable || needs_saving(j, page_no);
}

int journal_begin(journal *j) { return j->fd >= 0 ? 0 : start_run(j); }

int journal_protect(journal *j, const uint32_t *pages, size_t n) {
    file_ops *ops = j->ops;
    // Originals saved in a journal without a name would not survive a crash:
    // after a failed commit the run can only commit again or roll back.
    if (j->deleted) return errno = EIO, -1;
    if (j->fd < 0 && start_run(j) != 0) return -1;
    const bool fresh = !j->durable;
    if (fresh) {
        uint8_t h[JOURNAL_HEADER_SIZE];
        encode_header(h, j->hd);
        if (write_all(ops, j->fd, h, sizeof h, 0) != 0) return -1;
    }
    bool wrote = fresh;
    const uint32_t ps = j->hd.page_size;
    const size_t record_size = JOURNAL_RECORD_HEADER + ps;
    uint32_t staged[MAX_STAGED];
    uint32_t count = 0;
    for (size_t i = 0; i <= n; i++) {
        // The stage goes out when full and after the last page; only then are
        // its pages marked saved.
        if (count > 0 && (i == n || count == j->stage_capacity)) {
            if (write_all(ops, j->fd, j->stage, record_size * count, static_cast<off_t>(j->end)) !=
                0)
                return -1;
            j->end += record_size * count;
            for (uint32_t k = 0; k < count; k++)
                j->saved[staged[k] / 8] =
                    static_cast<uint8_t>(j->saved[staged[k] / 8] | (1u << (staged[k] % 8)));
            count = 0;
            wrote = true;
        }
        if (i == n) break;
        uint32_t p = pages[i];
        if (!needs_saving(j, p)) continue;
        // Step 2: the original is still in the file, since the page has not
        // been written in this run.
        uint8_t *record = j->stage + record_size * count;
        uint8_t *image = record + JOURNAL_RECORD_HEADER;
        int got =
            read_all(ops, j->db_fd, image, ps, static_cast<off_t>(p) * static_cast<off_t>(ps));
        if (got <= 0) {
            if (got == 0) errno = EIO;
            return -1;
        }
        put32(record + R_PAGE_NO, p);
        put32(record + R_CHECKSUM, checksum(j->hd.salt, p, image, ps));
        staged[count++] = p;
    }
    // Step 3.
    if (wrote && ops->fsync(ops, j->fd) != 0) return -1;
    if (fresh && fsync_parent_dir(ops, j->path) != 0) return -1;
    j->durable = true;
    return 0;
}

int journal_commit(journal *j) {
    if (j->fd < 0) return 0;
    file_ops *ops = j->ops;
    // Step 5. The journal stays open until its deletion is durable: should
    // that fail, the run can still be rolled back from it.
    if (!j->deleted && ops->unlink(ops, j->path) != 0) return -1;
    j->deleted = true;
    // A journal that never became durable was never followed by a write to
    // the database: whether its deletion lasts does not matter.
    if (j->durable && fsync_parent_dir(ops, j->path) != 0) return -1;
    end_run(j);
    return 0;
}

int journal_rollback(journal *j) {
    if (j->fd < 0) return 0;
    file_ops *ops = j->ops;
    const bool durable = j->durable;  // else the database was never written in this run
    const bool deleted = j->deleted;
    if (durable && replay(ops, j->fd, j->db_fd, j->hd) != 0) return -1;
    end_run(j);
    if (!deleted && ops->unlink(ops, j->path) != 0) return -1;
    return durable ? fsync_parent_dir(ops, j->path) : 0;
}

int journal_find(file_ops *ops, const char *db_path) {
    char *path = journal_path_of(db_path);
    if (path == nullptr) return errno = ENOMEM, -1;
    int fd = ops->open(ops, path, O_RDONLY, 0);
    std::free(path);
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    header hd;
    int r = read_header(ops, fd, &hd);
    int saved = errno;
    ops->close(ops, fd);
    errno = saved;
    return r;
}

int journal_recover(file_ops *ops, const char *db_path, int db_fd) {
    char *path = journal_path_of(db_path);
    if (path == nullptr) return errno = ENOMEM, -1;
    int rc = -1;
    int fd = ops->open(ops, path, O_RDONLY, 0);
    if (fd < 0) {
        if (errno == ENOENT) rc = 0;  // another opener recovered it first
    } else {
        header hd;
        int r = read_header(ops, fd, &hd);
        if (r >= 0 && (r == 0 || replay(ops, fd, db_fd, hd) == 0)) rc = 0;
        int saved = errno;
        ops->close(ops, fd);
        errno = saved;
        if (rc == 0 && (ops->unlink(ops, path) != 0 || fsync_parent_dir(ops, path) != 0)) rc = -1;
    }
    std::free(path);
    return rc;
}

int fsync_parent_dir(file_ops *ops, const char *path) {
    const char *slash = std::strrchr(path, '/');
    std::unique_ptr<char, decltype(&std::free)> dir(nullptr, &std::free);
    if (slash == nullptr) {
        dir.reset(strdup("."));
    } else {
        size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
        dir.reset(strndup(path, n));
    }
    if (!dir) return errno = ENOMEM, -1;
    int fd = ops->open(ops, dir.get(), O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return -1;
    int rc = ops->fsync(ops, fd);
    int saved = errno;
    ops->close(ops, fd);
    errno = saved;
    return rc;
}
