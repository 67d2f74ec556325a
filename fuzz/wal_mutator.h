// The mutator of the log fuzz target. Random bytes never get past the log's
// checksums, so most mutations change one field of the log (a header or
// commit record field, a frame's page number or image, the order or number
// of frames) to a value near the edges of what the checks accept, and then
// reseal every checksum by the rule of mpool/wal.h; an eighth keep the old
// checksums, to test that they are checked. Now and then the database image
// changes instead, its first pages rehashed into the header half the time.
#ifndef ZELKOV_FUZZ_WAL_MUTATOR_H
#define ZELKOV_FUZZ_WAL_MUTATOR_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "fuzz/wal_log.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

namespace wal_mutator {

using rng_t = std::minstd_rand;

inline uint64_t below(rng_t &rng, uint64_t n) { return n == 0 ? 0 : rng() % n; }

// A value for a field that holds `now`: an edge, a neighbour, or a size of
// the database (`db_pages` pages of `db_size` bytes).
inline uint64_t field_value(rng_t &rng, uint64_t now, uint64_t db_pages, uint64_t db_size) {
    const uint64_t values[] = {
        0,           1,           now - 1,  now + 1,      now * 2, now / 2,
        0xffffffffu, 0x80000000u, db_pages, db_pages + 1, db_size, (uint64_t{rng()} << 32) | rng()};
    return values[below(rng, sizeof values / sizeof values[0])];
}

// libFuzzer's own mutation of `s`, which may grow to `room` bytes.
inline void mutate_bytes(std::string &s, size_t room) {
    room = std::max(room, s.size());
    if (room == 0) return;
    const size_t old = s.size();
    s.resize(room);
    s.resize(LLVMFuzzerMutate(reinterpret_cast<uint8_t *>(s.data()), old, room));
}

// Changes one field of the header or the commit record.
inline void mutate_record(rng_t &rng, std::string &log, uint64_t db_pages, uint64_t db_size) {
    using namespace wal_log;
    struct field {
        size_t at;
        int bytes;
    };
    static constexpr field fields[] = {
        {H_VERSION, 4},       {H_PAGE_SIZE, 4}, {H_SALT, 4},        {H_FLAGS, 4},
        {H_DB_DEV, 8},        {H_DB_INO, 8},    {H_BASE_SIZE, 8},   {H_BASE_HEAD, 8},
        {H_BASE_HEAD + 8, 8}, {C_SALT, 4},      {C_FRAME_COUNT, 4}, {C_PAGE_COUNT, 4},
        {H_MAGIC + 7, 1},     {C_MAGIC + 7, 1},
    };
    const field f = fields[below(rng, sizeof fields / sizeof fields[0])];
    put(log, f.at, field_value(rng, get(log, f.at, f.bytes), db_pages, db_size), f.bytes);
}

// Changes one frame, or which frames the log holds; `n` frames of `ps`
// bytes are whole in it.
inline void mutate_frames(rng_t &rng, std::string &log, uint32_t ps, uint64_t n,
                          uint64_t db_pages) {
    using namespace wal_log;
    const size_t frame = WAL_FRAME_HEADER + ps;
    const size_t a = frame_at(ps, below(rng, n)), b = frame_at(ps, below(rng, n));
    switch (below(rng, 6)) {
        case 0: {  // a page number: another frame's, one past the run, the first pages, any
            const uint64_t to[] = {get32(log, b + F_PAGE_NO),
                                   get32(log, C_PAGE_COUNT),
                                   db_pages,
                                   below(rng, 2),
                                   get32(log, a + F_PAGE_NO) + 1,
                                   rng()};
            put32(log, a + F_PAGE_NO, static_cast<uint32_t>(to[below(rng, 6)]));
            break;
        }
        case 1:  // a few bytes of an image
            for (uint64_t i = 0, k = 1 + below(rng, 4); i < k; i++)
                log[a + 8 + below(rng, ps)] = static_cast<char>(rng());
            break;
        case 2: {  // two frames swap places
            std::string t = log.substr(a, frame);
            log.replace(a, frame, log, b, frame);
            log.replace(b, frame, t);
            break;
        }
        case 3:  // one frame over another
            log.replace(b, frame, log.substr(a, frame));
            break;
        case 4:  // a frame more, the copy of one, counted or not
            log.resize(frame_at(ps, n));
            log += log.substr(a, frame);
            if (rng() & 1) put32(log, C_FRAME_COUNT, get32(log, C_FRAME_COUNT) + 1);
            break;
        default:  // the log cut short anywhere
            log.resize(below(rng, log.size()));
            break;
    }
}

// The body of LLVMFuzzerCustomMutator.
inline size_t mutate(uint8_t *data, size_t size, size_t max_size, unsigned int seed) {
    using namespace wal_log;
    rng_t rng(seed);
    input in = split(data, size);
    const uint32_t ps = get32(in.log, H_PAGE_SIZE);
    // The database's page size, in either byte order.
    uint32_t db_ps = get32(in.db, 8);
    if (!sound_page_size(db_ps)) db_ps = __builtin_bswap32(db_ps);
    if (!sound_page_size(db_ps)) db_ps = 512;
    const uint64_t db_pages = in.db.size() / db_ps;
    const uint64_t frames = whole_frames(in.log);
    const size_t room = max_size > 4 ? max_size - 4 : 0;
    bool seal = below(rng, 8) != 0;
    switch (below(rng, 8)) {
        case 0:
        case 1:
            if (in.log.size() >= C_END) {
                mutate_record(rng, in.log, db_pages, in.db.size());
                break;
            }
            [[fallthrough]];
        case 2:
        case 3:
        case 4:
            if (frames > 0) {
                mutate_frames(rng, in.log, ps, frames, db_pages);
                break;
            }
            [[fallthrough]];
        case 5:
        case 6: mutate_bytes(in.log, room > in.db.size() ? room - in.db.size() : 0); break;
        default:
            mutate_bytes(in.db, room > in.log.size() ? room - in.log.size() : 0);
            if (sound_page_size(ps) && (rng() & 1))
                for (uint32_t i = 0; i < 2; i++)
                    put64(in.log, H_BASE_HEAD + 8 * i, page_hash(in.db, ps, i));
            else
                seal = false;
            break;
    }
    if (seal) reseal(in.log);
    std::string out = join(in);
    out.resize(std::min(out.size(), max_size));
    std::memcpy(data, out.data(), out.size());
    return out.size();
}

}  // namespace wal_mutator

#endif
