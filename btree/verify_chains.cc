// The verifier beyond the tree's pages: the overflow chains entries refer
// to, the marks each chain must carry, the free list, whole preserved chains
// nothing refers to, and the pages in no structure.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "btree/verify_int.h"

// Turns the owner bits of a claim byte into the phrase that problem messages use. A chain head and
// a later chain page read the same, and so do a finished orphaned chain and one still being
// followed. OWN_NONE, or any owner value not listed, gives "nothing".
const char *owner_name(uint8_t claim) {
    switch (claim & OWN_MASK) {
        case OWN_TREE: return "the tree";
        case OWN_CHAIN_HEAD:
        case OWN_CHAIN: return "another overflow chain";
        case OWN_FREE: return "the free list";
        case OWN_ORPHAN:
        case OWN_PENDING: return "an orphaned preserved chain";
        case OWN_META: return "the meta page";
    }
    return "nothing";
}

// ---- Overflow chains ----

// Checks the reference in entry `index` of page `from`: the first time a
// chain is named it is walked and claimed; later references are held against
// it. Returns the item when `want` and it can be read (into `buf`).
item_value verifier::chain_ref(uint32_t from, unsigned index, const uint8_t *ref, chain_role role,
                               bool want, byte_buffer *buf) {
    // The messages give 2..page_count-1 as the only pages a chain may start on. Each check below
    // reports against the referring page and gives up on the item without touching the chain.
    const uint32_t first = oref_first_page(ref), total = oref_total_size(ref);
    const char *what = role == chain_role::leaf_data ? "data" : "key";
    if (first <= ROOT_PGNO || first >= pass_.page_count) {
        problem(from, "entry %u: its %s chain starts at page %u, outside 2..%u", index, what, first,
                pass_.page_count - 1);
        return UNKNOWN_ITEM;
    }
    if (total == 0) {
        problem(from, "entry %u: its %s chain at page %u holds 0 bytes", index, what, first);
        return UNKNOWN_ITEM;
    }
    // Rounds up and is done in 64 bits so a total near 2^32 cannot wrap. For example, with a
    // payload of 1000 bytes, 2500 bytes need (2500 + 999) / 1000 = 3 pages.
    const uint64_t pages = (uint64_t{total} + pass_.payload - 1) / pass_.payload;
    // A chain cannot use more pages than exist outside the meta and root pages. This rejects an
    // absurd size before any page is read.
    if (pages > pass_.page_count - 2) {
        problem(from, "entry %u: its %s chain of %u bytes needs %llu pages, more than the file has",
                index, what, total, static_cast<unsigned long long>(pages));
        return UNKNOWN_ITEM;
    }
    // These bits record what kind of entry named the chain. They are ORed into the head's claim so
    // check_chain_marks can judge the chain's PG_PRESERVE mark once every reference is known.
    uint8_t bits = role == chain_role::separator   ? REF_SEPARATOR
                   : role == chain_role::leaf_data ? (REF_LEAF | REF_DATA)
                                                   : REF_LEAF;
    const uint8_t claim = pass_.claims[first];
    // This is the first reference to the chain. The head is claimed before walking, so a chain
    // that loops back to its own head is caught by the claim check in walk_chain.
    if ((claim & OWN_MASK) == OWN_NONE) {
        pass_.claims[first] = OWN_CHAIN_HEAD | bits;
        return walk_chain(from, index, first, total, static_cast<uint32_t>(pages), want, buf);
    }
    // The head is already owned by a tree page, the free list, or the middle of another chain. It
    // cannot be shared, so the reference is dropped.
    if ((claim & OWN_MASK) != OWN_CHAIN_HEAD) {
        problem(from, "entry %u: its %s chain starts at page %u, which is part of %s", index, what,
                first, owner_name(claim));
        return UNKNOWN_ITEM;
    }
    // Any number of separators may share a chain, but two leaf entries may not. The problem is
    // reported and the bits are still merged.
    if (role != chain_role::separator && (claim & REF_LEAF))
        problem(first, "chain named by a second leaf entry: page %u entry %u", from, index);
    pass_.claims[first] = static_cast<uint8_t>(claim | bits);
    uint32_t size = 0;
    // Only preserved chains have their size kept in preserved_sizes_, so only they are held to the
    // size seen first.
    if ((claim & CHAIN_PRESERVED) && preserved_sizes_.lookup(first, &size) && size != total) {
        problem(from, "entry %u: names the chain at page %u with %u bytes, another entry with %u",
                index, first, total, size);
        return UNKNOWN_ITEM;
    }
    // A broken chain was reported when it was walked and holds no whole item. Otherwise the pages
    // are read again quietly.
    if ((claim & CHAIN_BROKEN) || !want) return UNKNOWN_ITEM;
    return read_chain(ref, buf);
}

