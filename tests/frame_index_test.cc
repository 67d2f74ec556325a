// The index of a run's frames against a plain map, through enough frames that
// the newest ones are merged into the sorted array many times: every page
// added finds its frame, no other page finds one, and the sorted list is the
// map in page order. Replayable: ZELKOV_FRAME_SEED sets the seed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>

#include "mpool/frame_index.h"

namespace {

uint32_t seed_from_environment() {
    const char *text = std::getenv("ZELKOV_FRAME_SEED");
    return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 20261213;
}

TEST(FrameIndex, AgreesWithAMapThroughManyMerges) {
    const uint32_t seed = seed_from_environment();
    SCOPED_TRACE("ZELKOV_FRAME_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    frame_index *x = frame_index_new();
    ASSERT_NE(x, nullptr);
    for (uint32_t pages : {100u, 3072u, 3073u, 40000u}) {
        SCOPED_TRACE(pages);
        std::map<uint32_t, uint32_t> model;
        // Pages drawn from a range twice their number, some very large.
        while (model.size() < pages) {
            uint32_t page = random() % 8 == 0 ? static_cast<uint32_t>(random())
                                              : static_cast<uint32_t>(random() % (2 * pages));
            if (model.count(page) != 0) {
                EXPECT_EQ(frame_index_find(x, page), model[page]);
                continue;
            }
            EXPECT_EQ(frame_index_find(x, page), NO_FRAME);
            const uint32_t slot = static_cast<uint32_t>(model.size());
            ASSERT_EQ(frame_index_add(x, page, slot), 0);
            model[page] = slot;
        }
        for (uint32_t page = 0; page < 2 * pages; page++) {
            auto it = model.find(page);
            ASSERT_EQ(frame_index_find(x, page), it == model.end() ? NO_FRAME : it->second) << page;
        }
        uint32_t count = 0;
        const frame_ref *sorted = frame_index_sorted(x, &count);
        ASSERT_NE(sorted, nullptr);
        ASSERT_EQ(count, model.size());
        uint32_t i = 0;
        for (const auto &[page, slot] : model) {
            EXPECT_EQ(sorted[i].page_no, page);
            EXPECT_EQ(sorted[i].slot, slot);
            i++;
        }
        frame_index_clear(x);
        EXPECT_EQ(frame_index_find(x, model.begin()->first), NO_FRAME);
    }
    frame_index_free(x);
}

}  // namespace
