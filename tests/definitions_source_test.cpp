// Files, regions and call sites unified by content; metrics kept once per id;
// clock offset records setting a process's clock correction.
#include <gtest/gtest.h>

#include "tests/definitions_harness_test.hpp"

using namespace defs_test;

// The two processes number the same names differently, so a match on local ids would pair the
// wrong files. Each file's name id is first translated to its global string id, and that global id
// is what gets compared.
TEST(SourceRecords, FilesUnifiedByNameText) {
    TraceFile p0, p1;
    p0.string_def(0, "a.c").string_def(1, "b.c");
    file_def(p0, 5, 0);
    file_def(p0, 6, 0);  // same text in one process: not written again
    p1.string_def(7, "b.c").string_def(8, "a.c");
    file_def(p1, 2, 8);
    // Local string 7 is "b.c", already global string 1 from process 0, but no file has named it
    // yet, so this becomes global file 1.
    file_def(p1, 3, 7);

    Merged m = merge({with_definitions(p0), with_definitions(p1)});
    std::vector<TraceRecord> files = m.of_type(8);
    // ASSERT rather than EXPECT, because the lines below index into the vector and must not run if
    // records are absent.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(u32(files[0], 0), 0u);
    EXPECT_EQ(u32(files[0], 4), 0u);
    EXPECT_EQ(u32(files[1], 0), 1u);
    EXPECT_EQ(u32(files[1], 4), 1u);  // written by process 1, with the global name
    EXPECT_EQ(m.process(0).file_map.translate(6), 0u);
    EXPECT_EQ(m.process(1).file_map.translate(2), 0u);
    EXPECT_EQ(m.process(1).file_map.translate(3), 1u);
}

TEST(SourceRecords, RegionsKeyedByNameFileAndLinesNotDescription) {
    TraceFile p0, p1;
    p0.string_def(0, "f").string_def(1, "first").string_def(2, "x.c");
    file_def(p0, 0, 2);
    region(p0, 10, 0, 0, 5, 9, 1);
    // The fixed part of a region record is six 32-bit fields, 24 bytes. The word and byte after it
    // make 29, and they must come through unchanged behind the translated fields.
    p0.record(9, p0.body().u32(11).u32(0).u32(kNone).u32(1).u32(2).u32(kNone).u32(0xDEADBEEF).u8(7));
    // "second" is the only text new to the run here, so it becomes global string 3 after "f" 0,
    // "first" 1 and "x.c" 2.
    p1.string_def(4, "second").string_def(3, "f").string_def(5, "x.c");
    file_def(p1, 1, 5);
    region(p1, 20, 3, 1, 5, 9, 4);   // differs only in its description: the same region
    region(p1, 21, 3, 1, 5, 10, 4);  // another line range: a new region

    Merged m = merge({with_definitions(p0), with_definitions(p1)});
    std::vector<TraceRecord> regions = m.of_type(9);
    ASSERT_EQ(regions.size(), 3u);
    // The first process to define a region settles its description; process 1's "second" for the
    // same region is not written.
    EXPECT_EQ(u32(regions[0], 20), 1u);  // "first"
    EXPECT_EQ(regions[1].length, 29);    // extra bytes kept
    EXPECT_EQ(u32(regions[1], 8), kNone);
    EXPECT_EQ(u32(regions[1], 24), 0xDEADBEEFu);
    EXPECT_EQ(regions[1].body[28], 7);
    EXPECT_EQ(u32(regions[2], 0), 2u);
    EXPECT_EQ(u32(regions[2], 16), 10u);
    EXPECT_EQ(u32(regions[2], 20), 3u);  // "second", global id 3
    EXPECT_EQ(m.process(1).region_map.translate(20), 0u);
    EXPECT_EQ(m.process(1).region_map.translate(21), 2u);
}

// Process 1 swaps the string ids and renumbers the file and regions, so its sites match only after
// every reference is translated: site 6 (3, 42, 8, 9) becomes (0, 42, 0, 1), the key of process
// 0's site 102, and so maps to global 2.
TEST(SourceRecords, CallSitesKeyedByFileLineAndBothRegions) {
    TraceFile p0, p1;
    p0.string_def(0, "f").string_def(1, "g");
    file_def(p0, 0, kNone);
    region(p0, 0, 0, 0, 1, 2, kNone);
    region(p0, 1, 1, 0, 3, 4, kNone);
    call_site(p0, 100, 0, 42, 0, kNone);
    call_site(p0, 101, 0, 42, 1, kNone);  // differs in its first region: new
    call_site(p0, 102, 0, 42, 0, 1);
    p1.string_def(0, "g").string_def(1, "f");
    // A file without a name still unifies: this one and process 0's file 0 share the name kNone,
    // so both are global file 0.
    file_def(p1, 3, kNone);
    region(p1, 8, 1, 3, 1, 2, kNone);
    region(p1, 9, 0, 3, 3, 4, kNone);
    call_site(p1, 7, 3, 42, 8, kNone);
    call_site(p1, 6, 3, 42, 8, 9);
    call_site(p1, 5, 3, 43, 8, 9);  // another line: new

    Merged m = merge({with_definitions(p0), with_definitions(p1)});
    std::vector<TraceRecord> sites = m.of_type(15);
    ASSERT_EQ(sites.size(), 4u);
    EXPECT_EQ(u32(sites[0], 16), kNone);
    EXPECT_EQ(u32(sites[1], 12), 1u);
    EXPECT_EQ(u32(sites[2], 12), 0u);
    EXPECT_EQ(u32(sites[2], 16), 1u);
    EXPECT_EQ(u32(sites[3], 0), 3u);
    EXPECT_EQ(u32(sites[3], 8), 43u);
    EXPECT_EQ(m.process(1).call_site_map.translate(7), 0u);
    EXPECT_EQ(m.process(1).call_site_map.translate(6), 2u);
    EXPECT_EQ(m.process(1).call_site_map.translate(5), 3u);
}

