// The search memo: the path of the last full descent and the key range it
// covers. Keys loaded in order, and the repeated searches of one key, then
// skip the internal pages and start at the leaf. The leaf itself is always
// searched again, so only the internal pages and sibling links must be as
// they were; whatever changes them forgets the memo.
#include <cstdlib>
#include <cstring>

#include "btree/btree_int.h"

namespace {

db_item item_of(const memo_bound &b) { return db_item{b.bytes, b.size}; }

// Copies `key` into the bound; false when the buffer cannot grow.
bool keep(memo_bound *b, const db_item &key) {
    if (b->capacity < key.size) {
        void *p = std::realloc(b->bytes, key.size);
        if (p == nullptr) return false;
        b->bytes = static_cast<uint8_t *>(p);
        b->capacity = key.size;
    }
    if (key.size != 0) std::memcpy(b->bytes, key.data, key.size);
    b->size = key.size;
    b->set = true;
    return true;
}

// Offers the key of entry `i` of internal page `pg` as a bound; `lower` keeps
// the greatest offer, the upper bound the least.
void offer(btree_state *t, const uint8_t *pg, uint16_t i, bool lower) {
    const uint8_t *e = pg_entry(pg, i);
    if (ent_flags(e) & ENTRY_BIGKEY) {
        t->memo.spoiled = true;
        return;
    }
    db_item key{const_cast<uint8_t *>(ent_key(e)), ent_key_size(e)};
    memo_bound *b = lower ? &t->memo.lower : &t->memo.upper;
    if (b->set) {
        db_item held = item_of(*b);
        int c = t->compare(&key, &held);
        if (lower ? c <= 0 : c >= 0) return;
    }
    if (!keep(b, key)) t->memo.spoiled = true;
}

}  // namespace

void memo_forget(btree_state *t) { t->memo.valid = false; }

void memo_begin(btree_state *t) {
    t->memo.valid = false;
    t->memo.spoiled = false;
    t->memo.lower.set = false;
    t->memo.upper.set = false;
}

void memo_narrow(btree_state *t, const uint8_t *pg, uint16_t idx) {
    if (t->memo.spoiled) return;
    // A key equal to the separator at idx may be routed to either side of it
    // (equal separators, or a binary search that never meets it), so both
    // bounds are strict. Child 0 takes every key below the separator at 1.
    if (idx > 0) offer(t, pg, idx, true);
    if (idx + 1 < pg_entry_count(pg)) offer(t, pg, static_cast<uint16_t>(idx + 1), false);
}

void memo_record(btree_state *t, uint32_t leaf_no) {
    if (t->memo.spoiled) return;
    t->memo.leaf = leaf_no;
    t->memo.depth = static_cast<unsigned>(t->stack_top - t->parent_stack);
    std::memcpy(t->memo.path, t->parent_stack, t->memo.depth * sizeof(stack_entry));
    t->memo.valid = true;
}

bool memo_lookup(btree_state *t, const db_item *key, uint32_t *leaf_no, bool *record) {
    search_memo &m = t->memo;
    *record = true;
    if (!m.valid) return false;
    bool inside = true;
    if (m.lower.set) {
        db_item b = item_of(m.lower);
        inside = t->compare(key, &b) > 0;
    }
    if (inside && m.upper.set) {
        db_item b = item_of(m.upper);
        inside = t->compare(key, &b) < 0;
    }
    if (!inside) {
        *record = (++m.misses & 15u) == 0;
        return false;
    }
    m.misses = 0;
    std::memcpy(t->parent_stack, m.path, m.depth * sizeof(stack_entry));
    t->stack_top = t->parent_stack + m.depth;
    *leaf_no = m.leaf;
    return true;
}

void memo_free(btree_state *t) {
    std::free(t->memo.lower.bytes);
    std::free(t->memo.upper.bytes);
    t->memo = search_memo{};
}
