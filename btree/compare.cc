// The default key order and the default separator length.
#include <algorithm>
#include <bit>
#include <cstring>

#include "btree/btree_int.h"

namespace {

// Index of the first byte (in memory order) where two 8-byte words differ.
unsigned first_difference(uint64_t x, uint64_t y) {
    const uint64_t d = x ^ y;
    if constexpr (std::endian::native == std::endian::little) return std::countr_zero(d) / 8;
    return std::countl_zero(d) / 8;
}

}  // namespace

int btree_default_compare(const db_item *a, const db_item *b) {
    const auto *pa = static_cast<const uint8_t *>(a->data);
    const auto *pb = static_cast<const uint8_t *>(b->data);
    uint32_t n = std::min(a->size, b->size);
    uint32_t i = 0;
    // Eight bytes at a time up to the first difference, then byte by byte.
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, pa + i, 8);
        std::memcpy(&y, pb + i, 8);
        if (x != y) {
            i += first_difference(x, y);
            return int{pa[i]} - int{pb[i]};
        }
    }
    for (; i < n; i++) {
        if (pa[i] != pb[i]) return int{pa[i]} - int{pb[i]};
    }
    return static_cast<int>(a->size - b->size);
}

uint32_t btree_default_prefix(const db_item *a, const db_item *b) {
    const auto *pa = static_cast<const uint8_t *>(a->data);
    const auto *pb = static_cast<const uint8_t *>(b->data);
    uint32_t n = std::min(a->size, b->size);
    for (uint32_t i = 0; i < n; i++) {
        if (pa[i] != pb[i]) return i + 1;
    }
    return a->size < b->size ? a->size + 1 : a->size;
}