// Walks and claims a chain first named by entry `index` of page `from`
// (its first page already claimed).
item_value verifier::walk_chain(uint32_t from, unsigned index, uint32_t first, uint32_t total,
                                uint32_t pages, bool want, byte_buffer *buf) {
    // buf is sized for the whole item up front, so each page's share can be copied at its own
    // offset. A refused allocation fails the whole pass with errno.
    if (want && !buf->reserve(total)) {
        pass_.fail(errno);
        return UNKNOWN_ITEM;
    }
    if (!scratch_.reserve(pass_.page_size)) {
        pass_.fail(errno);
        return UNKNOWN_ITEM;
    }
    uint8_t *pg = scratch_.data;
    // prev starts at the referring page. It is the page that problems about a bad link are
    // reported against.
    uint32_t page_no = first, prev = from;
    bool broken = false;
    // Page 0 was claimed by chain_ref. Every later page must still be unclaimed, so a cycle or a
    // page shared with another structure stops the walk at the first page seen twice.
    for (uint32_t k = 0; k < pages; k++) {
        if (k > 0) {
            if (page_no <= ROOT_PGNO || page_no >= pass_.page_count) {
                problem(prev, "next_page %u of the chain at page %u leads outside 2..%u", page_no,
                        first, pass_.page_count - 1);
                broken = true;
                break;
            }
            const uint8_t claim = pass_.claims[page_no];
            if (claim != OWN_NONE) {
                problem(page_no,
                        "page %u of the chain at page %u (of page %u entry %u), but already part "
                        "of %s",
                        k + 1, first, from, index, owner_name(claim));
                broken = true;
                break;
            }
            pass_.claims[page_no] = OWN_CHAIN;
        }
        pass_.settle(1);
        // A page load refuses ends the walk as broken.
        if (!load(page_no, pg)) {
            broken = true;
            break;
        }
        const uint32_t flags = pg_flags(pg);
        // The page's type must be overflow. The only other flag allowed is PG_PRESERVE.
        if ((flags & PG_TYPE_MASK) != PG_OVERFLOW || (flags & ~(PG_TYPE_MASK | PG_PRESERVE))) {
            problem(page_no, "page %u of the chain at page %u has flags 0x%x: not an overflow page",
                    k + 1, first, flags);
            broken = true;
            break;
        }
        if (pg_page_no(pg) != page_no) problem(page_no, "it says it is page %u", pg_page_no(pg));
        // PG_PRESERVE on the first page marks the chain and saves its total for later references
        // to match. On a later page it is only reported.
        if (flags & PG_PRESERVE) {
            if (k == 0) {
                pass_.claims[first] |= CHAIN_PRESERVED;
                if (!preserved_sizes_.set(first, total)) {
                    pass_.fail(errno);
                    return UNKNOWN_ITEM;
                }
            } else {
                problem(page_no, "page %u of the chain at page %u carries PG_PRESERVE", k + 1,
                        first);
            }
        }
        // Overflow pages link only forward. The other header fields must be zero.
        if (pg_prev(pg) != 0 || load16(pg + PH_FREE_LOWER) != 0 || load16(pg + PH_FREE_UPPER) != 0)
            problem(page_no,
                    "overflow page with prev_page %u, free_lower %u, free_upper %u, all not 0",
                    pg_prev(pg), load16(pg + PH_FREE_LOWER), load16(pg + PH_FREE_UPPER));
        st_.overflow_pages++;
        if (want) {
            // Each page supplies at most one payload of the item. With a payload of 1000 and a
            // total of 2500, page k=2 copies 500 bytes at offset 2000.
            uint32_t at = k * pass_.payload, n = std::min(pass_.payload, total - at);
            std::memcpy(buf->data + at, pg + PAGE_HEADER_SIZE, n);
        }
        const uint32_t next = pg_next(pg);
        // A stray next_page on the last page is reported, but the item is complete and still
        // returned. A chain that ends early breaks it.
        if (k + 1 == pages && next != 0)
            problem(page_no,
                    "next_page %u on the last page of the chain at page %u (%u bytes in %u pages)",
                    next, first, total, pages);
        if (k + 1 < pages && next == 0) {
            problem(page_no, "the chain at page %u (%u bytes) ends here, after %u of %u pages",
                    first, total, k + 1, pages);
            broken = true;
            break;
        }
        prev = page_no;
        page_no = next;
    }
    // CHAIN_BROKEN makes later references and check_chain_marks pass over this chain.
    if (broken) {
        pass_.claims[first] |= CHAIN_BROKEN;
        return UNKNOWN_ITEM;
    }
    return want ? item_value{buf->data, total, true} : UNKNOWN_ITEM;
}

