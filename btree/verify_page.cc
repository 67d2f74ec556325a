// Pages as the verifier reads and reports them: its problem lines, its page
// copies, what is wrong with a page the pool refused, in words, and the
// judgement of the meta record and the file's size.
#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "btree/verify_int.h"

void describe_page_fault(const page_check &c, uint32_t page_size, char *why, size_t n) {
    const auto wide = static_cast<unsigned long long>(c.value);
    switch (c.fault) {
        case page_fault::none: std::snprintf(why, n, "no fault"); return;
        case page_fault::unknown_kind:
            std::snprintf(why, n, "flags 0x%x name no page kind", static_cast<unsigned>(c.value));
            return;
        case page_fault::bad_bounds:
            std::snprintf(why, n, "free_lower %u and free_upper %u out of order (page size %u)",
                          c.lower, c.upper, page_size);
            return;
        case page_fault::off_grid:
            std::snprintf(why, n, "free_upper %u is off the 4-byte grid of the entry area",
                          c.upper);
            return;
        case page_fault::slot_outside:
            std::snprintf(why, n, "slot %u points to %u, outside the entry area %u..%u", c.slot,
                          c.offset, c.upper, page_size);
            return;
        case page_fault::slot_repeated:
            std::snprintf(why, n, "slot %u names the entry at %u, as an earlier slot does", c.slot,
                          c.offset);
            return;
        case page_fault::unnamed_entry:
            std::snprintf(why, n, "no slot names an entry at %u: the entry area is not packed",
                          c.offset);
            return;
        case page_fault::entry_cut:
            std::snprintf(why, n, "the entry at %u runs past the page end", c.offset);
            return;
        case page_fault::big_key_size:
            std::snprintf(why, n, "the entry at %u has a big key of %llu bytes on the page, not 8",
                          c.offset, wide);
            return;
        case page_fault::big_data_size:
            std::snprintf(why, n, "the entry at %u has big data of %llu bytes on the page, not 8",
                          c.offset, wide);
            return;
        case page_fault::entry_too_long:
            std::snprintf(why, n, "the entry at %u of %llu bytes runs past the page end", c.offset,
                          wide);
            return;
        case page_fault::slot_inside:
            std::snprintf(why, n, "slot %u points inside another entry", c.slot);
            return;
    }
    std::snprintf(why, n, "fault %u", static_cast<unsigned>(c.fault));
}

bool diagnose_raw_page(const uint8_t *raw, uint32_t page_no, uint32_t page_size, bool swapped,
                       char *why, size_t n) {
    const uint32_t stored =
        swapped ? __builtin_bswap32(load32(raw + PH_PAGE_NO)) : load32(raw + PH_PAGE_NO);
    if (stored != page_no) {
        std::snprintf(why, n, "it says it is page %u", stored);
        return true;
    }
    const page_check c = check_page(raw, page_size, swapped ? CHECK_FILE_ORDER : 0);
    if (c.fault == page_fault::none) return false;
    describe_page_fault(c, page_size, why, n);
    return true;
}

// ---- The verifier's reports and page copies ----

void verifier::problem(uint32_t page_no, const char *fmt, ...) {
    st_.problems++;
    if (cb_ == nullptr || cb_->problem == nullptr) return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    cb_->problem(cb_->arg, page_no, text);
}

// Copies page `page_no` into `dst`. False when the page cannot be had: then
// the page is reported as damaged, or the pass failed.
bool verifier::load(uint32_t page_no, uint8_t *dst) {
    const int copied = pass_.copy_page(page_no, dst);
    if (copied > 0) report_unreadable(page_no);
    return copied == 0;
}

// load without reports, for pages that no structure claims.
bool verifier::load_quietly(uint32_t page_no, uint8_t *dst) {
    return pass_.copy_page(page_no, dst) == 0;
}

// Reports a page the pool refused as damaged.
void verifier::report_unreadable(uint32_t page_no) {
    char why[240];
    if (explain_refusal(page_no, why, sizeof why)) problem(page_no, "%s", why);
}

