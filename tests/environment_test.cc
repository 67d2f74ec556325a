// Settings from the environment: what each value of the variables means, and
// that a bad value ends the run with a message naming the variable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/child_process.h"
#include "util/environment.h"

namespace {

// Each case gives the text, the inclusive upper bound and whether parse_count accepts it. Only
// plain decimal digits pass, and "007" reads as 7. Signs, blanks on either side, "0x", an empty
// string and any value above max are refused, including one too long to fit in 64 bits.
TEST(ParseCount, WholeNumbersOnly) {
    const struct {
        const char *text;
        unsigned long long max;
        bool ok;
        unsigned long long value;
    } cases[] = {
        {"0", 10, true, 0},
        {"10", 10, true, 10},
        {"007", 10, true, 7},
        {"11", 10, false, 0},
        {"", 10, false, 0},
        {"-1", 10, false, 0},
        {"+1", 10, false, 0},
        {" 1", 10, false, 0},
        {"1 ", 10, false, 0},
        {"1x", 10, false, 0},
        {"0x10", 100, false, 0},
        {"4294967295", 4294967295ull, true, 4294967295ull},
        {"4294967296", 4294967295ull, false, 0},
        {"99999999999999999999999", ~0ull, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        // v starts at a value no case expects, so an accepted parse that failed to store its
        // result would show; after a refusal v is not checked.
        unsigned long long v = 12345;
        EXPECT_EQ(parse_count(c.text, c.max, &v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
}

// Runs settings_from_environment in a child with one variable set and
// reports what it chose on standard output.
child_result settings_with(const char *name, const char *value) {
    // Running in a child keeps the changed environment, and the exit a bad value causes, away from
    // the test process.
    return run_in_child([=] {
        // Both variables are cleared first so that an inherited setting cannot change the default
        // of the one not under test.
        unsetenv("ZELKOV_LOCK_TIMEOUT");
        unsetenv("ZELKOV_CACHE_SIZE");
        // A null value leaves the variable unset, so the cases can compare unset with empty.
        if (value != nullptr) setenv(name, value, 1);
        dbop_settings s;
        settings_from_environment(&s);
        // Prints "lock_wait cache_size"; with neither variable set this is "0 500000".
        std::printf("%d %u", s.lock_wait, s.cache_size);
        // Flushed so that the printed settings are written out before the child's work returns.
        std::fflush(stdout);
    });
}

TEST(Environment, ValuesAndTheirMeaning) {
    const struct {
        const char *name;
        const char *value;
        const char *out;  // lock_wait cache_size
    } cases[] = {
        {"ZELKOV_LOCK_TIMEOUT", nullptr, "0 500000"},  // wait as long as it takes
        {"ZELKOV_LOCK_TIMEOUT", "", "0 500000"},       // empty is unset
        {"ZELKOV_LOCK_TIMEOUT", "0", "-1 500000"},     // do not wait
        {"ZELKOV_LOCK_TIMEOUT", "30", "30 500000"},
        {"ZELKOV_CACHE_SIZE", "64000000", "0 64000000"},
        {"ZELKOV_CACHE_SIZE", "0", "0 0"},  // the smallest pool
        {"ZELKOV_CACHE_SIZE", "", "0 500000"},
    };
    // "0" gives -1, while unset or empty gives 0, so "do not wait" and "no timeout" stay distinct
    // values.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + (c.value ? c.value : "(unset)"));
        child_result r = settings_with(c.name, c.value);
        // The child's standard error is shown when the status is not 0.
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(Environment, BadValuesAreFatalAndNamed) {
    const struct {
        const char *name;
        const char *value;
        const char *message;
    } cases[] = {
        {"ZELKOV_LOCK_TIMEOUT", "abc",
         "zelkov: ZELKOV_LOCK_TIMEOUT must be a whole number of seconds up to 2147483647, not "
         "'abc'.\n"},
        {"ZELKOV_LOCK_TIMEOUT", "-1",
         "zelkov: ZELKOV_LOCK_TIMEOUT must be a whole number of seconds up to 2147483647, not "
         "'-1'.\n"},
        {"ZELKOV_LOCK_TIMEOUT", "2147483648",
         "zelkov: ZELKOV_LOCK_TIMEOUT must be a whole number of seconds up to 2147483647, not "
         "'2147483648'.\n"},
        {"ZELKOV_CACHE_SIZE", "1M",
         "zelkov: ZELKOV_CACHE_SIZE must be a whole number of bytes up to 4294967295, not '1M'.\n"},
        {"ZELKOV_CACHE_SIZE", "4294967296",
         "zelkov: ZELKOV_CACHE_SIZE must be a whole number of bytes up to 4294967295, not "
         "'4294967296'.\n"},
        {"ZELKOV_CACHE_SIZE", "100000000000000",
         "zelkov: ZELKOV_CACHE_SIZE must be a whole number of bytes up to 4294967295, not "
         "'100000000000000'.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        child_result r = settings_with(c.name, c.value);
        // Status 1 and empty output mean the child stopped before printf. The message quotes the
        // value as given, along with the bound: 2147483647 for seconds and 4294967295 for bytes.
        EXPECT_EQ(r.exit_code(), 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.message);
    }
}

}  // namespace
