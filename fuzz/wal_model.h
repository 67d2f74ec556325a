// What the next open must make of a database beside a log, judged from the
// rules atop mpool/wal.h and wal.cc alone, so the fuzz target can hold the
// engine's recovery to them: which logs it retires, which runs it copies,
// and the database's bytes after the copy.
#ifndef ZELKOV_FUZZ_WAL_MODEL_H
#define ZELKOV_FUZZ_WAL_MODEL_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "fuzz/wal_log.h"

namespace wal_model {

struct verdict {
    bool retired = false;   // a committed run of this database: the log is cut to its header
    bool copied = false;    // every check holds: the run goes into the database
    uint64_t new_size = 0;  // the database's size after the copy
};

// True when the log's header and commit record are sound and agree (a
// committed run), whoever's run it is.
inline bool committed(const std::string &log) {
    using namespace wal_log;
    if (log.size() < WAL_HEADER_SIZE) return false;
    const uint32_t salt = get32(log, H_SALT);
    std::string head = log.substr(0, C_END);
    head.resize(C_END, '\0');  // the commit record reads as zeros past the end of the file
    return head.compare(H_MAGIC, 8, HEADER_MAGIC) == 0 && get32(head, H_VERSION) == VERSION &&
           get32(head, H_CHECKSUM) == checksum(salt, 0, head, 0, H_CHECKSUM) &&
           sound_page_size(get32(head, H_PAGE_SIZE)) &&
           head.compare(C_MAGIC, 8, COMMIT_MAGIC) == 0 && get32(head, C_SALT) == salt &&
           get32(head, C_CHECKSUM) == checksum(salt, 0, head, C_MAGIC, C_CHECKSUM - C_MAGIC);
}

// True when the log is not of this format (another build's, or not a log
// at all): writers are refused, nothing is copied or cut.
inline bool unknown(const std::string &log) {
    using namespace wal_log;
    if (log.size() < WAL_HEADER_SIZE) return false;
    if (log.compare(H_MAGIC, 8, HEADER_MAGIC) != 0)
        return log.find_first_not_of('\0') < WAL_HEADER_SIZE;
    return get32(log, H_VERSION) != VERSION;
}

// Judges `log` beside the database image `db`, whose file is `dev`/`ino`.
inline verdict judge(const std::string &db, uint64_t dev, uint64_t ino, const std::string &log) {
    using namespace wal_log;
    verdict v;
    if (!committed(log) || get64(log, H_DB_DEV) != dev || get64(log, H_DB_INO) != ino) return v;
    v.retired = true;
    const uint32_t ps = get32(log, H_PAGE_SIZE);
    const uint32_t salt = get32(log, H_SALT);
    const uint32_t frames = get32(log, C_FRAME_COUNT);
    const uint32_t pages = get32(log, C_PAGE_COUNT);
    const uint64_t base_size = get64(log, H_BASE_SIZE);
    if (frame_at(ps, frames) > log.size()) return v;
    std::set<uint32_t> seen;
    uint32_t last = 0;
    for (uint32_t i = 0; i < frames; i++) {
        const size_t f = frame_at(ps, i);
        const uint32_t page = get32(log, f + F_PAGE_NO);
        if (page >= pages || get32(log, f + F_CHECKSUM) != checksum(salt, page, log, f + 8, ps) ||
            !seen.insert(page).second)
            return v;
        last = std::max(last, page);
    }
    // The run's page count reaches no further than its frames and the database,
    // and no frame lies frame_count or more pages past the database's old end.
    const uint64_t reach = frames > 0 ? uint64_t{last} + 1 : 0;
    if (pages > std::max<uint64_t>(base_size / ps, reach)) return v;
    if (frames > 0 && uint64_t{last} >= base_size / ps + frames) return v;
    if (db.size() < base_size) return v;
    // The first two pages as the run began (past the file's old end, zeros or
    // the frame's bytes), or as it leaves them; but one of them, which has a
    // frame, may be torn: some 512-byte sector of the file within it that is
    // not all zeros is as the frame has it.
    int torn = 0;
    for (uint32_t i = 0; i < 2; i++) {
        const size_t at = size_t{i} * ps;
        const std::string page = db.size() > at ? db.substr(at, ps) : "";
        const size_t old = base_size > at ? std::min<uint64_t>(base_size - at, ps) : 0;
        std::string frame;
        for (uint32_t k = 0; k < frames; k++)
            if (get32(log, frame_at(ps, k) + F_PAGE_NO) == i)
                frame = log.substr(frame_at(ps, k) + 8, ps);
        bool as_before = page_hash(page.substr(0, old), ps, 0) == get64(log, H_BASE_HEAD + 8 * i);
        for (size_t k = old; k < page.size(); k++)
            as_before = as_before && (page[k] == 0 || (!frame.empty() && page[k] == frame[k]));
        if (as_before) continue;
        if (frame.empty()) return v;
        if (page == frame) continue;
        bool sector = false;
        for (size_t s = (at + 511) / 512 * 512; s + 512 <= at + page.size(); s += 512)
            sector = sector || (page.compare(s - at, 512, frame, s - at, 512) == 0 &&
                                page.find_first_not_of('\0', s - at) < s - at + 512);
        if (++torn == 2 || !sector) return v;
    }
    v.copied = true;
    v.new_size = std::max<uint64_t>(db.size(), uint64_t{pages} * ps);
    return v;
}

// The database `db` after the copy of the run in `log` that `v` judged copied.
inline std::string apply(const std::string &db, const std::string &log, const verdict &v) {
    using namespace wal_log;
    std::string out = db;
    out.resize(v.new_size, '\0');
    const uint32_t ps = get32(log, H_PAGE_SIZE);
    for (uint32_t i = 0, n = get32(log, C_FRAME_COUNT); i < n; i++) {
        const size_t f = frame_at(ps, i);
        out.replace(size_t{get32(log, f + F_PAGE_NO)} * ps, ps, log, f + 8, ps);
    }
    return out;
}

}  // namespace wal_model

#endif