TEST(Metrics, FirstRecordOfEachIdIsWrittenAndCounted) {
    TraceFile p0, p1;
    p0.string_def(0, "cycles").string_def(1, "count");
    p0.record(10, p0.body().u32(0).u32(0).u32(1).u32(0x55));
    p1.string_def(0, "other").string_def(1, "count").string_def(2, "cycles");
    // Metrics match by id alone, and their ids are not renumbered: this record is dropped although
    // its name differs, while metric 4 below keeps its 4 and only its string references are
    // translated (2 to 0, 1 to 1).
    p1.record(10, p1.body().u32(0).u32(0).u32(0))  // metric 0 again: dropped unread
        .record(10, p1.body().u32(4).u32(2).u32(1));
    Merged m = merge({with_definitions(p0), with_definitions(p1)});
    std::vector<TraceRecord> metrics = m.of_type(10);
    ASSERT_EQ(metrics.size(), 2u);
    // Twelve bytes of fields plus the extra word 0x55, which is kept.
    EXPECT_EQ(metrics[0].length, 16);
    EXPECT_EQ(u32(metrics[0], 4), 0u);
    EXPECT_EQ(u32(metrics[0], 8), 1u);
    EXPECT_EQ(u32(metrics[0], 12), 0x55u);
    EXPECT_EQ(u32(metrics[1], 0), 4u);
    EXPECT_EQ(u32(metrics[1], 4), 0u);
    EXPECT_EQ(u32(metrics[1], 8), 1u);
    EXPECT_EQ(m.registry().num_metrics, 2);
}

// The counter holds 257 modulo 256, which is 1, yet every record is written: id 256 is not
// mistaken for id 0.
TEST(Metrics, CountWrapsAfter255) {
    TraceFile p0;
    for (uint32_t i = 0; i < 257; ++i) p0.record(10, p0.body().u32(i).u32(kNone).u32(kNone));
    Merged m = merge({with_definitions(p0)});
    EXPECT_EQ(m.of_type(10).size(), 257u);
    EXPECT_EQ(m.registry().num_metrics, 1);
}

TEST(ClockOffsets, FirstTwoRecordsSetTheCorrectionAndNoneIsWritten) {
    struct Case {
        std::vector<std::pair<double, double>> records;
        double ltime0, offset0, ltime1, offset1;
    };
    // Without records the correction stays at its defaults, (0, 0) and (1, 0). A single record
    // replaces only the first pair, and a third record changes nothing.
    const std::vector<Case> cases = {
        {{}, 0.0, 0.0, 1.0, 0.0},
        {{{2.0, 0.5}}, 2.0, 0.5, 1.0, 0.0},
        {{{2.0, 0.5}, {9.0, 0.75}}, 2.0, 0.5, 9.0, 0.75},
        {{{2.0, 0.5}, {9.0, 0.75}, {20.0, 3.0}}, 2.0, 0.5, 9.0, 0.75},
    };
    // The doubles have to be decoded by the file's own flag, so each case runs in both byte
    // orders.
    for (uint8_t flag : {kLittleEndianFlag, kBigEndianFlag}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.records.size());
            TraceFile p0(flag);
            for (const auto& [time, offset] : c.records) p0.record(12, p0.body().f64(time).f64(offset));
            Merged m = merge({with_definitions(p0)});
            // Only the placeholder count and the end record are left, so the clock records were
            // consumed and not copied.
            EXPECT_EQ(m.types(), (std::vector<uint8_t>{14, 13}));
            const ProcessInput& p = m.process(0);
            EXPECT_EQ(p.ltime0, c.ltime0);
            EXPECT_EQ(p.offset0, c.offset0);
            EXPECT_EQ(p.ltime1, c.ltime1);
            EXPECT_EQ(p.offset1, c.offset1);
        }
    }
}