// What is wrong with page `page_no`, which the pool refused, judged from its
// bytes as the file holds them: one line in `why`. False when the pass
// failed reading them.
bool verifier::explain_refusal(uint32_t page_no, char *why, size_t n) {
    btree_state *t = pass_.t;
    const uint32_t page_size = pass_.page_size;
    if (!scratch_.reserve(page_size)) {
        pass_.fail(errno);
        return false;
    }
    file_ops *ops = t->fops != nullptr ? t->fops : posix_file_ops();
    const ssize_t got = ops->pread(ops, t->fd, scratch_.data, page_size,
                                   static_cast<off_t>(page_no) * static_cast<off_t>(page_size));
    if (got < 0) {
        pass_.fail(errno);
        return false;
    }
    if (static_cast<size_t>(got) < page_size) {
        std::snprintf(why, n, "cannot be read: the file ends inside the page");
        return true;
    }
    char fault[200];
    if (!diagnose_raw_page(scratch_.data, page_no, page_size, (t->flags & TREE_NEEDSWAP) != 0,
                           fault, sizeof fault))
        std::snprintf(fault, sizeof fault, "refused on reading");
    std::snprintf(why, n, "damaged page: %s", fault);
    return true;
}

namespace {

// Writes one line into `why` (when given) and returns `result`.
int say(int result, char *why, size_t why_size, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
int say(int result, char *why, size_t why_size, const char *fmt, ...) {
    if (why == nullptr || why_size == 0) return result;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(why, why_size, fmt, ap);
    va_end(ap);
    return result;
}

}  // namespace

int btree_verify_meta(const uint8_t *record, uint64_t file_size, char *why, size_t why_size,
                      int *byte_order) {
    if (why != nullptr && why_size != 0) why[0] = '\0';
    // The open makes an empty tree in memory over an empty file.
    if (file_size == 0) {
        if (byte_order != nullptr) *byte_order = host_byte_order();
        return VERIFY_META_SOUND;
    }
    if (file_size < META_SIZE)
        return say(VERIFY_META_REFUSED, why, why_size,
                   "the file has %llu bytes, fewer than the %u of the meta record",
                   static_cast<unsigned long long>(file_size), META_SIZE);
    bool swap = false;
    if (load32(record + META_MAGIC_OFF) != META_MAGIC) {
        if (__builtin_bswap32(load32(record + META_MAGIC_OFF)) != META_MAGIC)
            return say(VERIFY_META_REFUSED, why, why_size,
                       "bytes %02x %02x %02x %02x are not the magic number of a database file",
                       record[0], record[1], record[2], record[3]);
        swap = true;
    }
    auto field = [&](unsigned off) {
        uint32_t v = load32(record + off);
        return swap ? __builtin_bswap32(v) : v;
    };
    const uint32_t version = field(META_VERSION_OFF), page_size = field(META_PAGE_SIZE_OFF),
                   flags = field(META_FLAGS_OFF);
    if (version != META_VERSION)
        return say(VERIFY_META_REFUSED, why, why_size, "format version %u, not %u", version,
                   META_VERSION);
    if (page_size < MIN_PAGE_SIZE || page_size > MAX_PAGE_SIZE || (page_size & 1u))
        return say(VERIFY_META_REFUSED, why, why_size,
                   "page size %u is not an even number from %u to %u", page_size, MIN_PAGE_SIZE,
                   MAX_PAGE_SIZE);
    if (flags & ~META_FLAGS_MASK)
        return say(VERIFY_META_REFUSED, why, why_size, "meta flags 0x%x carry bits outside 0x%x",
                   flags, META_FLAGS_MASK);
    if (byte_order != nullptr) {
        const int host = host_byte_order();
        *byte_order = !swap ? host : host == BYTE_ORDER_LITTLE ? BYTE_ORDER_BIG : BYTE_ORDER_LITTLE;
    }
    // A record without a whole page behind it: the open makes fresh pages 0
    // and 1, an empty tree, as for an empty file.
    if (file_size < page_size) return VERIFY_META_SOUND;
    if (file_size / page_size < 2)
        return say(VERIFY_META_DAMAGED, why, why_size,
                   "the file has %llu bytes, fewer than the two %u-byte pages of meta and root",
                   static_cast<unsigned long long>(file_size), page_size);
    if (file_size % page_size != 0)
        return say(VERIFY_META_DAMAGED, why, why_size,
                   "the file has %llu bytes: %llu bytes after the last whole %u-byte page",
                   static_cast<unsigned long long>(file_size),
                   static_cast<unsigned long long>(file_size % page_size), page_size);
    return VERIFY_META_SOUND;
}
