// The definitions pass as a whole: process order, dispatch by type, the end of
// the definition section, and string unification with continuation records.
#include <gtest/gtest.h>

#include "tests/definitions_harness_test.hpp"

using namespace defs_test;

namespace {

TraceFile string_file(std::initializer_list<std::pair<uint32_t, std::string>> strings) {
    TraceFile f;
    for (const auto& [id, text] : strings) f.string_def(id, text);
    return f;
}

std::string text_of(const TraceRecord& string_record) {
    const char* start = reinterpret_cast<const char*>(string_record.body + 5);
    return std::string(start, strnlen(start, string_record.length - 5u));
}

// A string record announcing `pieces.size()` continuation records, which follow it.
TraceFile& long_string(TraceFile& f, uint32_t id, const std::string& leading, const std::vector<std::string>& pieces) {
    Body b = f.body().u32(id).u8(static_cast<uint8_t>(pieces.size())).text(leading, leading.size() < 250);
    f.record(1, b);
    for (const std::string& piece : pieces) f.record(2, f.body().text(piece, piece.size() < 255));
    return f;
}

}  // namespace

TEST(DefinitionsPass, SharedDefinitionWrittenOnceAndMappedForEveryProcess) {
    TraceFile p0, p1;
    p0.string_def(3, "main");
    region(p0, 7, 3, kNone, 10, 20, kNone);
    p1.string_def(9, "other").string_def(5, "main");
    region(p1, 2, 5, kNone, 10, 20, kNone);

    Merged m = merge({with_definitions(p0), with_definitions(p1)});
    EXPECT_EQ(m.types(), (std::vector<uint8_t>{1, 9, 1, 14, 13}));
    EXPECT_EQ(u32(m.records[0], 0), 0u);
    EXPECT_EQ(text_of(m.records[0]), "main");
    EXPECT_EQ(u32(m.records[1], 0), 0u);  // region 0 named by string 0, without a file
    EXPECT_EQ(u32(m.records[1], 4), 0u);
    EXPECT_EQ(u32(m.records[1], 8), kNone);
    EXPECT_EQ(u32(m.records[1], 20), kNone);
    EXPECT_EQ(text_of(m.records[2]), "other");
    EXPECT_EQ(u32(m.records[2], 0), 1u);

    EXPECT_EQ(m.process(0).string_map.translate(3), 0u);
    EXPECT_EQ(m.process(1).string_map.translate(5), 0u);
    EXPECT_EQ(m.process(1).string_map.translate(9), 1u);
    EXPECT_EQ(m.process(1).region_map.translate(2), 0u);
}

TEST(DefinitionsPass, SectionEndsWithPlaceholderCountAndEmptyEndRecord) {
    // Input records without a handler (2, 13, 14, 19 and others below 100)
    // are dropped, and events other than TVX_MPI_WINEXIT are skipped.
    TraceFile p0;
    p0.string_def(0, "a")
        .record(2, p0.body().u32(1))
        .record(13, p0.body())
        .record(14, p0.body().u32(77))
        .record(19, p0.body().u32(5))
        .record(0, p0.body().u32(5))
        .record(99, p0.body().u32(5))
        .event(101, 0, 1.0, {4})
        .string_def(1, "b");
    Merged m = merge({with_definitions(p0), with_definitions(TraceFile())});
    ASSERT_EQ(m.types(), (std::vector<uint8_t>{1, 1, 14, 13}));
    EXPECT_EQ(m.records[2].length, 4);
    EXPECT_EQ(u32(m.records[2], 0), 0u);
    EXPECT_EQ(m.records[3].length, 0);
    EXPECT_EQ(m.process(1).own_location_id, -1);
}

TEST(DefinitionsPass, EmptyRunStillEndsTheSection) {
    Merged m = merge({with_definitions(TraceFile())});
    EXPECT_EQ(m.types(), (std::vector<uint8_t>{14, 13}));
}

TEST(DefinitionsPass, DefinitionsReadFromEventFileWhenThereIsNoDefinitionsFile) {
    TraceFile events;
    events.string_def(4, "x").event(101, 0, 1.0, {1}).location_def(2, 0, 0, 0, 0).event(102, 0, 2.0, {1});
    Merged m = merge({without_definitions(events)});
    EXPECT_EQ(m.types(), (std::vector<uint8_t>{1, 7, 14, 13}));
    EXPECT_EQ(m.process(0).string_map.translate(4), 0u);
    EXPECT_EQ(m.process(0).location_map.translate(2), 0u);
    EXPECT_EQ(m.process(0).own_location_id, 0);
}

TEST(Strings, UnifiedByExactTextInOrderOfFirstSight) {
    Merged m = merge({with_definitions(string_file({{10, "main"}, {11, "Main"}, {12, "main"}})),
                      with_definitions(string_file({{0, "Main"}, {1, "init"}, {2, "main"}}))});
    ASSERT_EQ(m.of_type(1).size(), 3u);
    EXPECT_EQ(text_of(m.records[0]), "main");
    EXPECT_EQ(text_of(m.records[1]), "Main");
    EXPECT_EQ(text_of(m.records[2]), "init");
    EXPECT_EQ(u32(m.records[2], 0), 2u);
    EXPECT_EQ(m.process(0).string_map.translate(12), 0u);
    EXPECT_EQ(m.process(1).string_map.translate(0), 1u);
    EXPECT_EQ(m.process(1).string_map.translate(2), 0u);
    EXPECT_EQ(m.process(1).string_map.translate(kNone), kNone);
}

