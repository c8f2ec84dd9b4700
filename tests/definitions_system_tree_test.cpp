// Machines, nodes, processes, threads and locations, and the location-scoped
// records that wait for their location.
#include <gtest/gtest.h>

#include "tests/definitions_harness_test.hpp"

using namespace defs_test;

// The second file's machine 7 is already known, so three records give two machines. A count of -1
// keeps the node count each record carries (3 and 5), and 16 replaces both.
TEST(SystemTree, MachinesUnifiedByIdWithTheFirstProcessName) {
    for (int32_t numnodes : {-1, 16}) {
        SCOPED_TRACE(numnodes);
        TraceFile p0, p1;
        p0.string_def(0, "alpha");
        machine(p0, 7, 3, 0);
        // Local 0 is "beta" here, global string 1, so a name id copied without translation would
        // show as 0 in the second machine record.
        p1.string_def(0, "beta").string_def(1, "alpha");
        machine(p1, 7, 4, 1);  // same machine id, other name: not written
        machine(p1, 2, 5, 0);

        Merged m = merge({with_definitions(p0), with_definitions(p1)}, numnodes);
        std::vector<TraceRecord> machines = m.of_type(3);
        ASSERT_EQ(machines.size(), 2u);
        EXPECT_EQ(u32(machines[0], 0), 0u);
        EXPECT_EQ(u32(machines[0], 4), numnodes == -1 ? 3u : 16u);
        EXPECT_EQ(u32(machines[0], 8), 0u);  // "alpha"
        EXPECT_EQ(u32(machines[1], 0), 1u);
        EXPECT_EQ(u32(machines[1], 4), numnodes == -1 ? 5u : 16u);
        EXPECT_EQ(u32(machines[1], 8), 1u);  // "beta"
        EXPECT_EQ(m.registry().machine_ids.translate(2), 1u);
    }
}

// The pairs (3, 0) and (3, 1) become global nodes 0 and 1, but node id 3 has a single translation,
// which the later pair overwrites. A location's node is therefore translated as the location is
// read, and its place relative to the node records decides the result.
TEST(SystemTree, NodesKeyedByPairButTranslatedByNodeIdAlone) {
    TraceFile p0, p1;
    p0.string_def(0, "n");
    machine(p0, 0, 1, 0);
    machine(p0, 1, 1, 0);
    node(p0, 3, 0, 0xABCD, 0);
    p0.location_def(0, 0, 3, 0, 0);  // node 3 is global node 0 here
    node(p1, 3, 0, 0x1111, 0);      // known pair: dropped
    node(p1, 3, 1, 0x2222, 0);      // node 3 of machine 1: a new node
    p1.location_def(0, 1, 3, 1, 0);

    Merged m = merge({with_definitions(p0), with_definitions(p1)});
    std::vector<TraceRecord> nodes = m.of_type(4);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(u32(nodes[0], 0), 0u);
    EXPECT_EQ(u32(nodes[0], 4), 0u);
    EXPECT_EQ(u32(nodes[0], 8), 0xABCDu);  // copied unchanged
    EXPECT_EQ(u32(nodes[1], 0), 1u);
    EXPECT_EQ(u32(nodes[1], 4), 1u);
    EXPECT_EQ(u32(nodes[1], 12), 0u);  // process 1 has no string 0: an absent id translates to 0
    std::vector<TraceRecord> locations = m.of_type(7);
    ASSERT_EQ(locations.size(), 2u);
    EXPECT_EQ(u32(locations[0], 8), 0u);
    EXPECT_EQ(u32(locations[1], 4), 1u);
    EXPECT_EQ(u32(locations[1], 8), 1u);
    EXPECT_EQ(m.registry().node_ids.translate(3), 1u);
}

TEST(SystemTree, ShortMachineAndNodeBodiesKeepTheirForm) {
    TraceFile p0;
    // The local ids 5, 9 and 4 are nonzero and each is the first of its kind, so all become global
    // 0 and a field copied as read would fail below.
    p0.string_def(5, "s");
    p0.record(3, p0.body().u32(9).u32(5));                // machine: id, name
    p0.record(4, p0.body().u32(4).u32(9).u32(5));         // node: id, machine, name
    Merged m = merge({with_definitions(p0)}, 16);
    ASSERT_EQ(m.types(), (std::vector<uint8_t>{1, 3, 4, 14, 13}));
    // Eight bytes hold two fields, so the node count of 16 given to the merge is not inserted.
    EXPECT_EQ(m.records[1].length, 8);
    EXPECT_EQ(u32(m.records[1], 0), 0u);
    EXPECT_EQ(u32(m.records[1], 4), 0u);  // the name, not the node count
    EXPECT_EQ(m.records[2].length, 12);
    EXPECT_EQ(u32(m.records[2], 0), 0u);
    EXPECT_EQ(u32(m.records[2], 4), 0u);
    EXPECT_EQ(u32(m.records[2], 8), 0u);
}

