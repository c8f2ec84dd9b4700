// Translation tables: an absent id translates to 0, later stores win, and
// dense runs of ids stay in the array however many there are.
#include <gtest/gtest.h>

#include <iterator>
#include <utility>
#include <vector>

#include "merge/definitions/hashing.hpp"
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

// A table of a few small ids holds them itself: they must read the same
// after it is moved, after an id beyond them makes it an array of entries,
// and to every reader of its entries.
TEST(IdMap, SmallTablesHeldInTheTableReadAsAnyOther) {
    IdMap small;
    small.keep_none();
    small.set(0, 4);
    small.set(3, 1);
    small.set(2, 5);
    small.set(2, 6);
    IdMap moved = std::move(small);
    EXPECT_EQ(small.translate(0), 0u) << "a table moved from is empty";
    const std::pair<uint32_t, uint32_t> expected[] = {{0, 4}, {2, 6}, {3, 1}};
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    moved.for_each_entry([&](uint32_t id, uint32_t value) { seen.emplace_back(id, value); });
    const std::vector<std::pair<uint32_t, uint32_t>> all(std::begin(expected), std::end(expected));
    EXPECT_EQ(seen, all);
    EXPECT_NE(moved.entries_identity(), nullptr);
    EXPECT_EQ(moved.translate(1), 0u);
    EXPECT_EQ(moved.translate(0xFFFFFFFFu), 0xFFFFFFFFu);

    IdMap earlier;
    for (uint32_t id = 0; id < 10; ++id) earlier.set(id, id + 1);
    moved.follow(earlier);  // a table with entries follows none
    EXPECT_EQ(moved.translate(5), 0u);

    for (const uint32_t beyond : {IdMap::kInlineIds, 4000000000u}) {
        IdMap grown;
        for (const auto& [id, value] : expected) grown.set(id, value);
        grown.set(beyond, 9);
        IdMap regrown = std::move(grown);
        for (const auto& [id, value] : expected) EXPECT_EQ(regrown.translate(id), value) << beyond;
        EXPECT_EQ(regrown.translate(beyond), 9u);
        EXPECT_EQ(regrown.translate(1), 0u);
    }

    // Equal small tables are not shared (they hold no copy to share), and a
    // table following a small one reads none of its entries.
    IdMapSharing sharing;
    IdMap a, b, follower;
    a.set(1, 2);
    b.set(1, 2);
    EXPECT_FALSE(sharing.share(a));
    EXPECT_FALSE(sharing.share(b));
    follower.follow(a);
    EXPECT_EQ(follower.translate(1), 0u);
    follower.set(1, 3);
    EXPECT_EQ(follower.translate(1), 3u);
    EXPECT_EQ(a.translate(1), 2u);
    EXPECT_NE(a.entries_identity(), b.entries_identity());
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

TEST(IdMap, AFollowingTableReadsOnlyTheEntriesItWasGiven) {
    IdMap earlier;
    for (uint32_t id : {0u, 1u, 3u, 4u, 7u}) earlier.set(id, id + 10);  // no entry at 2, 5 and 6
    earlier.set(4000000000u, 5);                                      // beside the array

    IdMap follower;
    follower.keep_none();
    follower.follow(earlier);
    EXPECT_EQ(follower.translate(0), 0u) << "nothing given yet";
    EXPECT_EQ(follower.translate(4000000000u), 0u);
    EXPECT_EQ(follower.translate(0xFFFFFFFFu), 0xFFFFFFFFu);
    follower.set(0, 10);
    follower.set(3, 13);   // over the empty id 2
    follower.set(1, 11);   // an id passed over, given after all
    follower.set(6, 0);    // a store of 0 reads as no entry
    follower.set(4, 14);
    EXPECT_EQ(follower.translate(1), 11u);
    EXPECT_EQ(follower.translate(2), 0u);
    EXPECT_EQ(follower.translate(3), 13u);
    EXPECT_EQ(follower.translate(7), 0u) << "not given yet";
    int visited = 0;
    follower.for_each_entry([&](uint32_t id, uint32_t value) {
        EXPECT_EQ(value, id + 10);
        ++visited;
    });
    EXPECT_EQ(visited, 4);

    // Stopped short of the earlier table's last entries: a copy of its own.
    EXPECT_FALSE(follower.stop_following());
    EXPECT_FALSE(follower.is_shared());
    EXPECT_NE(follower.entries_identity(), earlier.entries_identity());
    EXPECT_EQ(follower.translate(4), 14u);
    EXPECT_EQ(follower.translate(7), 0u);
    EXPECT_EQ(follower.translate(4000000000u), 0u);
    follower.set(7, 99);
    EXPECT_EQ(earlier.translate(7), 17u);
}

TEST(IdMap, AFollowingTableThatDivergesChangesNeitherItsModelNorIsChangedByIt) {
    IdMap earlier;
    for (uint32_t id = 0; id < 100; ++id) earlier.set(id, id + 1);
    IdMap follower;
    follower.follow(earlier);
    follower.set(0, 1);
    follower.set(1, 2);
    follower.set(2, 500);  // unlike the earlier table from here on
    follower.set(3, 4);
    EXPECT_EQ(follower.translate(1), 2u);
    EXPECT_EQ(follower.translate(2), 500u);
    EXPECT_EQ(follower.translate(3), 4u);
    EXPECT_EQ(follower.translate(50), 0u);
    EXPECT_EQ(earlier.translate(2), 3u);

    IdMap second;
    second.follow(earlier);
    second.set(0, 1);
    earlier.set(0, 70);  // the table followed is read-only: a store makes it a copy
    earlier.set(1, 71);
    EXPECT_EQ(earlier.translate(0), 70u);
    EXPECT_EQ(second.translate(0), 1u);
    EXPECT_EQ(second.translate(1), 0u);
    second.set(1, 2);
    EXPECT_EQ(second.translate(1), 2u) << "still following the entries as they were";
    EXPECT_EQ(earlier.translate(1), 71u);
}

TEST(IdMap, TablesGivenAllOfAKeptTableShareItAndAnEmptyArrayEndIsNoContent) {
    auto fill = [](IdMap& map, uint32_t count) {
        for (uint32_t id = 0; id < count; ++id) map.set(id, 2 * id + 1);
    };
    IdMapSharing sharing;
    IdMap kept;
    fill(kept, 200);
    EXPECT_FALSE(sharing.share(kept));

    IdMap whole, part, longer;
    whole.follow(kept);
    fill(whole, 200);
    part.follow(kept);
    fill(part, 199);
    longer.follow(kept);
    fill(longer, 201);
    EXPECT_TRUE(sharing.share(whole));
    EXPECT_EQ(whole.entries_identity(), kept.entries_identity());
    EXPECT_FALSE(sharing.share(part));
    EXPECT_FALSE(sharing.share(longer));
    EXPECT_EQ(part.translate(199), 0u);
    EXPECT_EQ(longer.translate(200), 401u);

    // Built without following, with an array grown past its last entry.
    IdMap padded;
    fill(padded, 200);
    padded.set(3000, 0);
    EXPECT_TRUE(sharing.share(padded));
    EXPECT_EQ(padded.entries_identity(), kept.entries_identity());
    EXPECT_EQ(sharing.shared_count(), 2u);
    EXPECT_EQ(sharing.distinct_count(), 3u);

    whole.set(5, 0);  // a store into a table shared so: its own copy
    EXPECT_EQ(whole.translate(5), 0u);
    EXPECT_EQ(kept.translate(5), 11u);
    EXPECT_EQ(padded.translate(5), 11u);
}

TEST(IdSet, EveryKeyOnceThroughGrowthIncludingAllBitsSet) {
    IdSet set;
    const uint64_t all_ones = ~uint64_t{0};
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(set.insert(all_ones), round == 0);
        EXPECT_EQ(set.insert(0), round == 0);
        for (uint64_t k = 1; k < 5000; ++k) ASSERT_EQ(set.insert(pack_ids(static_cast<uint32_t>(k), 7)), round == 0);
    }
}
