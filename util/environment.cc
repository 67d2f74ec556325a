/*
 * Turns the lock-timeout and cache-size variables into dbop_settings fields; an unset or empty
 * variable leaves its field as it was, and any value parse_count rejects ends the process.
 */
#include "util/environment.h"

#include <climits>
#include <cstdint>
#include <cstdlib>

#include "util/diagnostics.h"

bool parse_count(const char *text, unsigned long long max, unsigned long long *out) {
    if (*text == '\0') return false;
    unsigned long long v = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') return false;
        unsigned digit = static_cast<unsigned>(*p - '0');
        // Checks before multiplying, so nothing overflows: with max 2147483647, v 214748364 and
        // digit 8, (max - 8) / 10 is 214748363, so "2147483648" fails while "2147483647" passes.
        if (v > (max - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *out = v;
    return true;
}

void settings_from_environment(dbop_settings *settings) {
    const char *wait = std::getenv("ZELKOV_LOCK_TIMEOUT");
    if (wait != nullptr && *wait != '\0') {
        unsigned long long seconds;
        if (!parse_count(wait, INT_MAX, &seconds))
            fatal_error("ZELKOV_LOCK_TIMEOUT must be a whole number of seconds up to %d, not '%s'.",
                        INT_MAX, wait);
        // Zero maps to LOCK_WAIT_NONE, meaning do not wait.
        settings->lock_wait = seconds == 0 ? LOCK_WAIT_NONE : static_cast<int>(seconds);
    }
    const char *cache = std::getenv("ZELKOV_CACHE_SIZE");
    if (cache != nullptr && *cache != '\0') {
        unsigned long long bytes;
        if (!parse_count(cache, UINT32_MAX, &bytes))
            fatal_error("ZELKOV_CACHE_SIZE must be a whole number of bytes up to %u, not '%s'.",
                        UINT32_MAX, cache);
        settings->cache_size = static_cast<uint32_t>(bytes);
    }
}
