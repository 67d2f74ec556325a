// A map from nonzero 32-bit keys to 32-bit values, by open addressing: the
// verifier's record of the size each shared overflow chain holds.
#ifndef ZELKOV_BTREE_U32_MAP_H
#define ZELKOV_BTREE_U32_MAP_H

#include <cstdint>

// Owns its cells; never copied. Key 0 marks an empty cell, so it is no key.
class u32_map {
  public:
    u32_map() = default;
    u32_map(const u32_map &) = delete;
    u32_map &operator=(const u32_map &) = delete;
    ~u32_map();

    // Maps `key` (not 0) to `value`, replacing what it mapped to. False with
    // errno ENOMEM when the map cannot grow (it then holds what it held).
    bool set(uint32_t key, uint32_t value);
    // True with *value set when `key` is mapped.
    bool lookup(uint32_t key, uint32_t *value) const;

  private:
    uint32_t *keys_ = nullptr;
    uint32_t *values_ = nullptr;
    uint32_t capacity_ = 0;  // a power of two, or 0
    uint32_t used_ = 0;

    // The cell holding `key`, or the empty cell where it would go.
    uint32_t cell_of(uint32_t key) const;
    bool grow();
};

#endif