// Reads the item of a chain checked before (a later reference to it) into
// `buf`; unknown when the chain does not hold it.
item_value verifier::read_chain(const uint8_t *ref, byte_buffer *buf) {
    // walk_chain already reported any fault of this chain. Here every deviation just yields an
    // unknown item, without a second report.
    const uint32_t first = oref_first_page(ref), total = oref_total_size(ref);
    if (first <= ROOT_PGNO || first >= pass_.page_count || total == 0) return UNKNOWN_ITEM;
    const uint8_t claim = pass_.claims[first];
    if ((claim & OWN_MASK) != OWN_CHAIN_HEAD || (claim & CHAIN_BROKEN)) return UNKNOWN_ITEM;
    const uint64_t pages = (uint64_t{total} + pass_.payload - 1) / pass_.payload;
    if (pages > pass_.page_count) return UNKNOWN_ITEM;
    if (!buf->reserve(total) || !scratch_.reserve(pass_.page_size)) {
        pass_.fail(errno);
        return UNKNOWN_ITEM;
    }
    uint32_t page_no = first;
    for (uint32_t k = 0; k < pages; k++) {
        if (page_no <= ROOT_PGNO || page_no >= pass_.page_count) return UNKNOWN_ITEM;
        if (!load_quietly(page_no, scratch_.data)) return UNKNOWN_ITEM;
        if (pg_kind(scratch_.data) != PG_OVERFLOW) return UNKNOWN_ITEM;
        uint32_t at = k * pass_.payload, n = std::min(pass_.payload, total - at);
        std::memcpy(buf->data + at, scratch_.data + PAGE_HEADER_SIZE, n);
        page_no = pg_next(scratch_.data);
    }
    return item_value{buf->data, total, true};
}

// What the references found say about the marks of each chain.
void verifier::check_chain_marks() {
    // Runs after all references are found. Only heads of unbroken chains are judged.
    for (uint32_t p = 2; p < pass_.page_count; p++) {
        const uint8_t claim = pass_.claims[p];
        if ((claim & OWN_MASK) != OWN_CHAIN_HEAD || (claim & CHAIN_BROKEN)) continue;
        // A separator's chain must survive the deletion of the leaf that shares it. A data chain
        // must be freeable, and it can never be a key.
        if ((claim & REF_SEPARATOR) && !(claim & CHAIN_PRESERVED))
            problem(p, "chain shared with a separator lacks PG_PRESERVE");
        if ((claim & REF_DATA) && (claim & CHAIN_PRESERVED))
            problem(p, "data chain marked PG_PRESERVE: deleting its record would never free it");
        if ((claim & REF_DATA) && (claim & REF_SEPARATOR))
            problem(p, "data chain also named as a separator key");
        if (claim & CHAIN_PRESERVED) st_.preserved_chains++;
    }
}

// ---- Free list, orphaned chains, leaked pages ----

void verifier::check_free_list() {
    if (!scratch_.reserve(pass_.page_size)) {
        pass_.fail(errno);
        return;
    }
    // prev stays 0 for the link taken from the handle's free_head. Faults in that link are
    // reported against page 0.
    uint32_t page_no = pass_.t->free_head, prev = 0;
    while (page_no != 0 && !pass_.failed()) {
        if (page_no <= ROOT_PGNO || page_no >= pass_.page_count) {
            if (prev == 0)
                problem(0, "free_head %u is outside 2..%u", page_no, pass_.page_count - 1);
            else
                problem(prev, "next_page %u of a free page leads outside 2..%u", page_no,
                        pass_.page_count - 1);
            return;
        }
        const uint8_t claim = pass_.claims[page_no];
        // Any claimed page ends the walk, so a cycle ends on its first repeat. A page owned by the
        // free list itself means the list leads back to it.
        if (claim != OWN_NONE) {
            if ((claim & OWN_MASK) == OWN_FREE)
                problem(page_no, "on the free list twice: page %u leads back to it", prev);
            else if (prev == 0)
                problem(page_no, "named by free_head, but part of %s", owner_name(claim));
            else
                problem(page_no, "on the free list after page %u, but part of %s", prev,
                        owner_name(claim));
            return;
        }
        pass_.claims[page_no] = OWN_FREE;
        pass_.settle(1);
        // An unreadable free page ends the walk, because its next_page is unknown.
        if (!load(page_no, scratch_.data)) return;
        if (pg_page_no(scratch_.data) != page_no)
            problem(page_no, "it says it is page %u", pg_page_no(scratch_.data));
        if (pg_prev(scratch_.data) != 0)
            problem(page_no, "free page with prev_page %u", pg_prev(scratch_.data));
        st_.free_pages++;
        prev = page_no;
        page_no = pg_next(scratch_.data);
    }
}

