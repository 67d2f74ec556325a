// The index of a run's frames against a plain map, through enough frames that
// the newest ones are merged into the array many times: every page added
// finds its frame, no other page finds one, and the list, in batches of any
// size, is the map in page order. Replayable: ZELKOV_FRAME_SEED sets the seed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <vector>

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
        // Pages drawn from a range twice their number, some far beyond it.
        while (model.size() < pages) {
            uint32_t page = random() % 8 == 0 ? static_cast<uint32_t>(random() % (1u << 24))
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
        for (uint32_t batch : {1u, 7u, 256u}) {
            SCOPED_TRACE(batch);
            std::vector<frame_ref> listed;
            std::vector<frame_ref> got(batch);
            uint32_t from = 0;
            for (int64_t n; (n = frame_index_list(x, &from, got.data(), batch)) != 0;) {
                ASSERT_GT(n, 0);
                ASSERT_LE(n, batch);
                listed.insert(listed.end(), got.begin(), got.begin() + n);
            }
            ASSERT_EQ(listed.size(), model.size());
            uint32_t i = 0;
            for (const auto &[page, slot] : model) {
                EXPECT_EQ(listed[i].page_no, page);
                EXPECT_EQ(listed[i].slot, slot);
                i++;
            }
        }
        // A list from a page on starts there.
        auto middle = std::next(model.begin(), static_cast<long>(model.size() / 2));
        frame_ref first{};
        uint32_t from = middle->first;
        ASSERT_EQ(frame_index_list(x, &from, &first, 1), 1);
        EXPECT_EQ(first.page_no, middle->first);
        EXPECT_EQ(first.slot, middle->second);
        frame_index_clear(x);
        EXPECT_EQ(frame_index_find(x, model.begin()->first), NO_FRAME);
    }
    frame_index_free(x);
}

}  // namespace
