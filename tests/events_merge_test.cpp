// The events pass as a whole: order of the merged events, rebasing, moved and
// created events, VT mode, and no allocation per event.
#include <gtest/gtest.h>

#include "merge/events/merge_events.hpp"
#include "tests/allocation_counter.hpp"
#include "tests/events_harness_test.hpp"
#include "tests/stderr_capture.hpp"

using namespace events_test;

namespace {

TEST(MergeEvents, TimestampOrderTiesAndRebasing) {
    EventRun run("merge_order");
    const std::vector<std::vector<double>> times = {
        {2.0, 5.0, 5.0},
        {1.0, 5.0, 4.0},  // out of order: merged in file order
        {},               // no events at all
        {5.0},
    };
    for (size_t i = 0; i < times.size(); ++i) {
        TraceFile f = run.file();
        for (double t : times[i]) f.event(102, 0, t);
        run.add(f).location_map.set(0, static_cast<uint32_t>(10 + i));
    }
    const std::vector<Seen> expected = {
        {102, 11, 0.0, 0}, {102, 10, 1.0, 0}, {102, 10, 4.0, 0}, {102, 10, 4.0, 0},
        {102, 11, 4.0, 0}, {102, 11, 3.0, 0}, {102, 13, 4.0, 0},
    };
    EXPECT_EQ(seen_all(run.merge()), expected);
}

TEST(MergeEvents, ReadersAreRewoundFirst) {
    EventRun run("merge_rewind");
    TraceFile f = run.file();
    f.event(102, 0, 1.0).event(102, 0, 2.0);
    ProcessInput& p = run.add(f);
    TraceRecord skipped;
    ASSERT_TRUE(read_record(*p.event_reader, skipped));  // as a definitions scan would
    EXPECT_EQ(run.merge().size(), 2u);
}

// A type-122 event at location 2 with partner process 4 (location 6), value
// 77 and rebased time 1.5, and the other moved types; the same in both modes.
TEST(MergeEvents, MovedEventsAndTheCreatedEvent) {
    for (bool vt_mode : {false, true}) {
        EventRun run("merge_moved", kBigEndianFlag);
        TraceFile f = run.file();
        f.event(102, 0, 1.0);
        f.event(122, 0, 2.5, {4, 1, 77});
        f.event(127, 0, 3.0, {4});
        f.event(128, 0, 4.0, {4});
        ProcessInput& p = run.add(f);
        p.location_map.set(0, 2);
        p.window_map.set(1, 9);
        run.run.registry.process_locations.set(4, 6);
        run.run.registry.num_metrics = 3;  // the created event carries no metric values
        run.run.vt_mode = vt_mode;

        const auto records = run.merge();
        const std::vector<Seen> expected = {
            {102, 2, 0.0, 0}, {116, 2, 1.5, 77}, {114, 6, 1.5, 2}, {124, 6, 2.0, 2}, {125, 6, 3.0, 2},
        };
        ASSERT_EQ(seen_all(records), expected) << "vt " << vt_mode;
        const TraceRecord& created = records[1];
        EXPECT_EQ(created.length, 16);
        EXPECT_EQ(std::vector<uint8_t>(created.body + 12, created.body + 16), (std::vector<uint8_t>{0, 0, 0, 77}));
        EXPECT_EQ(record_u32_at(records[2], 16), 9u);
        EXPECT_EQ(record_u32_at(records[2], 20), 77u);
    }
}

TEST(MergeEvents, VtModeWritesTransfersAtOnceAndHoldsNothing) {
    EventRun run("merge_vt");
    TraceFile f = run.file();
    f.event(101, 0, 1.0, {139});
    f.event(121, 0, 2.0, {1, 5});  // never released outside VT mode
    f.event(115, 0, 3.0, {1, 5});
    f.event(118, 0, 4.0, {5});
    ProcessInput& p = run.add(f);
    p.location_map.set(0, 1);
    for (uint32_t id : {5u, 139u}) {
        p.window_map.set(id, id);
        p.region_map.set(id, id);
    }
    run.run.registry.process_locations.set(1, 2);
    run.run.registry.comm_members = {{1, 2}};
    run.run.vt_mode = true;

    run.open_output();
    {
        Verbosity verbose("1");
        StderrCapture capture;
        merge_events(run.run);
        EXPECT_EQ(capture.text(), "");  // no epoch or queue messages, no final check
    }
    close_writer(std::move(run.run.output));
    const auto records = read_all(run.output_path());
    const std::vector<Seen> expected = {
        {101, 1, 0.0, 139}, {113, 2, 1.0, 1}, {115, 1, 2.0, 2}, {118, 1, 3.0, 5},
    };
    EXPECT_EQ(seen_all(records), expected);
}

TEST(MergeEvents, NoAllocationPerEvent) {
    auto allocations = [](int events, size_t threads) {
        EventRun run("merge_alloc");
        TaskPool pool(threads);
        run.run.pool = &pool;
        for (uint32_t i = 0; i < 3; ++i) {
            TraceFile f = run.file();
            for (int k = 0; k < events; ++k) {
                f.event(101, 0, k + 0.5 * i, {1});
                f.event(122, 0, k + 0.5 * i, {0, 0, 7});
                f.event(117, 0, k + 0.5 * i, {0, 0, 1});
            }
            ProcessInput& p = run.add(f);
            p.location_map.set(0, i);
            p.region_map.set(1, 134);
        }
        run.run.registry.comm_members = {{0, 1, 2}};
        run.open_output();
        const size_t before = allocations_so_far();
        merge_events(run.run);
        const size_t used = allocations_so_far() - before;
        close_writer(std::move(run.run.output));
        EXPECT_EQ(read_all(run.output_path()).size(), size_t{3} * 4 * events);
        return used;
    };
    // Storage grows per slice (a few times) and tasks are handed over per
    // round and block, never per event (the larger run has 162,000 more
    // events), with every task inline and on one or three workers.
    for (const size_t threads : {1u, 2u, 4u}) {
        EXPECT_LT(allocations(20000, threads), allocations(2000, threads) + 100) << threads << " threads";
    }
}

}  // namespace
