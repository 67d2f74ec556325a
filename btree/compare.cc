// The default key order and the default separator length.
#include <algorithm>

#include "btree/btree_int.h"

int btree_default_compare(const db_item *a, const db_item *b) {
    const auto *pa = static_cast<const uint8_t *>(a->data);
    const auto *pb = static_cast<const uint8_t *>(b->data);
    uint32_t n = std::min(a->size, b->size);
    for (uint32_t i = 0; i < n; i++) {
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
