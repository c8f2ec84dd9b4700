// Translation tables: an absent id translates to 0, later stores win, and
// dense runs of ids stay in the array however many there are.
#include <gtest/gtest.h>

#include "merge/id_map.hpp"

TEST(IdMap, TranslationRule) {
    IdMap map;
    EXPECT_EQ(map.translate(0), 0u);
    EXPECT_EQ(map.translate(0xFFFFFFFFu), 0u);
    map.set(0xFFFFFFFFu, 0xFFFFFFFFu);
    map.set(3, 7);
    map.set(3000000000u, 9);
    EXPECT_EQ(map.translate(0xFFFFFFFFu), 0xFFFFFFFFu);
    EXPECT_EQ(map.translate(3), 7u);
    EXPECT_EQ(map.translate(4), 0u);
    EXPECT_EQ(map.translate(3000000000u), 9u);
    map.set(3, 8);
    EXPECT_EQ(map.translate(3), 8u) << "a later definition replaces the entry";
}

TEST(IdMap, LargeDenseRunsAndScatteredIdsAgree) {
    IdMap map;
    // Scattered ids first, then a dense run that grows over some of them.
    for (uint32_t id = 5000; id < 2000000; id += 99991) map.set(id, id ^ 0x5A5A);
    for (uint32_t id = 0; id < 300000; ++id) map.set(id, id + 1);
    for (uint32_t id = 0; id < 300000; ++id) ASSERT_EQ(map.translate(id), id + 1);
    for (uint32_t id = 300000 + (99991 - (300000 - 5000) % 99991); id < 2000000; id += 99991) {
        ASSERT_EQ(map.translate(id), id ^ 0x5A5A) << id;
    }
    EXPECT_EQ(map.translate(2500000), 0u);
    EXPECT_GE(map.dense_size(), 300000u) << "a dense run stays in the array";
}
