// Open addressing with linear probing, kept at most half full.
#include "btree/u32_map.h"

#include <cerrno>
#include <cstdlib>

// The map owns both cell arrays; freeing null pointers is harmless, so a map that never grew is
// also handled.
u32_map::~u32_map() {
    std::free(keys_);
    std::free(values_);
}

bool u32_map::set(uint32_t key, uint32_t value) {
    // Grows before placing, counting the new key, so at most half the cells are in use and every
    // probe meets an empty cell to stop at: with 64 cells the 32nd key fits and the 33rd doubles
    // them first. The test also runs when key is already mapped. An empty map (capacity 0) always
    // grows here, which gives cell_of a nonzero capacity.
    if (2 * (used_ + 1) > capacity_ && !grow()) return false;
    const uint32_t at = cell_of(key);
    // Only a fresh cell raises the count; replacing a value leaves it.
    if (keys_[at] == 0) used_++;
    keys_[at] = key;
    values_[at] = value;
    return true;
}

bool u32_map::lookup(uint32_t key, uint32_t *value) const {
    if (capacity_ == 0) return false;
    const uint32_t at = cell_of(key);
    if (keys_[at] == 0) return false;
    *value = values_[at];
    return true;
}

uint32_t u32_map::cell_of(uint32_t key) const {
    // The mask works because capacity_ is a power of two.
    uint32_t at = (key * 2654435761u) & (capacity_ - 1);
    while (keys_[at] != 0 && keys_[at] != key) at = (at + 1) & (capacity_ - 1);
    return at;
}

// Doubles the cells (64 at first) and puts every key in again.
bool u32_map::grow() {
    const uint32_t old_capacity = capacity_;
    uint32_t *old_keys = keys_, *old_values = values_;
    const uint32_t capacity = capacity_ == 0 ? 64 : 2 * capacity_;
    auto *keys = static_cast<uint32_t *>(std::calloc(capacity, sizeof(uint32_t)));
    auto *values = static_cast<uint32_t *>(std::calloc(capacity, sizeof(uint32_t)));
    if (keys == nullptr || values == nullptr) {
        std::free(keys);
        std::free(values);
        errno = ENOMEM;
        return false;
    }
    keys_ = keys;
    values_ = values;
    capacity_ = capacity;
    // used_ restarts at 0 because set() counts each key again as it is reinserted; the doubled
    // capacity keeps those calls from growing again.
    used_ = 0;
    for (uint32_t i = 0; i < old_capacity; i++)
        if (old_keys[i] != 0) set(old_keys[i], old_values[i]);
    std::free(old_keys);
    std::free(old_values);
    return true;
}
