// The redo log's layout as the table atop mpool/wal.h states it, read and
// written here on its own (only the hash is the engine's), and the input of
// the log fuzz target: a database image and a log image in one buffer.
// The target's judgement of a log, its mutator and its seed maker build on it.
#ifndef ZELKOV_FUZZ_WAL_LOG_H
#define ZELKOV_FUZZ_WAL_LOG_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "mpool/wal.h"

namespace wal_log {

// Header fields, from the start of the file.
constexpr size_t H_MAGIC = 0, H_VERSION = 8, H_PAGE_SIZE = 12, H_SALT = 16, H_FLAGS = 20,
                 H_DB_DEV = 24, H_DB_INO = 32, H_BASE_SIZE = 40, H_BASE_HEAD = 48, H_CHECKSUM = 64;
// Commit record fields, from the start of the file.
constexpr size_t C_MAGIC = WAL_HEADER_SIZE, C_SALT = C_MAGIC + 8, C_FRAME_COUNT = C_MAGIC + 12,
                 C_PAGE_COUNT = C_MAGIC + 16, C_CHECKSUM = C_MAGIC + 20, C_END = C_MAGIC + 24;
// Frame fields, from the start of a frame.
constexpr size_t F_PAGE_NO = 0, F_CHECKSUM = 4;
constexpr char HEADER_MAGIC[] = "zelkov-w";
constexpr char COMMIT_MAGIC[] = "zelkov-c";
constexpr uint32_t VERSION = 1;

// Little-endian fields of `s`; bytes past its end read as zero and are not written.
inline uint64_t get(const std::string &s, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | (at + i < s.size() ? static_cast<uint8_t>(s[at + i]) : 0);
    return v;
}
inline uint32_t get32(const std::string &s, size_t at) {
    return static_cast<uint32_t>(get(s, at, 4));
}
inline uint64_t get64(const std::string &s, size_t at) { return get(s, at, 8); }
inline void put(std::string &s, size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes && at + i < s.size(); i++)
        s[at + i] = static_cast<char>(v >> (8 * i));
}
inline void put32(std::string &s, size_t at, uint32_t v) { put(s, at, v, 4); }
inline void put64(std::string &s, size_t at, uint64_t v) { put(s, at, v, 8); }

// The checksum of `n` bytes of `s` from `at`: the low half of the hash
// seeded with the salt and the tag (a frame's page number, else 0). The
// bytes must be in `s`.
inline uint32_t checksum(uint32_t salt, uint32_t tag, const std::string &s, size_t at, size_t n) {
    return static_cast<uint32_t>(
        wal_hash(uint64_t{salt} << 32 | tag, reinterpret_cast<const uint8_t *>(s.data()) + at, n));
}

// The hash a header records of the first pages of a database: of the bytes
// of page `i` the image `db` has (none, some or all).
inline uint64_t page_hash(const std::string &db, uint32_t page_size, uint32_t i) {
    const size_t at = size_t{i} * page_size;
    const size_t n = db.size() > at ? std::min<size_t>(db.size() - at, page_size) : 0;
    return wal_hash(0, reinterpret_cast<const uint8_t *>(db.data()) + std::min(at, db.size()), n);
}

inline bool sound_page_size(uint64_t ps) { return ps >= 512 && ps <= 65536 && ps % 2 == 0; }

// Where frame `i` of a log of pages of `page_size` bytes begins.
inline uint64_t frame_at(uint32_t page_size, uint64_t i) {
    return WAL_FRAMES_OFFSET + i * (WAL_FRAME_HEADER + uint64_t{page_size});
}

// Frames of the log that `log` holds whole, at the header's page size (0
// when that is no page size).
inline uint64_t whole_frames(const std::string &log) {
    const uint32_t ps = get32(log, H_PAGE_SIZE);
    if (!sound_page_size(ps) || log.size() < WAL_FRAMES_OFFSET) return 0;
    return (log.size() - WAL_FRAMES_OFFSET) / (WAL_FRAME_HEADER + ps);
}

// Rewrites every checksum the log holds whole (header, commit record,
// frames) by the header's salt, whatever the fields say, so that a change
// of a field reaches the checks behind the checksums.
inline void reseal(std::string &log) {
    const uint32_t salt = get32(log, H_SALT);
    if (log.size() >= H_CHECKSUM + 4) put32(log, H_CHECKSUM, checksum(salt, 0, log, 0, H_CHECKSUM));
    if (log.size() >= C_END)
        put32(log, C_CHECKSUM, checksum(salt, 0, log, C_MAGIC, C_CHECKSUM - C_MAGIC));
    const uint32_t ps = get32(log, H_PAGE_SIZE);
    for (uint64_t i = 0, n = whole_frames(log); i < n; i++) {
        const size_t f = frame_at(ps, i);
        put32(log, f + F_CHECKSUM, checksum(salt, get32(log, f + F_PAGE_NO), log, f + 8, ps));
    }
}

// The fuzz input: the database image's length (4 bytes, little-endian), the
// database image, then the log image. A length past the end takes what is
// there; no log part means no log file.
struct input {
    std::string db;
    std::string log;
    bool has_log = false;
};

inline input split(const uint8_t *data, size_t size) {
    input in;
    const char *p = reinterpret_cast<const char *>(data);
    if (size < 4) return in;
    const std::string head(p, 4);
    const size_t db_len = std::min<size_t>(get32(head, 0), size - 4);
    in.db.assign(p + 4, db_len);
    in.log.assign(p + 4 + db_len, size - 4 - db_len);
    in.has_log = !in.log.empty();
    return in;
}

inline std::string join(const input &in) {
    std::string out(4, '\0');
    put32(out, 0, static_cast<uint32_t>(in.db.size()));
    return out + in.db + in.log;
}

}  // namespace wal_log

#endif
