// Whole runs of tvx_merge over composed per-process files: definitions and
// events together, one-sided transfers released, and the failures of a run
// whose transfers are never released.
#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <vector>

#include "tests/events_harness_test.hpp"
#include "tests/tool_runner.hpp"
#include "tests/trace_builder.hpp"

using namespace events_test;

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

// Two processes, one metric, communicator {0, 1} (global 1) and window 1 on it.
// Process 0 defines 143 regions "r0".."r142" (local ids 500 + i, so global id
// i), process 1 only "r138" and "r142" (local ids 7 and 8). Process 1's clock
// runs 100 ahead (two clock offset records of -100).
//
// Process 0 (location 0): enters r139, opens an access epoch, issues a
// transfer to process 1 and a value transfer; process 1 (location 1): enters
// r138, opens an exposure epoch, enters r142 and closes it with a flagged
// window exit, which releases the transfer.
void write_run(const ScratchDir& dir, bool release) {
    TraceFile d0;
    d0.location_def(0, 0, 0, 0, 0);
    for (uint32_t i = 0; i < 143; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "r%u", i);
        d0.string_def(i, name);
    }
    for (uint32_t i = 0; i < 143; ++i) d0.record(9, d0.body().u32(500 + i).u32(i).i32(-1).u32(0).u32(0).i32(-1));
    d0.record(10, d0.body().u32(0).u32(0).u32(0));  // metric 0
    d0.record(11, d0.body().u32(2).u8(0).u32(1).u8(0x1));  // {0}: global communicator 0
    d0.record(11, d0.body().u32(4).u8(0).u32(1).u8(0x3));  // {0, 1}: global communicator 1
    d0.record(18, d0.body().u32(1).u32(2));                // global window 0
    d0.record(18, d0.body().u32(3).u32(4));                // global window 1
    d0.save(dir.file("run.0.dfx"));

    TraceFile d1;
    d1.string_def(1, "r142").string_def(2, "r138");
    d1.record(9, d1.body().u32(7).u32(2).i32(-1).u32(0).u32(0).i32(-1));
    d1.record(9, d1.body().u32(8).u32(1).i32(-1).u32(0).u32(0).i32(-1));
    d1.location_def(6, 0, 0, 1, 0);
    d1.record(11, d1.body().u32(9).u8(0).u32(1).u8(0x3));
    d1.record(18, d1.body().u32(2).u32(9));
    d1.record(12, d1.body().f64(0.0).f64(-100.0));
    d1.record(12, d1.body().f64(1000.0).f64(-100.0));
    d1.save(dir.file("run.1.dfx"));

    const double metric = 42.0;
    TraceFile e0;
    e0.record(101, e0.body().u32(0).f64(1.0).u32(500 + 139).f64(metric));
    e0.record(117, e0.body().u32(0).f64(2.0).f64(metric).u32(3).u32(4).u8(0));
    e0.event(121, 0, 3.0, {1, 3});
    e0.event(103, 0, 3.5, {kNone, 4});
    e0.event(122, 0, 4.5, {1, 3, 77});
    e0.save(dir.file("run.0.tvx"));

    TraceFile e1;
    e1.record(101, e1.body().u32(6).f64(101.5).u32(7).f64(metric));
    e1.record(117, e1.body().u32(6).f64(102.5).f64(metric).u32(2).u32(9).u8(0));
    e1.record(101, e1.body().u32(6).f64(104.0).u32(release ? 8 : 7).f64(metric));
    e1.record(117, e1.body().u32(6).f64(106.0).f64(metric).u32(2).u32(9).u8(1));
    e1.save(dir.file("run.1.tvx"));
}

std::vector<TraceRecord> events_of(const std::vector<TraceRecord>& records) {
    std::vector<TraceRecord> events;
    for (const auto& r : records)
        if (r.type >= 100) events.push_back(r);
    return events;
}

uint32_t num_event(const std::vector<TraceRecord>& records) {
    for (const auto& r : records)
        if (r.type == 14) return record_u32_at(r, 0);
    return kNone;
}

