// A growable block of bytes owned by one object, for the verifier and the
// salvage, which read pages and items of any size outside the pool.
#ifndef ZELKOV_BTREE_BYTE_BUFFER_H
#define ZELKOV_BTREE_BYTE_BUFFER_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Freed with its owner; never copied.
struct byte_buffer {
    uint8_t *data = nullptr;
    size_t capacity = 0;

    byte_buffer() = default;
    byte_buffer(const byte_buffer &) = delete;
    byte_buffer &operator=(const byte_buffer &) = delete;
    ~byte_buffer() { std::free(data); }

    // False with errno ENOMEM when it cannot grow to `n` bytes (it then keeps
    // what it held).
    bool reserve(size_t n) {
        if (n <= capacity) return true;
        void *grown = std::realloc(data, n);
        if (grown == nullptr) {
            errno = ENOMEM;
            return false;
        }
        data = static_cast<uint8_t *>(grown);
        capacity = n;
        return true;
    }
};

#endif
