// The open of a file to salvage: the meta record's page size and byte order
// when it checks out, else those that the pages' own numbers agree on.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "btree/btree_int.h"
#include "btree/byte_buffer.h"
#include "btree/salvage.h"
#include "btree/verify.h"

namespace {

// Bytes at the start of the file that the pages are read from: pages enough
// of every size to outvote chance. Read only when the meta record does not
// check out; a sound record is judged from the first page and the root's
// number, which the first META_CHECK_BYTES hold under any page size.
constexpr size_t LAYOUT_SAMPLE_BYTES = 4u << 20;
constexpr size_t META_CHECK_BYTES = MAX_PAGE_SIZE + 4;

// A page size and byte order, and how many of the pages looked at carry
// their own number under it.
struct layout_vote {
    uint32_t page_size;
    bool swapped;
    uint32_t agreeing;
    uint32_t examined;
};

// True when `a` is the better-supported layout: most of its pages agree (so
// that a number met by chance elects nothing), and more of them than of `b`,
// or as many of fewer pages looked at.
bool better(const layout_vote &a, const layout_vote &b) {
    if (2 * uint64_t{a.agreeing} <= a.examined) return false;
    return a.agreeing > b.agreeing || (a.agreeing == b.agreeing && a.examined < b.examined);
}

// Tries every accepted page size in both byte orders over `sample`, the
// first `n` bytes of a file of `file_size` bytes: the whole pages after page
// 0 whose header lies in the sample. The best-supported layout; agreeing 0
// when under none do most pages carry their own number.
layout_vote vote_layout(const uint8_t *sample, size_t n, uint64_t file_size) {
    layout_vote best{0, false, 0, 0};
    for (uint32_t size = MIN_PAGE_SIZE; size <= MAX_PAGE_SIZE; size += 2) {
        layout_vote host{size, false, 0, 0}, other{size, true, 0, 0};
        for (uint64_t no = 1; (no + 1) * size <= file_size && no * size + 4 <= n; no++) {
            const uint32_t v = load32(sample + no * size);
            host.agreeing += v == no;
            other.agreeing += __builtin_bswap32(v) == no;
            host.examined++;
        }
        other.examined = host.examined;
        if (better(host, best)) best = host;
        if (better(other, best)) best = other;
    }
    return best;
}

int order_of(bool swapped) {
    const int host = host_byte_order();
    return !swapped ? host : BYTE_ORDER_LITTLE + BYTE_ORDER_BIG - host;
}

// Reads what the open of `path` needs to decide: the file's size and its
// first bytes, up to `limit`, into `sample` (*n of them). 0, or -1 with errno.
int read_sample(file_ops *ops, const char *path, size_t limit, byte_buffer *sample, size_t *n,
                uint64_t *file_size) {
    // A FIFO is opened without waiting for a writer, and refused as what
    // is no regular file.
    const int fd = ops->open(ops, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
    if (fd < 0) return -1;
    struct stat st;
    int rc = ops->fstat(ops, fd, &st);
    if (rc == 0 && !S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        rc = -1;
    }
    if (rc == 0) {
        *file_size = static_cast<uint64_t>(st.st_size);
        const size_t want = static_cast<size_t>(std::min<uint64_t>(*file_size, limit));
        *n = 0;
        if (!sample->reserve(want == 0 ? 1 : want)) rc = -1;
        while (rc == 0 && *n < want) {
            const ssize_t got =
                ops->pread(ops, fd, sample->data + *n, want - *n, static_cast<off_t>(*n));
            if (got < 0) rc = -1;
            if (got <= 0) break;
            *n += static_cast<size_t>(got);
        }
    }
    const int saved = errno;
    ops->close(ops, fd);
    errno = saved;
    return rc;
}

}  // namespace

db_handle *btree_salvage_open(const char *path, const btree_params *params,
                              salvage_layout *layout) {
    btree_params p{};
    if (params != nullptr) p = *params;
    file_ops *ops = p.fops != nullptr ? p.fops : posix_file_ops();
    byte_buffer sample;
    size_t n = 0;
    uint64_t file_size = 0;
    if (read_sample(ops, path, META_CHECK_BYTES, &sample, &n, &file_size) != 0) return nullptr;
    *layout = salvage_layout{};

    uint8_t record[META_SIZE] = {};
    std::copy_n(sample.data, std::min<size_t>(n, META_SIZE), record);
    int meta_order = 0;
    const bool meta_read =
        btree_verify_meta(record, file_size, nullptr, 0, &meta_order) != VERIFY_META_REFUSED;
    const bool meta_swapped = meta_order != host_byte_order();
    const uint32_t meta_size = meta_swapped ? __builtin_bswap32(load32(record + META_PAGE_SIZE_OFF))
                                            : load32(record + META_PAGE_SIZE_OFF);
    // The record checks out when the root stands where it says, or there is
    // no root to hold it against.
    bool checks_out = meta_read;
    if (checks_out && uint64_t{meta_size} + 4 <= n) {
        const uint32_t root_no = load32(sample.data + meta_size);
        checks_out = (meta_swapped ? __builtin_bswap32(root_no) : root_no) == ROOT_PGNO;
    }
    if (!checks_out && n < file_size &&
        read_sample(ops, path, LAYOUT_SAMPLE_BYTES, &sample, &n, &file_size) != 0)
        return nullptr;
    const layout_vote vote = checks_out ? layout_vote{} : vote_layout(sample.data, n, file_size);
    const bool meta_agrees =
        meta_read && vote.page_size == meta_size && vote.swapped == meta_swapped;
    if (vote.agreeing == 0 || meta_agrees) {
        if (!meta_read) return errno = EINVAL, nullptr;
        return access_open(path, O_RDONLY, 0, ACCESS_BTREE, &p);
    }
    *layout = salvage_layout{true, vote.page_size, order_of(vote.swapped), vote.agreeing};
    p.flags |= PARAM_LAYOUT_GIVEN;
    p.page_size = vote.page_size;
    p.byte_order = layout->byte_order;
    return access_open(path, O_RDONLY, 0, ACCESS_BTREE, &p);
}