TEST(EventsEndToEnd, TransferReleasedBeforeTheClosingExit) {
    ScratchDir dir("events_e2e_release");
    write_run(dir, true);
    ToolResult result = run_tool(tool_path("tvx_merge"), {"2", "run"}, dir.path(), {{"TVX_VERBOSE", "1"}});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("TRAVEX: Queued message from location 0 for window (1,1)\n"), std::string::npos);
    EXPECT_NE(result.err.find("TRAVEX: Dequeued message from 1 for window (1,1)\n"), std::string::npos);
    EXPECT_NE(result.err.find("TRAVEX: Queued: 1 Dequeued: 1\n"), std::string::npos);

    const auto records = read_all(dir.file("a.tvx"));
    const auto events = events_of(records);
    const std::vector<Seen> expected = {
        {101, 0, 0.0, 139},  {101, 1, 0.5, 138}, {117, 0, 1.0, 0}, {117, 1, 1.5, 0}, {103, 0, 2.5, kNone},
        {101, 1, 3.0, 142},  {116, 0, 3.5, 77},  {114, 1, 3.5, 0}, {113, 1, 5.0, 0}, {117, 1, 5.0, 0},
    };
    EXPECT_EQ(seen_all(events), expected);
    ASSERT_EQ(events.size(), expected.size());
    // Window and communicator of the window exits follow the metric value.
    for (size_t i : {2, 3, 9}) {
        EXPECT_EQ(record_u32_at(events[i], 20), 1u) << i;
        EXPECT_EQ(record_u32_at(events[i], 24), 1u) << i;
    }
    EXPECT_EQ(record_u32_at(events[4], 16), 1u);  // communicator of the type-103 event
    EXPECT_EQ(record_u32_at(events[7], 16), 1u);  // window of the moved type-114 event
    EXPECT_EQ(record_u32_at(events[8], 16), 1u);  // window of the released transfer
    EXPECT_EQ(num_event(records), events.size());
    EXPECT_FALSE(file_exists(dir.file("run.1.tvx")));  // a complete run cleans up
}

TEST(EventsEndToEnd, UnreleasedTransferEndsTheRunAndKeepsEverything) {
    ScratchDir dir("events_e2e_unreleased");
    write_run(dir, false);
    ToolResult result = run_tool(tool_path("tvx_merge"), {"2", "run"}, dir.path(), {{"TVX_VERBOSE", "1"}});
    EXPECT_EQ(result.status, 1);
    const std::string tail =
        "TRAVEX: Queued: 1 Dequeued: 0\n"
        "TRAVEX: There are still transfer events left in the queue. Merged trace is broken!\n";
    ASSERT_GE(result.err.size(), tail.size());
    EXPECT_EQ(result.err.substr(result.err.size() - tail.size()), tail);
    // The merged file holds everything but the held transfer; nothing is removed.
    const auto events = events_of(read_all(dir.file("a.tvx")));
    EXPECT_EQ(events.size(), 9u);
    for (const auto& e : events) EXPECT_NE(e.type, 113);
    EXPECT_TRUE(file_exists(dir.file("run.0.tvx")));
    EXPECT_TRUE(file_exists(dir.file("run.1.dfx")));
}

TEST(EventsEndToEnd, VtModeWritesTheTransferAtItsOwnTime) {
    ScratchDir dir("events_e2e_vt");
    write_run(dir, false);
    ToolResult result =
        run_tool(tool_path("tvx_merge"), {"2", "run"}, dir.path(), {{"TVX_VERBOSE", "1"}, {"TVX_VT_MODE", "1"}});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err.find("Queued"), std::string::npos);
    const auto records = read_all(dir.file("a.tvx"));
    const auto events = events_of(records);
    ASSERT_EQ(events.size(), 10u);
    EXPECT_EQ(seen(events[4]), (Seen{113, 1, 2.0, 0}));
    EXPECT_EQ(num_event(records), 10u);
}

// Event files without location fields: each process's own location is put in.
TEST(EventsEndToEnd, LocationsInsertedFromTheDefinitions) {
    ScratchDir dir("events_e2e_insert");
    for (uint32_t p = 0; p < 2; ++p) {
        TraceFile d;
        d.string_def(0, "main");
        d.record(9, d.body().u32(3).u32(0).i32(-1).u32(0).u32(0).i32(-1));
        d.location_def(5 + p, 0, 0, p, 0);
        d.save(dir.file("run." + std::to_string(p) + ".dfx"));
        TraceFile e;
        e.record(101, e.body().f64(2.0 - p).u32(3));
        e.record(102, e.body().f64(3.0));
        e.save(dir.file("run." + std::to_string(p) + ".tvx"));
    }
    ToolResult result = run_tool(tool_path("tvx_merge"), {"2", "run"}, dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    const auto events = events_of(read_all(dir.file("a.tvx")));
    const std::vector<Seen> expected = {{101, 1, 0.0, 0}, {101, 0, 1.0, 0}, {102, 0, 2.0, 0}, {102, 1, 2.0, 0}};
    EXPECT_EQ(seen_all(events), expected);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].length, 16);
}

}  // namespace
