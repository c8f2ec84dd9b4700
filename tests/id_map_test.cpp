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

TEST(IdMap, NoneKeptAsItselfUntilStoredOtherwise) {
    IdMap map;
    map.keep_none();
    EXPECT_EQ(map.translate(0xFFFFFFFFu), 0xFFFFFFFFu);
    EXPECT_EQ(map.translate(0xFFFFFFFEu), 0u);
    for (uint32_t id = 0; id < 5000; ++id) map.set(id, id + 1);  // grows the array
    map.set(4000000000u, 2);                                     // and the table beside it
    EXPECT_EQ(map.translate(0xFFFFFFFFu), 0xFFFFFFFFu);
    map.set(0xFFFFFFFFu, 6);
    EXPECT_EQ(map.translate(0xFFFFFFFFu), 6u) << "a definition of -1 replaces it";
    IdMap moved = std::move(map);
    EXPECT_EQ(moved.translate(0xFFFFFFFFu), 6u);
    EXPECT_EQ(moved.translate(4000000000u), 2u);
    IdMap fresh;
    fresh.keep_none();
    IdMap taken = std::move(fresh);
    EXPECT_EQ(taken.translate(0xFFFFFFFFu), 0xFFFFFFFFu);
    EXPECT_EQ(fresh.translate(0xFFFFFFFFu), 0u) << "a table moved from is empty";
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

TEST(IdMap, EqualTablesShareOneCopyAndAStoreChangesOnlyItsOwn) {
    auto fill = [](IdMap& map, uint32_t offset) {
        for (uint32_t id = 0; id < 300; ++id) map.set(id, id + offset);
        map.set(0xFFFFFFFFu, 0xFFFFFFFFu);  // beside the array
    };
    IdMap a, b, c, other;
    fill(a, 1);
    fill(b, 1);
    fill(c, 1);
    fill(other, 2);
    IdMapSharing sharing;
    EXPECT_FALSE(sharing.share(a)) << "the first of its content is kept";
    EXPECT_TRUE(sharing.share(b));
    EXPECT_FALSE(sharing.share(other));
    EXPECT_TRUE(sharing.share(c));
    EXPECT_FALSE(sharing.share(a)) << "handing the kept copy again shares nothing";
    EXPECT_EQ(sharing.shared_count(), 2u);
    EXPECT_EQ(sharing.distinct_count(), 2u);
    EXPECT_TRUE(b.is_shared());

    b.set(5, 77);  // a store into a shared table: b alone changes
    b.set(4000000000u, 3);
    EXPECT_FALSE(b.is_shared());
    EXPECT_EQ(b.translate(5), 77u);
    EXPECT_EQ(b.translate(4000000000u), 3u);
    for (const IdMap* map : {&a, &c}) {
        EXPECT_EQ(map->translate(5), 6u);
        EXPECT_EQ(map->translate(299), 300u);
        EXPECT_EQ(map->translate(0xFFFFFFFFu), 0xFFFFFFFFu);
        EXPECT_EQ(map->translate(4000000000u), 0u);
    }
    a.set(6, 1);  // the kept copy is read-only as well
    EXPECT_EQ(c.translate(6), 7u);
    EXPECT_EQ(a.translate(6), 1u);

    IdMap moved = std::move(c);
    EXPECT_EQ(moved.translate(7), 8u);
    EXPECT_EQ(c.translate(7), 0u) << "a moved-from table is empty";
    moved.clear();
    EXPECT_EQ(moved.translate(7), 0u);
}
