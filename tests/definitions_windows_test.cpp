// Windows matched per communicator and order, and the communicators marked by
// window-exit events (found by the dispatcher or by the close-out scan).
#include <gtest/gtest.h>

#include "tests/definitions_harness_test.hpp"

using namespace defs_test;

namespace {

uint8_t exit_flag(const Merged& m, uint32_t comm) {
    for (const TraceRecord& r : m.records)
        if (r.type == 11 && u32(r, 0) == comm) return r.body[4];
    ADD_FAILURE() << "no record of communicator " << comm;
    return 0xFF;
}

}  // namespace

TEST(Windows, MatchedPerCommunicatorInOrderOfDefinition) {
    const std::vector<uint8_t> a = members({0, 1}, 1), b = members({0}, 1);
    TraceFile p0, p1;
    communicator(p0, 1, a);
    communicator(p0, 2, b);
    window(p0, 10, 1);
    p0.record(18, p0.body().u32(11).u32(1).u32(0xAA));
    window(p0, 12, 2);
    communicator(p1, 5, b);
    communicator(p1, 6, a);
    window(p1, 0, 5);
    window(p1, 1, 6);
    window(p1, 2, 6);

    Merged m = merge({with_definitions(p0), with_definitions(p1)});
    EXPECT_EQ(m.process(1).window_map.translate(0), 2u);
    EXPECT_EQ(m.process(1).window_map.translate(1), 0u);
    EXPECT_EQ(m.process(1).window_map.translate(2), 1u);
    EXPECT_EQ(m.types(), (std::vector<uint8_t>{11, 11, 18, 18, 18, 14, 13}));
    const uint32_t comms[] = {0, 0, 1};
    for (uint32_t w = 0; w < 3; ++w) {
        EXPECT_EQ(u32(m.records[2 + w], 0), w);
        EXPECT_EQ(u32(m.records[2 + w], 4), comms[w]);
    }
    EXPECT_EQ(m.records[3].length, 12);
    EXPECT_EQ(u32(m.records[3], 8), 0xAAu);
}

TEST(WindowExits, MarkTheirCommunicatorsFlag) {
    const std::vector<uint8_t> a = members({0}, 1), b = members({1}, 1), c = members({2}, 1);
    struct Case {
        const char* name;
        bool own_definitions;
        bool window_record;
        std::vector<uint8_t> flags;  // of communicators 0, 1, 2
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        // The scan of the event-trace file runs only for a definitions file of
        // its own holding a window record.
        {"scan", true, true, {0, 1, 1},
         {"TRAVEX: Found 1 TVX_MPI_WIN records in definitions file 0\n"
          "TRAVEX: Found 3 TVX_MPI_WINEXIT records in event trace file 0\n"}},
        {"no window record, no scan", true, false, {0, 0, 1}, {}},
        // Without a definitions file every event was met by the dispatcher.
        {"definitions from the event file", false, true, {0, 1, 1}, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TraceFile definitions, events;
        TraceFile& defs = k.own_definitions ? definitions : events;
        communicator(defs, 40, a);
        communicator(defs, 41, b);
        communicator(defs, 42, c);
        if (k.window_record) window(defs, 0, 41);
        window_exit(defs, 0, 0.5, 0, 42);  // met by the dispatcher in either case
        window_exit(events, 0, 1.0, 0, 41);
        events.event(101, 0, 1.5, {1});
        window_exit(events, 0, 2.0, 0, 41);
        events.record(117, events.body().u32(0).f64(3.0).u32(0).u8(1));  // too short: marks nothing
        Merged m = [&] {
            VerboseOn verbose;
            StderrCapture capture;
            Merged merged = merge({k.own_definitions ? ProcessFiles{events, definitions} : without_definitions(events)});
            std::string text = capture.text();
            for (const std::string& message : k.messages) EXPECT_NE(text.find(message), std::string::npos) << text;
            if (k.messages.empty()) {
                EXPECT_EQ(text.find("Found"), std::string::npos) << text;
            }
            return merged;
        }();
        for (uint32_t g = 0; g < 3; ++g) EXPECT_EQ(exit_flag(m, g), k.flags[g]) << g;
    }
}

TEST(WindowExits, CommunicatorFieldFollowsTheMetricValues) {
    TraceFile p0;
    p0.string_def(0, "m");
    p0.record(10, p0.body().u32(0).u32(0).u32(0));  // one metric: 8 bytes of values
    communicator(p0, 1, members({0}, 1));
    communicator(p0, 2, members({1}, 1));
    // location, time, metric value, window 0, communicator 2, flag
    p0.record(117, p0.body().u32(0).f64(1.0).f64(0.0).u32(0).u32(2).u8(0));
    // Without the metric the communicator field would be read at offset 16.
    p0.record(117, p0.body().u32(0).f64(1.0).u32(0).u32(1).u8(0).zeros(3));
    Merged m = merge({with_definitions(p0)});
    EXPECT_EQ(exit_flag(m, 0), 0);
    EXPECT_EQ(exit_flag(m, 1), 1);
}

TEST(WindowExits, MarkMadeBeforeTheCommunicatorExistsStillCounts) {
    // An unknown local communicator translates to 0; communicator 0 created
    // afterwards carries the mark.
    TraceFile p0;
    window_exit(p0, 0, 1.0, 0, 77);
    communicator(p0, 1, members({0}, 1));
    Merged m = merge({with_definitions(p0)});
    EXPECT_EQ(exit_flag(m, 0), 1);
}