// Runs once every structure has claimed its pages. Only unclaimed pages flagged exactly overflow
// plus PG_PRESERVE can head an orphaned chain. Unreadable pages are left for report_leaks.
void verifier::find_orphans() {
    if (!scratch_.reserve(pass_.page_size)) {
        pass_.fail(errno);
        return;
    }
    for (uint32_t p = 2; p < pass_.page_count && !pass_.failed(); p++) {
        if (pass_.claims[p] != OWN_NONE || !load_quietly(p, scratch_.data)) continue;
        if (pg_flags(scratch_.data) == (PG_OVERFLOW | PG_PRESERVE)) claim_orphan_chain(p);
    }
}

// Follows a chain from `head`, whose copy is in scratch_, over pages no
// structure claims. A whole chain (ending in next_page 0) is claimed as
// orphaned; anything less is left to the leaked pages.
void verifier::claim_orphan_chain(uint32_t head) {
    // Pages are claimed OWN_PENDING as they are followed. A chain running into itself therefore
    // meets a claimed page and stops as not whole.
    uint8_t *pg = scratch_.data;
    uint32_t page_no = head, length = 0;
    bool whole = false;
    for (;;) {
        // Only the head may carry PG_PRESERVE. Every page must name itself and have prev_page 0.
        const uint32_t want = page_no == head ? (PG_OVERFLOW | PG_PRESERVE) : PG_OVERFLOW;
        if (pg_flags(pg) != want || pg_page_no(pg) != page_no || pg_prev(pg) != 0) break;
        // pending_ keeps the page numbers followed, four bytes each, so their claims can be
        // settled once the chain's end is known.
        if (!pending_.reserve((length + 1) * sizeof(uint32_t))) {
            pass_.fail(errno);
            break;
        }
        std::memcpy(pending_.data + length * sizeof(uint32_t), &page_no, sizeof page_no);
        length++;
        pass_.claims[page_no] = OWN_PENDING;
        const uint32_t next = pg_next(pg);
        if (next == 0) {
            whole = true;
            break;
        }
        // A link out of range, onto a claimed page, or to an unreadable page leaves the chain
        // partial.
        if (next <= ROOT_PGNO || next >= pass_.page_count || pass_.claims[next] != OWN_NONE ||
            !load_quietly(next, pg))
            break;
        page_no = next;
    }
    // A whole chain becomes OWN_ORPHAN. A partial one gets its pages back as OWN_NONE, so
    // report_leaks counts them as leaked.
    for (uint32_t i = 0; i < length; i++) {
        uint32_t p;
        std::memcpy(&p, pending_.data + i * sizeof(uint32_t), sizeof p);
        pass_.claims[p] = whole ? OWN_ORPHAN : OWN_NONE;
    }
    if (whole) {
        st_.orphan_chains++;
        st_.orphan_pages += length;
        pass_.settle(length);
    }
}

// Every page still unclaimed is counted as leaked. Text is built only when a leaked callback
// exists.
void verifier::report_leaks() {
    const bool tell = cb_ != nullptr && cb_->leaked != nullptr;
    for (uint32_t p = 2; p < pass_.page_count && !pass_.failed(); p++) {
        if (pass_.claims[p] != OWN_NONE) continue;
        st_.leaked_pages++;
        pass_.settle(1);
        if (!tell) continue;
        char text[300];
        // A negative result is a failure of the verifier and ends the scan. A positive one means
        // the pool refused the page, and explain_refusal describes its raw bytes instead.
        const int copied = pass_.copy_page(p, scratch_.data);
        if (copied < 0) break;
        if (copied > 0) {
            char why[240];
            if (!explain_refusal(p, why, sizeof why)) break;
            std::snprintf(text, sizeof text, "in no structure: %s", why);
        } else {
            const uint8_t *pg = scratch_.data;
            const uint32_t kind = pg_kind(pg);
            // A leaked page may be of any kind, including record-number pages, so every known type
            // is named.
            const char *name = kind == PG_LEAF        ? "leaf"
                               : kind == PG_INTERNAL  ? "internal"
                               : kind == PG_OVERFLOW  ? "overflow"
                               : kind == PG_RLEAF     ? "record-number leaf"
                               : kind == PG_RINTERNAL ? "record-number internal"
                                                      : "unknown";
            std::snprintf(text, sizeof text, "in no structure: %s page, flags 0x%x, next_page %u",
                          name, pg_flags(pg), pg_next(pg));
        }
        cb_->leaked(cb_->arg, p, text);
    }
}