TEST(SystemTree, ProcessesAndThreadsWrittenOnceWithTheirIds) {
    TraceFile p0, p1;
    p0.string_def(0, "rank").string_def(1, "thread");
    p0.record(5, p0.body().u32(5).u32(0)).record(6, p0.body().u32(0).u32(5).u32(1));
    p1.string_def(2, "thread").string_def(3, "rank");
    p1.record(5, p1.body().u32(5).u32(3))
        .record(5, p1.body().u32(6).u32(3))
        .record(6, p1.body().u32(0).u32(5).u32(2))
        .record(6, p1.body().u32(5).u32(0).u32(2));  // the pair is ordered
    // Process 5 and the pair (0, 5) are known from the first file, so the second adds only process
    // 6 and the pair (5, 0).
    Merged m = merge({with_definitions(p0), with_definitions(p1)});
    std::vector<TraceRecord> processes = m.of_type(5), threads = m.of_type(6);
    ASSERT_EQ(processes.size(), 2u);
    EXPECT_EQ(u32(processes[0], 0), 5u);
    EXPECT_EQ(u32(processes[1], 0), 6u);
    EXPECT_EQ(u32(processes[1], 4), 0u);
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_EQ(u32(threads[1], 0), 5u);
    EXPECT_EQ(u32(threads[1], 4), 0u);
    EXPECT_EQ(u32(threads[1], 8), 1u);
}

TEST(SystemTree, EveryLocationIsNewAndTheThreadZeroOneIsTheProcessLocation) {
    TraceFile p0, p1;
    p0.location_def(10, 0, 0, 0, 0).location_def(11, 0, 0, 0, 1);
    // Local id 10 occurs in both files and still gets two global ids, 0 and 2, because locations
    // are numbered as they are met.
    p1.location_def(10, 0, 0, 1, 1).location_def(4, 0, 0, 1, 0);
    Merged m = merge({with_definitions(p0), with_definitions(p1)});
    std::vector<TraceRecord> locations = m.of_type(7);
    ASSERT_EQ(locations.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(u32(locations[i], 0), i);
    EXPECT_EQ(u32(locations[2], 12), 1u);  // process and thread as read
    EXPECT_EQ(u32(locations[2], 16), 1u);
    EXPECT_EQ(m.process(0).location_map.translate(11), 1u);
    EXPECT_EQ(m.process(1).location_map.translate(10), 2u);
    EXPECT_EQ(m.process(1).location_map.translate(4), 3u);
    // own_location_id follows the location defined last in the file, so process 0 has 1, its
    // thread-1 location, while process_locations gives 0, that of thread 0. In process 1 the
    // thread-0 location comes last and both give 3.
    EXPECT_EQ(m.process(0).own_location_id, 1);
    EXPECT_EQ(m.process(1).own_location_id, 3);
    EXPECT_EQ(m.registry().process_locations.translate(0), 0u);
    EXPECT_EQ(m.registry().process_locations.translate(1), 3u);
}

TEST(SystemTree, HeldLocationScopedRecordsFollowTheirLocationRecord) {
    TraceFile p0, p1;
    communicator(p0, 0, members({0, 1}, 1));
    p0.record(16, p0.body().u32(0).u32(0).u32(0xC0FFEE));
    communicator(p1, 3, members({0, 1}, 1));
    p1.record(17, p1.body().u32(3).u32(4).u32(1))
        .record(17, p1.body().u32(3).u32(4).u32(2))
        .record(17, p1.body().u32(kNone).u32(8).u32(3))  // its location never comes: never written
        .location_def(9, 0, 0, 1, 1)
        .location_def(4, 0, 0, 1, 0)
        .record(17, p1.body().u32(3).u32(4).u32(4));  // after its location: never written
    // The extra first file takes global location 0, so local 9 becomes 1 and local 4 becomes 2.
    Merged m = merge({with_definitions(TraceFile().location_def(0, 0, 0, 0, 0)), with_definitions(p0),
                      with_definitions(p1)});
    // The two type-17 records stand directly behind location 4, the one they name, in the order
    // they were read. The communicator record comes later, although the type-16 record already
    // refers to it by global id.
    ASSERT_EQ(m.types(), (std::vector<uint8_t>{7, 16, 7, 7, 17, 17, 11, 14, 13}));
    EXPECT_EQ(u32(m.records[1], 0), 0u);  // scoped definition id
    EXPECT_EQ(u32(m.records[1], 4), 0u);  // global communicator
    EXPECT_EQ(u32(m.records[1], 8), 0xC0FFEEu);
    for (int i : {4, 5}) {
        EXPECT_EQ(u32(m.records[i], 0), 0u);  // the scoped id of the type-16 record
        EXPECT_EQ(u32(m.records[i], 4), 2u);  // global id of local location 4
    }
    EXPECT_EQ(u32(m.records[4], 8), 1u);
    EXPECT_EQ(u32(m.records[5], 8), 2u);
}
