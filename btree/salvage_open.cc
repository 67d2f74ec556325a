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

// Bytes at the start of the file whose pages vote on the layout: pages enough
// of every size to outvote chance. They are read only when the meta record
// does not check out, VOTE_WINDOW bytes at a time; a sound record is judged
// from the first META_CHECK_BYTES, which hold the root's number under any
// page size.
constexpr size_t LAYOUT_SAMPLE_BYTES = 4u << 20;
constexpr size_t VOTE_WINDOW = 64u << 10;
constexpr size_t META_CHECK_BYTES = MAX_PAGE_SIZE + 4;
constexpr uint32_t PAGE_SIZES = (MAX_PAGE_SIZE - MIN_PAGE_SIZE) / 2 + 1;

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

int order_of(bool swapped) {
    const int host = host_byte_order();
    return !swapped ? host : BYTE_ORDER_LITTLE + BYTE_ORDER_BIG - host;
}

// Opens `path` read-only; it must be a regular file. The descriptor, with
// the file's size in *file_size, or -1 with errno (EISDIR for a directory,
// EINVAL for anything else that is no regular file).
int open_regular(file_ops *ops, const char *path, uint64_t *file_size) {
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
        return fd;
    }
    const int saved = errno;
    ops->close(ops, fd);
    errno = saved;
    return -1;
}

// Reads up to `want` bytes at `offset` of `fd` into `buf`, fewer only where
// the file ends. The count, or -1 with errno.
int64_t read_at(file_ops *ops, int fd, uint8_t *buf, size_t want, uint64_t offset) {
    size_t n = 0;
    while (n < want) {
        const ssize_t got = ops->pread(ops, fd, buf + n, want - n, static_cast<off_t>(offset + n));
        if (got < 0) return -1;
        if (got == 0) break;
        n += static_cast<size_t>(got);
    }
    return static_cast<int64_t>(n);
}

// Reads the file's size and its first bytes, up to META_CHECK_BYTES, into
// `sample` (*n of them). 0, or -1 with errno.
int read_head(file_ops *ops, const char *path, byte_buffer *sample, size_t *n,
              uint64_t *file_size) {
    const int fd = open_regular(ops, path, file_size);
    if (fd < 0) return -1;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(*file_size, META_CHECK_BYTES));
    int rc = sample->reserve(want == 0 ? 1 : want) ? 0 : -1;
    const int64_t got = rc == 0 ? read_at(ops, fd, sample->data, want, 0) : -1;
    if (got < 0) rc = -1;
    *n = got < 0 ? 0 : static_cast<size_t>(got);
    const int saved = errno;
    ops->close(ops, fd);
    errno = saved;
    return rc;
}

// Pages of `size` bytes after page 0 whose whole page lies in a file of
// `file_size` bytes and whose header lies in its first `n` bytes.
uint32_t pages_examined(uint32_t size, uint64_t file_size, uint64_t n) {
    const uint64_t in_file = file_size / size == 0 ? 0 : file_size / size - 1;
    const uint64_t in_sample = n < 4 ? 0 : (n - 4) / size;
    return static_cast<uint32_t>(std::min(in_file, in_sample));
}

// Tries every accepted page size in both byte orders over the first
// LAYOUT_SAMPLE_BYTES of `fd`, a file of `file_size` bytes: the whole pages
// after page 0 whose header lies in them. *best gets the best-supported
// layout; agreeing 0 when under none do most pages carry their own number.
// 0, or -1 with errno.
int vote_layout(file_ops *ops, int fd, uint64_t file_size, layout_vote *best) {
    const uint64_t want = std::min<uint64_t>(file_size, LAYOUT_SAMPLE_BYTES);
    // agree[2 * i + swapped]: the pages of the i-th size that carry their number.
    auto *agree = static_cast<uint32_t *>(std::calloc(2 * PAGE_SIZES, sizeof(uint32_t)));
    byte_buffer window;
    if (agree == nullptr || !window.reserve(VOTE_WINDOW + 4)) {
        std::free(agree);
        return errno = ENOMEM, -1;
    }
    uint64_t n = 0;  // bytes of the sample read
    for (uint64_t off = 0; off < want; off += VOTE_WINDOW) {
        // Each window reads 4 bytes into the next, for a header across the seam.
        const size_t asked = static_cast<size_t>(std::min<uint64_t>(want - off, VOTE_WINDOW + 4));
        const int64_t got = read_at(ops, fd, window.data, asked, off);
        if (got < 0) {
            std::free(agree);
            return -1;
        }
        n = off + static_cast<uint64_t>(got);
        for (uint32_t i = 0; i < PAGE_SIZES; i++) {
            const uint32_t size = MIN_PAGE_SIZE + 2 * i;
            const uint64_t last = pages_examined(size, file_size, n);
            for (uint64_t no = std::max<uint64_t>(1, (off + size - 1) / size);
                 no <= last && no * size < off + VOTE_WINDOW; no++) {
                const uint32_t v = load32(window.data + (no * size - off));
                agree[2 * i] += v == no;
                agree[2 * i + 1] += __builtin_bswap32(v) == no;
            }
        }
        if (static_cast<size_t>(got) < asked) break;
    }
    *best = layout_vote{0, false, 0, 0};
    for (uint32_t i = 0; i < PAGE_SIZES; i++) {
        const uint32_t size = MIN_PAGE_SIZE + 2 * i;
        const uint32_t examined = pages_examined(size, file_size, n);
        const layout_vote host{size, false, agree[2 * i], examined};
        const layout_vote other{size, true, agree[2 * i + 1], examined};
        if (better(host, *best)) *best = host;
        if (better(other, *best)) *best = other;
    }
    std::free(agree);
    return 0;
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
    if (read_head(ops, path, &sample, &n, &file_size) != 0) return nullptr;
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
    layout_vote vote{};
    if (!checks_out) {
        const int fd = open_regular(ops, path, &file_size);
        if (fd < 0) return nullptr;
        const int rc = vote_layout(ops, fd, file_size, &vote);
        const int saved = errno;
        ops->close(ops, fd);
        if (rc != 0) return errno = saved, nullptr;
    }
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