TEST(Strings, ContinuationRecordsAssembleTheTextAndFollowANewString) {
    std::string leading(250, 'a');
    std::string middle(255, 'b');
    std::string last(95, 'c');
    TraceFile p0;
    long_string(p0, 4, leading, {middle, last});
    // The same 600 characters in process 1, and the leading piece alone: the
    // assembled text decides, not the first record.
    TraceFile p1;
    long_string(p1, 8, leading, {middle, last});
    long_string(p1, 9, leading, {});

    Merged m = merge({with_definitions(p0), with_definitions(p1)});
    ASSERT_EQ(m.types(), (std::vector<uint8_t>{1, 2, 2, 1, 14, 13}));
    EXPECT_EQ(u32(m.records[0], 0), 0u);
    EXPECT_EQ(m.records[0].length, 255);
    EXPECT_EQ(body_of(m.records[1]), std::vector<uint8_t>(middle.begin(), middle.end()));
    std::vector<uint8_t> last_body(last.begin(), last.end());
    last_body.push_back(0);
    EXPECT_EQ(body_of(m.records[2]), last_body);
    EXPECT_EQ(m.process(1).string_map.translate(8), 0u);
    EXPECT_EQ(m.process(1).string_map.translate(9), 1u);
}

TEST(Strings, TextEndsAtTheFirstShortPiece) {
    // The leading piece is short: the continuations are consumed (and written
    // with the new record) but add nothing, so "abc" is the same string as
    // the plain "abc" of process 1.
    TraceFile p0;
    long_string(p0, 1, "abc", {std::string(255, 'x'), "y"});
    p0.string_def(2, "next");
    TraceFile p1;
    p1.string_def(3, "abc");
    Merged m = merge({with_definitions(p0), with_definitions(p1)});
    EXPECT_EQ(m.types(), (std::vector<uint8_t>{1, 2, 2, 1, 14, 13}));
    EXPECT_EQ(m.process(0).string_map.translate(2), 1u);
    EXPECT_EQ(m.process(1).string_map.translate(3), 0u);
}

TEST(Strings, AnyNumberOfContinuationPiecesIsAssembled) {
    // 20 full pieces and a short one: texts that differ only in the last piece
    // are different strings; the same pieces give the same string.
    std::vector<std::string> pieces(20, std::string(255, 'p'));
    std::vector<std::string> first = pieces, second = pieces;
    first.push_back("end-1");
    second.push_back("end-2");
    TraceFile p0;
    long_string(p0, 0, std::string(250, 'L'), first);
    long_string(p0, 1, std::string(250, 'L'), second);
    TraceFile p1;
    long_string(p1, 5, std::string(250, 'L'), second);
    Merged m = merge({with_definitions(p0), with_definitions(p1)});
    EXPECT_EQ(m.of_type(1).size(), 2u);
    EXPECT_EQ(m.of_type(2).size(), 42u);
    EXPECT_EQ(m.process(0).string_map.translate(1), 1u);
    EXPECT_EQ(m.process(1).string_map.translate(5), 1u);
}

TEST(Strings, FileEndingBeforeTheContinuationsIsAnError) {
    TraceFile p0;
    p0.string_def(0, "fine");
    p0.record(1, p0.body().u32(1).u8(3).text(std::string(250, 'a'), false));
    p0.record(2, p0.body().text(std::string(255, 'b'), false));
    std::string err = merge_error({with_definitions(p0)});
    EXPECT_NE(err.find("run.0.dfx"), std::string::npos) << err;
    EXPECT_NE(err.find("announces 3 continuation records, but the file ends after 1"), std::string::npos) << err;
}

TEST(DefinitionsPass, KnownDefinitionsAllocateNothingPerRecord) {
    // Process 1 repeats process 0's definitions (same local ids) once or 50
    // times; the repetitions must not cost a single allocation. (On a pool
    // of one thread: workers' queues allocate as their history has it.)
    auto definitions = [](TraceFile& f) {
        f.string_def(0, "machine").string_def(1, "a.c").string_def(2, "main").string_def(3, "cycles");
        long_string(f, 4, std::string(250, 'x'), {std::string(255, 'y'), "z"});
        machine(f, 0, 1, 0);
        node(f, 0, 0, 0, 0);
        f.record(5, f.body().u32(0).u32(2)).record(6, f.body().u32(0).u32(0).u32(2));
        file_def(f, 0, 1);
        region(f, 0, 2, 0, 1, 9, kNone);
        call_site(f, 0, 0, 5, 0, kNone);
        f.record(10, f.body().u32(0).u32(3).u32(3));
        f.record(16, f.body().u32(kNone).u32(0));
        f.record(12, f.body().f64(1.0).f64(2.0));
        f.location_def(0, 0, 0, 0, 0);
        f.event(101, 0, 1.0, {0});
    };
    size_t allocations[2];
    for (int repeat : {1, 50}) {
        TraceFile p0, p1;
        definitions(p0);
        for (int i = 0; i < repeat; ++i) definitions(p1);
        TaskPool one_thread(1);
        Merged m = merge({with_definitions(p0), with_definitions(p1)}, -1, kLittleEndianFlag, LocalTables::kept,
                         &one_thread);
        EXPECT_EQ(m.of_type(7).size(), size_t(1 + repeat));
        allocations[repeat == 1 ? 0 : 1] = m.pass_allocations;
    }
    EXPECT_EQ(allocations[0], allocations[1]);
}
